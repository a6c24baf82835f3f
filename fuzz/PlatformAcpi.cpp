// Fuzz target: the ACPI method readers over any evaluation output. First byte: the form of the
// rest: raw output bytes as the ACPI driver could hand them back, or a program that builds an
// object tree (wrong types, nesting, lengths) laid out as the ACPI driver lays it out, with the
// length field true or taken from the input. The output is a heap block of exactly its size; the
// context is guarded: a write outside the platform records traps.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <vector>

#include <acpiioct.h>

#include "PlatformSources.h"
#include "fuzz/FuzzReader.h"
#include "kmhost/Sinks.h"
#include "tests/support/PlatformRecords.h"

namespace {

using avqfuzz::Reader;

void Put16(std::vector<uint8_t>& out, unsigned v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// One element: type, data length, data (at least four bytes, as the ACPI driver pads them).
std::vector<uint8_t> Element(Reader& r, int depth)
{
    std::vector<uint8_t> data;
    uint8_t op = r.Next();
    unsigned type = op % 5;
    switch (type) {
    case ACPI_METHOD_ARGUMENT_INTEGER: {
        unsigned width = (op & 0x80) ? 8 : ((op & 0x40) ? r.Next() % 9 : 4);
        for (unsigned i = 0; i < width; i++)
            data.push_back(r.Next());
        break;
    }
    case ACPI_METHOD_ARGUMENT_PACKAGE: {
        unsigned count = depth < 5 ? r.Next() % 12 : 0;
        for (unsigned i = 0; i < count; i++) {
            auto e = Element(r, depth + 1);
            data.insert(data.end(), e.begin(), e.end());
        }
        break;
    }
    default: {
        unsigned length = r.Next() % 20;
        for (unsigned i = 0; i < length; i++)
            data.push_back(r.Next());
        break;
    }
    }
    std::vector<uint8_t> out;
    Put16(out, (op & 0x20) ? r.Next() : type);
    // Sometimes a data length that lies.
    Put16(out, (op & 0x10) ? (r.Next() | (r.Next() << 8)) : data.size());
    out.insert(out.end(), data.begin(), data.end());
    while (out.size() < 8)
        out.push_back(0);
    return out;
}

std::vector<uint8_t> Output(Reader& r, uint8_t form)
{
    std::vector<uint8_t> out;
    if ((form & 1) == 0) {
        // Raw: a valid signature, the rest as given.
        const uint32_t signature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE;
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(signature >> (8 * i)));
        out.insert(out.end(), r.data + r.at, r.data + r.size);
        return out;
    }
    std::vector<uint8_t> elements;
    unsigned count = r.Next() % 8;
    for (unsigned i = 0; i < count; i++) {
        auto e = Element(r, 0);
        elements.insert(elements.end(), e.begin(), e.end());
    }
    uint32_t length =
        (form & 2) ? uint32_t(r.Next() | (r.Next() << 8)) : uint32_t(12 + elements.size());
    uint32_t claimed = (form & 4) ? r.Next() : count;
    for (uint32_t v : {uint32_t(ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE), length, claimed})
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(v >> (8 * i)));
    out.insert(out.end(), elements.begin(), elements.end());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    Reader reader{data, size, 1};
    std::vector<uint8_t> bytes = Output(reader, data[0]);
    kmhost::Sink().Clear(); // the traces of earlier inputs
    avqtest::GuardedContext guarded;
    tFILTER_EXTENSION* context = guarded.Get();

    UCHAR* output = new UCHAR[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), output);
    const ULONG length = ULONG(bytes.size());

    (void)AcpiStoreGlai(context, STATUS_SUCCESS, output, length);
    (void)AcpiStoreSads(context, STATUS_SUCCESS, output, length);
    ULONG sco = 0;
    (void)AcpiStoreAold(context, STATUS_SUCCESS, output, length, &sco);
    (void)AcpiStoreBrds(context, STATUS_SUCCESS, output, length);
    // BRDS reads the package by the revision the same output stored.
    (void)AcpiStoreBrds(context, STATUS_SUCCESS, output, length);
    ULONG bit = 0;
    DsmTakeResetMethod(context, output, length, &bit);
    delete[] output;

    if (guarded.FirstStrayWrite() != SIZE_MAX || (sco != 0 && sco != 2)) {
        __builtin_trap();
    }
    if (bit != 0 && bit != 0x1 && bit != 0x40000000 && bit != 0x80000000) {
        __builtin_trap();
    }
    return 0;
}
