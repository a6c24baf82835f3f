// Small fixtures of the firmware loader tests: version keys, images built in
// memory, and a loader context attached to such an image.
#pragma once

#include <ntddk.h>

#include "FwLoader.h"
#include "catalogue/FwVariants.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fwtest {

using Bytes = std::vector<uint8_t>;

inline Bytes LegacyKey(uint8_t hwVariant, uint8_t fwVariant, uint8_t patchNum = 0)
{
    return {0x37, hwVariant, 0x10, fwVariant, 0x0E, 0x1D, 0x1A, 0x12, patchNum};
}

// A TLV key of the given variant in the given mode (80 bytes or more).
inline Bytes TlvKey(const char* variant, fwgen::Mode mode, const fwgen::KeyOptions& o = {})
{
    return fwgen::BuildVersionKey(*fwgen::FindVariant(variant), mode, o);
}

// A bootloader TLV key with chosen hardware ids, selector and suffix.
inline Bytes TlvBootKey(uint32_t idA, uint32_t stepA, uint32_t idB = 0x300, int selector = 0,
                        const std::string& suffix = "")
{
    fwgen::Variant v = *fwgen::FindVariant("TERNA_A0");
    v.hwIdA = fwgen::HwWord(idA, stepA);
    v.hwIdB = fwgen::HwWord(idB, 0);
    fwgen::KeyOptions o;
    o.layoutSelector = selector;
    o.suffix = suffix;
    return fwgen::BuildVersionKey(v, fwgen::Mode::Bootloader, o);
}

// A loader context over an image the test owns (marked embedded, so closing
// the context leaves the bytes alone).
class AttachedContext {
  public:
    AttachedContext(const Bytes& key, const Bytes& image, UCHAR imageClass = 0xFF) : image_(image)
    {
        status_ = FwLoaderCreateContext(key.data(), key.size(), &ctx_);
        if (status_ != FW_LOADER_OK)
            return;
        if (imageClass != 0xFF)
            ctx_->ImageClass = imageClass;
        ctx_->ImageBase = image_.data();
        ctx_->Cursor = image_.data();
        ctx_->ImageLength = image_.size();
        ctx_->Position = 0;
        ctx_->ImageEmbedded = 1;
    }
    ~AttachedContext()
    {
        if (ctx_ != nullptr)
            FwLoaderClose(ctx_);
    }
    AttachedContext(const AttachedContext&) = delete;
    AttachedContext& operator=(const AttachedContext&) = delete;

    PFW_LOADER_CONTEXT get() const { return ctx_; }
    PFW_LOADER_CONTEXT operator->() const { return ctx_; }
    FwLoaderStatus status() const { return status_; }

  private:
    Bytes image_;
    PFW_LOADER_CONTEXT ctx_ = nullptr;
    FwLoaderStatus status_ = FW_LOADER_BAD_ARGUMENT;
};

struct Command {
    Bytes bytes;
    uint8_t type() const { return bytes.size() > 3 ? bytes[3] : 0xFF; }
    size_t payload() const { return bytes.size() >= 4 ? bytes.size() - 4 : 0; }
};

// Drains a context: every command up to the first non-zero status.
inline std::vector<Command> Drain(PFW_LOADER_CONTEXT ctx, FwLoaderStatus* last,
                                  ULONG capacity = 260, size_t limit = 100000)
{
    std::vector<Command> out;
    UCHAR buffer[300];
    for (size_t i = 0; i < limit; i++) {
        ULONG length = capacity;
        FwLoaderStatus s = FwLoaderGetNextCommand(ctx, buffer, &length);
        if (s != FW_LOADER_OK) {
            *last = s;
            return out;
        }
        out.push_back({Bytes(buffer, buffer + length)});
    }
    *last = 0xFF;
    return out;
}

// Data records of the given total sizes (3-byte head, filler parameters).
inline Bytes Records(std::initializer_list<size_t> sizes)
{
    Bytes out;
    for (size_t size : sizes) {
        out.push_back(0x8E);
        out.push_back(0xFC);
        out.push_back(uint8_t(size - 3));
        for (size_t i = 3; i < size; i++)
            out.push_back(uint8_t(i));
    }
    return out;
}

inline Bytes Filled(size_t size, uint8_t value)
{
    return Bytes(size, value);
}

inline void PutLe32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

// A secure image with a sections header declaring the given word counts.
inline Bytes SectionsImage(uint32_t w3, uint32_t w2a, uint32_t w2b, uint32_t w5, uint32_t w4,
                           const Bytes& data)
{
    Bytes img(128, 0);
    PutLe32(img, 8, FW_SFI_SECTIONS_MARKER);
    PutLe32(img, 28, w3);
    PutLe32(img, 32, w2a);
    PutLe32(img, 36, w2b);
    PutLe32(img, 40, w5);
    PutLe32(img, 44, w4);
    size_t sections = 4ull * (w3 + w2a + w2b + w5 + w4);
    img.insert(img.end(), sections, 0x5A);
    img.insert(img.end(), data.begin(), data.end());
    return img;
}

} // namespace fwtest
