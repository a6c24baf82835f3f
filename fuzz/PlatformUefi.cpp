// Fuzz target: the UEFI variable parsers over variable bytes of any length. First byte: which
// variable; the rest is the variable, copied to a heap block of exactly its size so that a read
// past it is caught. The context is guarded: a write outside the platform records traps.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <vector>

#include "PlatformSources.h"
#include "kmhost/Sinks.h"
#include "tests/support/PlatformRecords.h"

typedef NTSTATUS UEFI_PARSER(tFILTER_EXTENSION*, const UCHAR*, ULONG);

static UEFI_PARSER* const Parsers[] = {
    UefiParseSads,        UefiParseDsbr, UefiParseWwanSkuSupport, UefiParseAold,
    UefiParsePpagSupport, UefiParseBrds, UefiParseEbrd,           UefiParseNhltBtConfig,
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const size_t which = data[0] % (sizeof(Parsers) / sizeof(Parsers[0]));
    std::vector<UCHAR> variable(data + 1, data + size);
    kmhost::Sink().Clear(); // the traces of earlier inputs
    avqtest::GuardedContext guarded;
    tFILTER_EXTENSION* context = guarded.Get();

    // The same bytes through every parser too: one variable's layout in another's place.
    for (size_t i = 0; i < sizeof(Parsers) / sizeof(Parsers[0]); i++) {
        size_t p = (which + i) % (sizeof(Parsers) / sizeof(Parsers[0]));
        UCHAR* block = variable.empty() ? nullptr : new UCHAR[variable.size()];
        if (block != nullptr) {
            std::copy(variable.begin(), variable.end(), block);
        }
        NTSTATUS status = Parsers[p](context, block, ULONG(variable.size()));
        if (Parsers[p] == UefiParseAold) {
            (void)UefiAoldAudioRules(context, status);
        }
        delete[] block;
        if (variable.empty() && NT_SUCCESS(status)) {
            __builtin_trap();
        }
    }

    if (guarded.FirstStrayWrite() != SIZE_MAX) {
        __builtin_trap();
    }
    if (context->EbrdValid &&
        (context->EbrdTable.SetCount < 1 || context->EbrdTable.SetCount > 3)) {
        __builtin_trap();
    }
    return 0;
}
