// Read Version replies of the controller variants the tests use: the legacy
// 15-byte form and the TLV form in both layouts, with the values at the fixed
// places the driver reads. The firmware generator's variants (FwVariants.h)
// build their replies with the same layout.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ctltest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t HwWord(uint32_t id, uint32_t step = 0)
{
    return (id & 0xFFF) | ((step & 0xF) << 24);
}

inline Bytes DefaultFips()
{
    Bytes b(4);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i + 1);
    return b;
}

struct TlvFields {
    uint32_t hwIdA = HwWord(0x910);
    uint32_t hwIdB = HwWord(0xA10);
    uint8_t imageType = 1; // 3 selects the operational layout
    uint16_t productId = 0x0032;
    uint32_t identityWord = 0x00000300;
    // Device address as the controller sends it, least significant byte first.
    std::array<uint8_t, 6> bdAddress = {0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    int unlockState = 0;        // value of tag 0x3C; -1 leaves the item out
    Bytes fips = DefaultFips(); // value of tag 0x3B; empty leaves the item out
    Bytes extra;                // raw items appended at the end
};

inline void PutItem(Bytes& out, uint8_t tag, const Bytes& value)
{
    out.push_back(tag);
    out.push_back(uint8_t(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

inline Bytes U32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline Bytes WithHeader(const Bytes& params)
{
    Bytes r = {0x0E, uint8_t(params.size() + 4), 0x01, 0x05, 0xFC, 0x00};
    r.insert(r.end(), params.begin(), params.end());
    return r;
}

inline Bytes TlvReply(const TlvFields& s)
{
    const bool oper = s.imageType == 3;
    Bytes p;
    PutItem(p, 0x10, U32(s.hwIdA));
    PutItem(p, 0x11, U32(s.hwIdB));
    if (oper)
        PutItem(p, 0x20, U32(s.identityWord));
    PutItem(p, 0x12, U32(0));
    PutItem(p, 0x13, U32(0));
    PutItem(p, 0x14, U32(0));
    PutItem(p, 0x15, {uint8_t(s.productId), uint8_t(s.productId >> 8)});
    PutItem(p, 0x1C, {s.imageType});
    PutItem(p, 0x16, {0x11, 0x22});
    PutItem(p, 0x17, {0x01});
    PutItem(p, 0x18, {0x10, 0x20, 0x30, 0x40});
    PutItem(p, 0x32, U32(0x24100001));
    if (oper) {
        PutItem(p, 0x19, Bytes(16, 0));
    } else {
        PutItem(p, 0x19, Bytes(18, 0));
        PutItem(p, 0x1A, {0x00});
        PutItem(p, 0x1B, Bytes(s.bdAddress.begin(), s.bdAddress.end()));
        if (s.unlockState >= 0)
            PutItem(p, 0x3C, {uint8_t(s.unlockState)});
        if (!s.fips.empty())
            PutItem(p, 0x3B, s.fips);
        // A bootloader-layout reply holds at least 96 bytes.
        while (p.size() + 6 < 96)
            PutItem(p, 0x7F, {});
    }
    p.insert(p.end(), s.extra.begin(), s.extra.end());
    return WithHeader(p);
}

// The legacy reply: bytes 6..14 are platform, hw variant, hw revision, fw
// variant (6 = bootloader), fw revision, build number, week, year, patch.
inline Bytes LegacyReply(uint8_t hwVariant, bool bootloader, uint8_t buildYear = 0x12,
                         uint8_t platform = 0x37)
{
    return {0x0E, 0x0D,     0x01,      0x05,      0xFC,
            0x00, platform, hwVariant, 0x10,      uint8_t(bootloader ? 0x06 : 0x23),
            0x0E, 0x1D,     0x1A,      buildYear, 0x00};
}

// Rewrites the parameter length after the bytes were cut or grown.
inline Bytes FixPlen(Bytes r)
{
    r[1] = uint8_t(r.size() - 2);
    return r;
}

// A controller of the catalogue: its ids and how it answers in each mode.
struct Variant {
    const char* name;
    uint32_t hwIdA;
    uint32_t hwIdB;
};

// Ids chosen so every predicate has a controller it answers TRUE for; the
// first three are the firmware generator's TLV variants.
inline const std::vector<Variant>& TlvVariants()
{
    static const std::vector<Variant> v = {
        {"FENWRIK_A0", HwWord(0x910), HwWord(0x410)},
        {"FENWRIK_A0_KRD_C0", HwWord(0x910), HwWord(0xA10, 2)},
        {"FENWRIK_A0_PLX_A0", HwWord(0x910), HwWord(0x520)},
        {"TERNA_A0", HwWord(0x400), HwWord(0x300)},
        {"TERNA_A3", HwWord(0x401, 3), HwWord(0x300, 1)},
        {"ORVANE_900", HwWord(0x900, 1), HwWord(0x930)},
        {"ORVANE_A20", HwWord(0xA20), HwWord(0xA20)},
        {"KESTA_300", HwWord(0x300), HwWord(0x410)},
        {"KESTA_400_410", HwWord(0x400), HwWord(0x410)},
        {"KESTA_800", HwWord(0x800), HwWord(0x410)},
        {"KESTA_530_502", HwWord(0x530), HwWord(0x502)},
    };
    return v;
}

} // namespace ctltest
