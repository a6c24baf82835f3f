// Fuzz target: CFA records as user mode and the registry hand them in. The input is a series of
// records, each {form, length (2 bytes), bytes}: "Cfg:", "Cfg_Ex:" or a stored value under a
// name FID. Every record is an exact-size heap block, so a read past it traps; after the
// parsing the stored records are copied out and built into the commands they feed, which must
// hold only bytes of the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "AppSvcCfa.h"
#include "fuzz/FuzzReader.h"
#include "kmhost/Sinks.h"

namespace {

constexpr uint16_t kFids[] = {0xFFEE, 0xFFEC, 0xFBE8, 0xFBE9, 0xFBEB,
                              0xFBED, 0xFBEF, 0xFBEA, 0x0000};

using avqfuzz::Reader;

void CheckStored(tFILTER_EXTENSION* ctx)
{
    for (uint16_t fid : kFids) {
        std::vector<UCHAR> record(CFA_MAX_RECORD_SIZE);
        BOOLEAN extended = FALSE;
        ULONG length = CfaCopyRecord(ctx, fid, record.data(), ULONG(record.size()), &extended);
        if (length == 0)
            continue;
        if (!CfaIsKnownFid(fid) || length != CfaRecordSize(fid, extended) ||
            (record[0] | (record[1] << 8)) != fid)
            __builtin_trap();
        // The body exactly as big as the FID's form holds.
        std::vector<UCHAR> exact(record.begin() +
                                     (extended ? CFA_EX_HEADER_SIZE : CFA_PLAIN_HEADER_SIZE),
                                 record.begin() + length);
        std::unique_ptr<UCHAR[]> body(new UCHAR[exact.size()]);
        std::memcpy(body.get(), exact.data(), exact.size());
        UCHAR command[260] = {};
        ULONG n = CfaBuildAdvDataCmd(command, 0x2037, fid, body.get() + 24);
        if (n != 0 && (n > 258 || n != ULONG(body[26]) + 7 ||
                       std::memcmp(command + 7, body.get() + 27, body[26]) != 0))
            __builtin_trap();
        if (exact.size() == CFA_OEM_BODY_SIZE) {
            n = CfaBuildAdvDataCmd(command, 0x2038, fid, body.get() + 282);
            if (n > 258)
                __builtin_trap();
        } else {
            n = CfaBuildAdvCmd(command, fid, body.get(), CfaGetFidDelay(nullptr, fid));
            if (n != 47 || command[2] != 44)
                __builtin_trap();
        }
        ULONG returned = 0;
        std::unique_ptr<UCHAR[]> out(new UCHAR[exact.size()]);
        if (CfaCopyBody(ctx, fid, out.get(), ULONG(exact.size()), &returned) != STATUS_SUCCESS ||
            returned != exact.size() || std::memcmp(out.get(), exact.data(), returned) != 0)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kmhost::Sink().Clear();
    std::unique_ptr<tFILTER_EXTENSION> ctx(new tFILTER_EXTENSION());
    std::memset(ctx.get(), 0, sizeof(*ctx));
    Reader r{data, size};
    while (r.More()) {
        uint8_t form = r.Next();
        size_t length = r.Next() | (r.Next() << 8);
        length %= 700;
        std::unique_ptr<UCHAR[]> record(new UCHAR[length == 0 ? 1 : length]);
        for (size_t i = 0; i < length; ++i)
            record[i] = r.Next();
        switch (form % 3) {
        case 0:
            (void)CfaParseConfigBuffer(ctx.get(), record.get(), length, nullptr, nullptr);
            break;
        case 1:
            (void)CfaParseConfigExBuffer(ctx.get(), record.get(), length, nullptr, nullptr);
            break;
        default:
            (void)CfaAddStoredValue(ctx.get(), kFids[(form / 3) % 9], record.get(), ULONG(length));
            break;
        }
    }
    CheckStored(ctx.get());
    CfaFreeNodes(ctx.get());
    return 0;
}
