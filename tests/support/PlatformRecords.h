// The device-context records the platform readers own, and a context filled with a guard
// pattern everywhere else, so that a test or a fuzz target can tell a write outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "FilterExtension.h"

namespace avqtest {

#define AVQ_RECORD(field)                                                                          \
    std::pair<size_t, size_t>(offsetof(tFILTER_EXTENSION, field),                                  \
                              sizeof(((tFILTER_EXTENSION*)nullptr)->field))

// Byte ranges (offset, size) of tFILTER_EXTENSION that the UEFI and ACPI readers may write.
inline std::vector<std::pair<size_t, size_t>> PlatformReaderRecords()
{
    return {
        AVQ_RECORD(BrdsValid),
        AVQ_RECORD(BrdsLegacy),
        AVQ_RECORD(BrdsTable),
        AVQ_RECORD(SarModeFlag),
        AVQ_RECORD(EbrdTable),
        AVQ_RECORD(EbrdValid),
        AVQ_RECORD(EbrdRev1Table),
        AVQ_RECORD(BrdsRev2Table),
        AVQ_RECORD(Dsbr),
        AVQ_RECORD(Sads),
        AVQ_RECORD(AudioOffloadEnabled),
        AVQ_RECORD(AoldTable),
        AVQ_RECORD(PpagMode),
        AVQ_RECORD(WwanSkuSupport),
        AVQ_RECORD(ConfigReport.ConfigSourceBits),
        AVQ_RECORD(GlaiValue),
        AVQ_RECORD(PowerSensor.GlaiValue),
        AVQ_RECORD(PowerSensor.SelectedSetA),
        AVQ_RECORD(AudioConfigSource),
        AVQ_RECORD(NhltBtConfig),
    };
}

#undef AVQ_RECORD

constexpr uint8_t kContextGuard = 0xA5;

// A heap copy of the context: the guard pattern outside the records, zeros inside them, and
// no recorder log (traces go to the default log only).
struct GuardedContext {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(sizeof(tFILTER_EXTENSION), kContextGuard);

    GuardedContext()
    {
        for (auto [offset, size] : PlatformReaderRecords())
            std::memset(&bytes[offset], 0, size);
        Get()->IfrLog = nullptr;
        std::memset(pristine, 0, sizeof(pristine));
        std::memcpy(pristine, &bytes[offsetof(tFILTER_EXTENSION, IfrLog)], sizeof(pristine));
    }
    tFILTER_EXTENSION* Get() { return reinterpret_cast<tFILTER_EXTENSION*>(bytes.data()); }

    // The first offset outside the records that no longer holds the guard, or SIZE_MAX.
    size_t FirstStrayWrite() const
    {
        std::vector<bool> owned(bytes.size(), false);
        for (auto [offset, size] : PlatformReaderRecords())
            for (size_t i = 0; i < size; i++)
                owned[offset + i] = true;
        const size_t logAt = offsetof(tFILTER_EXTENSION, IfrLog);
        for (size_t i = 0; i < bytes.size(); i++) {
            if (owned[i])
                continue;
            if (i >= logAt && i < logAt + sizeof(pristine)) {
                if (bytes[i] != pristine[i - logAt])
                    return i;
                continue;
            }
            if (bytes[i] != kContextGuard)
                return i;
        }
        return SIZE_MAX;
    }

  private:
    uint8_t pristine[sizeof(RECORDER_LOG)];
};

} // namespace avqtest
