// Fuzz target: the container file's header and index as the loader reads
// them. The input is a whole "avqfw.dat"; the keys looked up are a legacy key
// and a 12-byte version key taken from the input's last bytes.
#include <ntddk.h>

#include <kmhost/Sinks.h>

#include "FwLoader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // What the last input left in the trace and event sinks goes: memory stays bounded.
    kmhost::Sink().Clear();
    FW_CONTAINER_HEADER header;
    if (size < sizeof(header))
        return 0;
    std::memcpy(&header, data, sizeof(header));
    if (!NT_SUCCESS(FwContainerCheckHeader(&header)))
        return 0;
    const size_t indexBytes = size_t(header.EntryCount) * sizeof(FW_CONTAINER_ENTRY);
    if (size - sizeof(header) < indexBytes)
        return 0;
    std::vector<FW_CONTAINER_ENTRY> index(header.EntryCount);
    std::memcpy(index.data(), data + sizeof(header), indexBytes);

    uint8_t key[12] = {};
    std::memcpy(key, data + size - std::min<size_t>(size, 12), std::min<size_t>(size, 12));
    for (SIZE_T keyLength : {SIZE_T(9), SIZE_T(12), SIZE_T(13)}) {
        for (UCHAR kind : {UCHAR(0), UCHAR(1)}) {
            FW_CONTAINER_ENTRY entry;
            NTSTATUS status = FwContainerMatchIndex(index.data(), header.EntryCount, kind, key,
                                                    keyLength, &entry);
            if (keyLength == 13 && status != STATUS_INVALID_PARAMETER)
                std::abort();
            if (!NT_SUCCESS(status))
                continue;
            if ((entry.Kind & 7) != kind)
                std::abort();
            if (NT_SUCCESS(FwContainerCheckEntry(&entry, size))) {
                // The entry lies inside the file: its image can be read whole.
                std::vector<uint8_t> image(data + entry.Offset, data + entry.Offset + entry.Size);
                if (image.empty() || image.size() > FW_MAX_IMAGE_SIZE)
                    std::abort();
            }
        }
    }
    return 0;
}
