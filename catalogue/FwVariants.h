// Synthetic controller variants and their firmware images, shared by the
// image generator (avqfwgen), the simulated controller (sim/) and tests.
// Header-only host code; tools/fwgen/README.md describes the formats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fwgen {

// ---------------------------------------------------------------------------
// Controller variants
// ---------------------------------------------------------------------------

struct Variant {
    const char* name;
    bool tlv;
    // Legacy version body (bytes 6..14 of the 15-byte reply), bootloader form;
    // the operational form has FirmwareVariant (byte 3) 0x23.
    uint8_t legacy[9];
    // TLV identity: hardware words (id in bits 0..11, step in bits 24..27).
    uint32_t hwIdA;
    uint32_t hwIdB;
    uint16_t productId;
    uint8_t keyWord[2];
    uint8_t keyByte;
    uint8_t keyLong[4];
    uint8_t layoutSelector; // secure-image layout of its bootloader (0 or 1)
    uint32_t buildId;       // build of its operational firmware
    uint8_t patchLevel;     // level its patch image brings
};

constexpr uint32_t HwWord(uint32_t id, uint32_t step)
{
    return (id & 0xFFF) | ((step & 0xF) << 24);
}

inline const std::array<Variant, 7>& Variants()
{
    static const std::array<Variant, 7> table = {{
        {"FENWRIK_A0",
         true,
         {},
         HwWord(0x910, 0),
         HwWord(0x410, 0),
         0x0032,
         {0x11, 0x22},
         0x01,
         {0x10, 0x20, 0x30, 0x40},
         0,
         0x24100001,
         1},
        {"FENWRIK_A0_KRD_C0",
         true,
         {},
         HwWord(0x910, 0),
         HwWord(0xA10, 2),
         0x0033,
         {0x11, 0x22},
         0x01,
         {0x10, 0x20, 0x30, 0x41},
         0,
         0x24100002,
         1},
        {"FENWRIK_A0_PLX_A0",
         true,
         {},
         HwWord(0x910, 0),
         HwWord(0x520, 0),
         0x0034,
         {0x11, 0x22},
         0x01,
         {0x10, 0x20, 0x30, 0x42},
         0,
         0x24100003,
         1},
        {"TERNA_A0",
         true,
         {},
         HwWord(0x400, 0),
         HwWord(0x300, 0),
         0x0040,
         {0x21, 0x32},
         0x02,
         {0x50, 0x60, 0x70, 0x80},
         0,
         0x23050001,
         1},
        {"TERNA_A3",
         true,
         {},
         HwWord(0x401, 3),
         HwWord(0x300, 1),
         0x0041,
         {0x21, 0x33},
         0x02,
         {0x50, 0x60, 0x70, 0x81},
         1,
         0x23050002,
         1},
        {"DORALINE_A0",
         false,
         {0x37, 18, 0x10, 0x06, 0x0E, 0x1D, 0x1A, 0x12, 0x00},
         0,
         0,
         0,
         {},
         0,
         {},
         0,
         0,
         3},
        {"MELVIX_B",
         false,
         {0x37, 7, 0x10, 0x06, 0x0E, 0x1D, 0x1A, 0x12, 0x00},
         0,
         0,
         0,
         {},
         0,
         {},
         0,
         0,
         5},
    }};
    return table;
}

inline const Variant* FindVariant(const std::string& name)
{
    for (const Variant& v : Variants())
        if (name == v.name)
            return &v;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Version keys and replies
// ---------------------------------------------------------------------------

enum class Mode { Bootloader, Operational };

struct KeyOptions {
    std::string suffix;      // TLV 0x50 value (a terminating zero is added)
    int layoutSelector = -1; // overrides the variant's selector when >= 0
    uint8_t patchNum = 0;    // legacy FirmwarePatchNum the controller reports
};

inline void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(v >> (8 * i)));
}

inline void PutTlv(std::vector<uint8_t>& out, uint8_t tag, std::initializer_list<uint8_t> value)
{
    out.push_back(tag);
    out.push_back(uint8_t(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

inline void PutTlvU32(std::vector<uint8_t>& out, uint8_t tag, uint32_t v)
{
    out.push_back(tag);
    out.push_back(4);
    PutU32(out, v);
}

// The version key: the reply's parameters from byte 6 on. A TLV key puts its
// values at the fixed places the driver reads (bootloader layout: image type
// at 36, key word 39..40, key byte 43, key long 46..49, layout selector 78,
// device address 81..86; the operational layout is 6 bytes later from 12 on).
inline std::vector<uint8_t> BuildVersionKey(const Variant& v, Mode mode, const KeyOptions& o = {})
{
    std::vector<uint8_t> k;
    if (!v.tlv) {
        k.assign(v.legacy, v.legacy + 9);
        k[3] = (mode == Mode::Bootloader) ? 0x06 : 0x23;
        k[8] = o.patchNum;
        return k;
    }
    const bool oper = (mode == Mode::Operational);
    PutTlvU32(k, 0x10, v.hwIdA);
    PutTlvU32(k, 0x11, v.hwIdB);
    if (oper)
        PutTlvU32(k, 0x20, 0x00000300); // identity word, class 3
    PutTlvU32(k, 0x12, 0);
    PutTlvU32(k, 0x13, 0);
    PutTlvU32(k, 0x14, 0);
    PutTlv(k, 0x15, {uint8_t(v.productId), uint8_t(v.productId >> 8)});
    PutTlv(k, 0x1C, {uint8_t(oper ? 3 : 1)});
    PutTlv(k, 0x16, {v.keyWord[0], v.keyWord[1]});
    PutTlv(k, 0x17, {v.keyByte});
    PutTlv(k, 0x18, {v.keyLong[0], v.keyLong[1], v.keyLong[2], v.keyLong[3]});
    PutTlvU32(k, 0x32, v.buildId);
    if (oper) {
        k.push_back(0x19);
        k.push_back(16);
        k.insert(k.end(), 16, 0);
        PutTlvU32(k, 0x1D, 0);
    } else {
        k.push_back(0x19);
        k.push_back(18);
        k.insert(k.end(), 18, 0);
        int selector = (o.layoutSelector >= 0) ? o.layoutSelector : v.layoutSelector;
        PutTlv(k, 0x1A, {uint8_t(selector)});
        // Device address, least significant byte first.
        PutTlv(k, 0x1B, {0x66, 0x55, 0x44, 0x33, 0x22, uint8_t(v.hwIdA)});
        PutTlv(k, 0x3C, {0x00});
        PutTlvU32(k, 0x3B, 0);
    }
    if (!o.suffix.empty()) {
        k.push_back(0x50);
        k.push_back(uint8_t(o.suffix.size() + 1));
        k.insert(k.end(), o.suffix.begin(), o.suffix.end());
        k.push_back(0);
    }
    return k;
}

// The whole Read Version Command Complete event (no packet-type byte).
inline std::vector<uint8_t> BuildVersionReply(const Variant& v, Mode mode, const KeyOptions& o = {})
{
    const std::vector<uint8_t> key = BuildVersionKey(v, mode, o);
    std::vector<uint8_t> r;
    r.reserve(key.size() + 6);
    for (uint8_t b : {uint8_t(0x0E), uint8_t(key.size() + 4), uint8_t(0x01), uint8_t(0x05),
                      uint8_t(0xFC), uint8_t(0x00)})
        r.push_back(b);
    for (uint8_t b : key)
        r.push_back(b);
    return r;
}

// The 12-byte lookup key the driver derives from a TLV key.
inline std::array<uint8_t, 12> VersionKey12(const std::vector<uint8_t>& key, bool operational,
                                            bool alternate)
{
    auto u32 = [&](size_t at) {
        return uint32_t(key[at]) | uint32_t(key[at + 1]) << 8 | uint32_t(key[at + 2]) << 16 |
               uint32_t(key[at + 3]) << 24;
    };
    const size_t s = operational ? 6 : 0;
    const uint32_t a = u32(2), b = u32(8);
    const uint16_t wa = uint16_t(((a & 0xFFF) << 4) | ((a >> 24) & 0xF));
    const uint16_t wb = uint16_t(((b & 0xFFF) << 4) | ((b >> 24) & 0xF));
    return {uint8_t(wa), uint8_t(wa >> 8), uint8_t(wb), uint8_t(wb >> 8),
            key[36 + s], key[39 + s],      key[40 + s], alternate ? uint8_t(4) : key[43 + s],
            key[46 + s], key[47 + s],      key[48 + s], key[49 + s]};
}

// What a variant is to the driver, for people choosing one (avqsim --list-variants).
struct VariantNotes {
    const char* name;
    const char* generation;
    const char* driver; // what the driver does with it at a cold boot
};

inline const std::array<VariantNotes, 7>& Notes()
{
    static const std::array<VariantNotes, 7> table = {{
        {"FENWRIK_A0", "TLV, radio below 0x910 (12-step power table)",
         "secure image sfi_FENWRIK_A0, streamed; sfi_FENWRIK_A0_LC3 when the controller asks"},
        {"FENWRIK_A0_KRD_C0", "TLV, newer SAR generation",
         "secure image sfi_FENWRIK_A0_KRD_C0, streamed; the newer SAR generation's configuration "
         "(biquad bypass); "
         "sfi_FENWRIK_A0_KRDC0_LC3 when the controller asks"},
        {"FENWRIK_A0_PLX_A0", "TLV, radio below 0x910",
         "secure image sfi_FENWRIK_A0_PLX_A0, streamed"},
        {"TERNA_A0", "TLV, radio below 0x910",
         "secure image sfi_TERNA_A0 (layout 0, second section set skipped), streamed"},
        {"TERNA_A3", "TLV, radio below 0x910",
         "secure image sfi_TERNA_A3 (layout 1), streamed; sfi_TERNA_A3_AAC and sfi_TERNA_A3_LC3 "
         "when the controller asks"},
        {"DORALINE_A0", "legacy 15-byte version",
         "secure image sfi_DORALINE_A0 (layout 0), streamed"},
        {"MELVIX_B", "legacy 15-byte version, ROM controller",
         "secure image sfi_MELVIX_B (layout 0), each fragment answered (reply engine)"},
    }};
    return table;
}

inline const VariantNotes* FindNotes(const std::string& name)
{
    for (const VariantNotes& n : Notes())
        if (name == n.name)
            return &n;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

enum class Kind : uint8_t { Patch = 0, Secure = 1, Requested = 3 };
enum class Layout { Sections, Layout0, Layout0Skip, Layout1, Patch };

struct Image {
    const char* name;    // also the embedded trace name
    const char* variant; // controller it is for
    Kind kind;
    Layout layout;
    bool alternate; // REDUCED variants: key byte 7 reads 4
    bool requestedAlternate;
    uint32_t dataBytes; // payload bytes carried by the data records
};

inline const std::array<Image, 20>& Images()
{
    static const std::array<Image, 20> table = {{
        {"bseq_FENWRIK_A0", "FENWRIK_A0", Kind::Patch, Layout::Patch, false, false, 1500},
        {"bseq_FENWRIK_A0_KRD_C0", "FENWRIK_A0_KRD_C0", Kind::Patch, Layout::Patch, false, false,
         1200},
        {"bseq_FENWRIK_A0_PLX_A0", "FENWRIK_A0_PLX_A0", Kind::Patch, Layout::Patch, false, false,
         1100},
        {"bseq_DORALINE_A0", "DORALINE_A0", Kind::Patch, Layout::Patch, false, false, 900},
        {"bseq_MELVIX_B", "MELVIX_B", Kind::Patch, Layout::Patch, false, false, 1000},
        {"bseq_TERNA_A0", "TERNA_A0", Kind::Patch, Layout::Patch, false, false, 800},
        {"bseq_TERNA_A3", "TERNA_A3", Kind::Patch, Layout::Patch, false, false, 700},
        {"sfi_FENWRIK_A0", "FENWRIK_A0", Kind::Secure, Layout::Sections, false, false, 4000},
        {"sfi_FENWRIK_A0_KRD_C0", "FENWRIK_A0_KRD_C0", Kind::Secure, Layout::Sections, false, false,
         3000},
        {"sfi_FENWRIK_A0_KRD_C0_REDUCED", "FENWRIK_A0_KRD_C0", Kind::Secure, Layout::Sections, true,
         false, 2000},
        {"sfi_FENWRIK_A0_KRDC0_LC3", "FENWRIK_A0_KRD_C0", Kind::Requested, Layout::Layout1, false,
         false, 1500},
        {"sfi_FENWRIK_A0_LC3", "FENWRIK_A0", Kind::Requested, Layout::Layout1, false, false, 1500},
        {"sfi_FENWRIK_A0_REDUCED", "FENWRIK_A0", Kind::Secure, Layout::Sections, true, false, 2000},
        {"sfi_FENWRIK_A0_PLX_A0", "FENWRIK_A0_PLX_A0", Kind::Secure, Layout::Sections, false, false,
         3000},
        {"sfi_DORALINE_A0", "DORALINE_A0", Kind::Secure, Layout::Layout0, false, false, 2500},
        {"sfi_MELVIX_B", "MELVIX_B", Kind::Secure, Layout::Layout0, false, false, 2500},
        {"sfi_TERNA_A0", "TERNA_A0", Kind::Secure, Layout::Layout0Skip, false, false, 3000},
        {"sfi_TERNA_A3", "TERNA_A3", Kind::Secure, Layout::Layout1, false, false, 3000},
        {"sfi_TERNA_A3_AAC", "TERNA_A3", Kind::Requested, Layout::Layout1, false, false, 1200},
        {"sfi_TERNA_A3_LC3", "TERNA_A3", Kind::Requested, Layout::Layout1, false, true, 1200},
    }};
    return table;
}

inline uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Deterministic filler bytes per image.
inline std::vector<uint8_t> Filler(const std::string& seedText, size_t size)
{
    uint32_t x = Crc32(reinterpret_cast<const uint8_t*>(seedText.data()), seedText.size()) | 1;
    std::vector<uint8_t> out(size);
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return out;
}

// Secure-image data records: [8E FC][L][u32 offset][payload], every record a
// multiple of 4 bytes long so each fragment holds exactly one record.
constexpr uint16_t kDataOpcode = 0xFC8E;
constexpr size_t kMaxRecordPayload = 245; // 3 + 4 + 245 = 252

inline std::vector<uint8_t> BuildDataRecords(const std::string& seed, uint32_t payloadBytes)
{
    std::vector<uint8_t> payload = Filler(seed + "/data", payloadBytes);
    std::vector<uint8_t> out;
    size_t at = 0;
    while (at < payload.size()) {
        size_t n = std::min(kMaxRecordPayload, payload.size() - at);
        size_t pad = (4 - (3 + 4 + n) % 4) % 4; // keep the record a multiple of 4
        out.push_back(uint8_t(kDataOpcode));
        out.push_back(uint8_t(kDataOpcode >> 8));
        out.push_back(uint8_t(4 + n + pad));
        PutU32(out, uint32_t(at));
        out.insert(out.end(), payload.begin() + at, payload.begin() + at + n);
        out.insert(out.end(), pad, 0);
        at += n;
    }
    return out;
}

// The 128-byte header. The loader reads bytes 8..11 (sections marker) and
// 28..47 (section word counts); the rest is ours:
//   0..3 'A' 'V' 'Q' 01, 4 FF (a patch-level probe of this header reads FF)
//   12..15 data-section length, 16..19 CRC-32 of the data section,
//   20..23 CRC-32 of the section bytes in the order sent (types 3, 2, 5, 4),
//   24..27 build id, 48..127 image name.
struct SfiHeaderInfo {
    bool sections = false;
    uint32_t words[5] = {}; // type 3, type 2 (a), type 2 (b), type 5, type 4
};

inline std::vector<uint8_t> BuildSfiHeader(const Image& img, const Variant& v,
                                           const SfiHeaderInfo& h,
                                           const std::vector<uint8_t>& sectionBytes,
                                           const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> hdr(128, 0);
    auto put32 = [&](size_t at, uint32_t x) {
        for (int i = 0; i < 4; i++)
            hdr[at + i] = uint8_t(x >> (8 * i));
    };
    hdr[0] = 'A';
    hdr[1] = 'V';
    hdr[2] = 'Q';
    hdr[3] = 0x01;
    hdr[4] = 0xFF;
    if (h.sections)
        put32(8, 0x00069700);
    put32(12, uint32_t(data.size()));
    put32(16, Crc32(data.data(), data.size()));
    put32(20, Crc32(sectionBytes.data(), sectionBytes.size()));
    put32(24, v.buildId);
    for (int i = 0; i < 5; i++)
        put32(28 + 4 * i, h.sections ? h.words[i] : 0);
    std::strncpy(reinterpret_cast<char*>(&hdr[48]), img.name, 79);
    return hdr;
}

inline std::vector<uint8_t> BuildSecureImage(const Image& img, const Variant& v)
{
    const std::string seed = img.name;
    std::vector<uint8_t> data = BuildDataRecords(seed, img.dataBytes);
    std::vector<uint8_t> out;
    auto append = [&](const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); };

    if (img.layout == Layout::Sections) {
        SfiHeaderInfo h;
        h.sections = true;
        h.words[0] = 24;
        h.words[1] = 24;
        h.words[2] = 0;
        h.words[3] = 13;
        h.words[4] = 436;
        std::vector<uint8_t> sections = Filler(seed + "/sections", 96 + 96 + 52 + 1744);
        append(BuildSfiHeader(img, v, h, sections, data));
        append(sections);
        append(data);
        return out;
    }
    if (img.layout == Layout::Layout1) {
        std::vector<uint8_t> sections = Filler(seed + "/sections", 96 + 96);
        append(Filler(seed + "/skipped", 644));
        append(BuildSfiHeader(img, v, {}, sections, data));
        append(sections);
        append(data);
        return out;
    }
    // Layout 0: header, 256 type 3, 4 skipped, 256 type 2, then data (a TLV
    // image may carry a second, skipped set of sections marked 6 first).
    std::vector<uint8_t> type3 = Filler(seed + "/type3", 256);
    std::vector<uint8_t> type2 = Filler(seed + "/type2", 256);
    std::vector<uint8_t> sections = type3;
    sections.insert(sections.end(), type2.begin(), type2.end());
    append(BuildSfiHeader(img, v, {}, sections, data));
    append(type3);
    out.insert(out.end(), 4, 0xEE);
    append(type2);
    if (img.layout == Layout::Layout0Skip) {
        std::vector<uint8_t> skipped = Filler(seed + "/skipped", 320);
        skipped[0] = 6;
        append(skipped);
    }
    append(data);
    return out;
}

// Patch image: command records (kind 01), each followed by the patch-result
// event the controller answers with (kind 02). Commands are 0xFC2F:
//   start [00][u32 payload bytes][u32 CRC-32 of the payload][level]
//   data  [01][u32 offset][up to 240 payload bytes]
//   end   [02][u32 CRC-32 of the payload]
constexpr uint16_t kPatchOpcode = 0xFC2F;

inline void PutPatchCommand(std::vector<uint8_t>& out, const std::vector<uint8_t>& params)
{
    out.push_back(0x01);
    out.push_back(uint8_t(kPatchOpcode));
    out.push_back(uint8_t(kPatchOpcode >> 8));
    out.push_back(uint8_t(params.size()));
    out.insert(out.end(), params.begin(), params.end());
    // The controller answers a patch record with VS_EVT_PATCH_RESULT (sub-code 0x19, status 0).
    const uint8_t result[] = {0x02, 0xFF, 0x03, 0x19, 0x00, 0x00};
    out.insert(out.end(), result, result + sizeof(result));
}

inline std::vector<uint8_t> BuildPatchImage(const Image& img, const Variant& v)
{
    std::vector<uint8_t> payload = Filler(std::string(img.name) + "/patch", img.dataBytes);
    const uint32_t crc = Crc32(payload.data(), payload.size());
    std::vector<uint8_t> out;
    std::vector<uint8_t> p = {0x00};
    PutU32(p, uint32_t(payload.size()));
    PutU32(p, crc);
    p.push_back(v.patchLevel);
    PutPatchCommand(out, p);
    for (size_t at = 0; at < payload.size(); at += 240) {
        size_t n = std::min<size_t>(240, payload.size() - at);
        p = {0x01};
        PutU32(p, uint32_t(at));
        p.insert(p.end(), payload.begin() + at, payload.begin() + at + n);
        PutPatchCommand(out, p);
    }
    p = {0x02};
    PutU32(p, crc);
    PutPatchCommand(out, p);
    return out;
}

inline std::vector<uint8_t> BuildImage(const Image& img)
{
    const Variant& v = *FindVariant(img.variant);
    return (img.kind == Kind::Patch) ? BuildPatchImage(img, v) : BuildSecureImage(img, v);
}

// Build value: big-endian build id, then "AVQ-SYN".
inline std::vector<uint8_t> BuildValue(const Variant& v)
{
    return {uint8_t(v.buildId >> 24),
            uint8_t(v.buildId >> 16),
            uint8_t(v.buildId >> 8),
            uint8_t(v.buildId),
            'A',
            'V',
            'Q',
            '-',
            'S',
            'Y',
            'N'};
}

// The lookup key an image is filed under: the legacy version (9 bytes), the
// 12-byte version key, or a short key for a requested image.
inline std::vector<uint8_t> ImageKey(const Image& img)
{
    const Variant& v = *FindVariant(img.variant);
    const bool patch = (img.kind == Kind::Patch);
    std::vector<uint8_t> key = BuildVersionKey(v, patch ? Mode::Operational : Mode::Bootloader);
    if (!v.tlv)
        return key;
    if (img.kind == Kind::Requested) {
        const uint32_t idA = v.hwIdA & 0xFFF, idB = v.hwIdB & 0xFFF;
        const uint32_t alt = img.requestedAlternate ? 1 : 0;
        if (idA == 0x400 || idA == 0x401) {
            const uint16_t k = uint16_t((idA << 4) | alt);
            return {uint8_t(k >> 8), uint8_t(k)};
        }
        uint32_t middle = ((idB & 0xF00) == 0x400) ? 0x400 : ((idB & 0xF00) == 0x500) ? 0x500 : idB;
        uint32_t step = (idB == 0xA10) ? ((v.hwIdB >> 24) & 0xF) : 0;
        uint32_t k = (idA << 20) | (middle << 8) | (step << 4) | alt;
        return {uint8_t(k >> 24), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)};
    }
    auto k12 = VersionKey12(key, patch, img.alternate);
    return std::vector<uint8_t>(k12.begin(), k12.end());
}

// Single-file name of an image (the driver's naming rule), or "" when the
// image never comes from disk.
inline std::string ImageFileName(const Image& img)
{
    if (img.kind == Kind::Requested)
        return "";
    static const char* hex = "0123456789abcdef";
    const Variant& v = *FindVariant(img.variant);
    std::vector<uint8_t> key = ImageKey(img);
    std::string name;
    const size_t n = v.tlv ? 12 : 8;
    for (size_t i = 0; i < n; i++) {
        name += hex[key[i] >> 4];
        name += hex[key[i] & 15];
    }
    if (!v.tlv)
        name += "00";
    name += (img.kind == Kind::Patch) ? ".bseq" : ".sfi";
    return name;
}

// Container file: 33 FE, format 1, entry count, 23-byte entries, images.
inline std::vector<uint8_t> BuildContainer(const std::vector<const Image*>& images)
{
    std::vector<uint8_t> out;
    for (uint8_t b : {uint8_t(0x33), uint8_t(0xFE), uint8_t(0x01), uint8_t(images.size())})
        out.push_back(b);
    std::vector<std::vector<uint8_t>> bodies;
    size_t offset = 4 + 23 * images.size();
    for (const Image* img : images) {
        bodies.push_back(BuildImage(*img));
        std::vector<uint8_t> key = ImageKey(*img);
        out.push_back(uint8_t(img->kind));
        out.push_back(0);
        PutU32(out, uint32_t(offset));
        PutU32(out, uint32_t(bodies.back().size()));
        key.resize(13, 0);
        out.insert(out.end(), key.begin(), key.end());
        offset += bodies.back().size();
    }
    for (auto& b : bodies)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

inline std::vector<const Image*> DiskImages()
{
    std::vector<const Image*> list;
    for (const Image& img : Images())
        if (img.kind != Kind::Requested)
            list.push_back(&img);
    return list;
}

} // namespace fwgen
