// Unit tests of the transport's pure logic: the recovery window, event predicates, URB helpers,
// version predicates and the diagnostic record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <ntddk.h>
#include <usb.h>

#include "DiagRecord.h"
#include "DriverUtils.h"
#include "FilterExtension.h"
#include "VendorCmdHelpers.h"

#include <kmhost/Sinks.h>

namespace {

// Year and month are fixed, and the value-initialized struct leaves Milliseconds and Weekday at 0,
// so cases differ only in day, hour, minute and second.
TIME_FIELDS At(int day, int hour, int minute, int second)
{
    TIME_FIELDS t{};
    t.Year = 2024;
    t.Month = 5;
    t.Day = (CSHORT)day;
    t.Hour = (CSHORT)hour;
    t.Minute = (CSHORT)minute;
    t.Second = (CSHORT)second;
    return t;
}

// One byte per field, day on top: Packed(9, 10, 20, 50) is 0x090A1432. Nothing is masked, so an
// argument above 255 would spill into the field above it. Month and year are not stored, so they
// cannot take part in the comparison.
ULONG Packed(int day, int hour, int minute, int second)
{
    return ((ULONG)day << 24) | ((ULONG)hour << 16) | ((ULONG)minute << 8) | (ULONG)second;
}

struct WindowCase {
    const char* name;
    // Packed local time of the last recovery; 0 stands for no recovery recorded.
    ULONG stored;
    TIME_FIELDS now;
    bool elapsed;
    bool cleared; // counter and stored time forgotten
};

// The limit is inclusive: 10:20:50 to 10:21:05 is 60 - 50 + 5 = 15 s and has elapsed, while
// 10:21:04 gives 14 s and has not. A new hour or day counts as elapsed even after 4 s and also
// clears the record. Within one hour, minute 59 to minute 0 is taken as the next minute, so 59:58
// to 0:02 is 4 s.
TEST(RecoveryWindow, FifteenSecondRule)
{
    const WindowCase cases[] = {
        {"none recorded", 0, At(9, 10, 21, 5), false, false},
        {"next minute, exactly 15 s", Packed(9, 10, 20, 50), At(9, 10, 21, 5), true, false},
        {"next minute, 14 s", Packed(9, 10, 20, 50), At(9, 10, 21, 4), false, false},
        {"same minute, 14 s", Packed(9, 10, 20, 30), At(9, 10, 20, 44), false, false},
        {"same minute, 15 s", Packed(9, 10, 20, 30), At(9, 10, 20, 45), true, false},
        {"minute wraps past 59", Packed(9, 10, 59, 58), At(9, 10, 0, 2), false, false},
        {"hour boundary", Packed(9, 10, 59, 58), At(9, 11, 0, 2), true, true},
        {"other day", Packed(9, 10, 20, 30), At(10, 10, 20, 31), true, true},
        {"two minutes later", Packed(9, 10, 20, 59), At(9, 10, 22, 0), true, false},
        {"clock went back within the minute", Packed(9, 10, 20, 40), At(9, 10, 20, 10), false,
         false},
    };
    for (const auto& c : cases) {
        tFILTER_EXTENSION ctx{};
        ctx.LastRecoveryTime = c.stored;
        // Nonzero, so that a cleared counter can be told from an untouched one, also in the row
        // whose stored time is already 0.
        ctx.LastRecoveryCounter = 2;
        EXPECT_EQ(HasIntervalElapsed15s(&ctx, &c.now) != FALSE, c.elapsed) << c.name;
        // Read after the call above, because HasIntervalElapsed15s itself clears the two fields
        // through the context pointer.
        EXPECT_EQ(ctx.LastRecoveryCounter == 0 && ctx.LastRecoveryTime == 0, c.cleared) << c.name;
    }
}

// The opcode travels low byte first, so 0x0C03 is 03 0C. It sits at bytes 3 and 4 of a Command
// Complete but at bytes 4 and 5 of a Command Status, so the event code must be known before the
// opcode is compared.
TEST(EventPredicates, CommandResponseForOpcode)
{
    struct Case {
        const char* name;
        std::vector<UCHAR> event;
        bool match;
        UCHAR code;
    };
    // The five-byte row holds the right opcode at bytes 3 and 4 and is still refused, as six bytes
    // are required. The Hardware Error row has the same two bytes in place and fails on its event
    // code.
    const Case cases[] = {
        {"Command Complete", {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, true, 0x0E},
        {"Command Status", {0x0F, 0x04, 0x00, 0x01, 0x03, 0x0C}, true, 0x0F},
        {"other opcode", {0x0E, 0x04, 0x01, 0x05, 0xFC, 0x00}, false, 0},
        {"Command Status read as Complete bytes", {0x0F, 0x04, 0x03, 0x0C, 0x00, 0x00}, false, 0},
        {"five bytes only", {0x0E, 0x03, 0x01, 0x03, 0x0C}, false, 0},
        {"Hardware Error", {0x10, 0x01, 0x13, 0x03, 0x0C, 0x00}, false, 0},
    };
    for (const auto& c : cases) {
        // Starts at 0 for each row, so a row without a match also shows that no event code was
        // reported.
        UCHAR code = 0;
        EXPECT_EQ(IsCmdResponseForOpcode(c.event.data(), c.event.size(), 0x0C03, &code) != FALSE,
                  c.match)
            << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
    UCHAR code = 0;
    // The length of 6 would be enough, so only the null pointer can cause the refusal.
    EXPECT_FALSE(IsCmdResponseForOpcode(nullptr, 6, 0x0C03, &code));
}

// The first argument is null in each call, so the answer has to come from the event bytes alone.
// An 0xFC at byte 4, the high opcode byte of a Command Complete, does not make a vendor event.
TEST(EventPredicates, VendorEventAndHardwareError)
{
    const UCHAR vendor[] = {0xFF, 0x02, 0x87, 0x00};
    const UCHAR vendorComplete[] = {0x0E, 0x04, 0x01,
                                    0x05, 0xFC, 0x00};             // word 0x0501: byte 2 is 0x01
    const UCHAR vendorOpcodeComplete[] = {0x0E, 0xFC, 0xFC, 0x00}; // byte 2 0xFC
    const UCHAR resetComplete[] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    const UCHAR zero[] = {0x00, 0x00, 0x00};

    EXPECT_TRUE(IsVendorEvent(nullptr, vendor));
    EXPECT_TRUE(IsVendorEvent(nullptr, vendorOpcodeComplete));
    EXPECT_FALSE(IsVendorEvent(nullptr, vendorComplete));
    EXPECT_FALSE(IsVendorEvent(nullptr, resetComplete));
    EXPECT_FALSE(IsVendorEvent(nullptr, zero));
    EXPECT_FALSE(IsVendorEvent(nullptr, nullptr));
}

// A class request URB of the stack carrying Bytes.
struct HostCommandUrb {
    URB urb{};
    // Owns the storage TransferBuffer points into, so the URB is usable only while this object
    // lives; a copied object would still point at the bytes of its source.
    std::vector<UCHAR> bytes;
    explicit HostCommandUrb(std::vector<UCHAR> b) : bytes(std::move(b))
    {
        urb.UrbControlVendorClassRequest.Hdr.Length =
            sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        urb.UrbControlVendorClassRequest.Hdr.Function = URB_FUNCTION_CLASS_DEVICE;
        // Empty input gives a null buffer with length 0, which is the "no buffer" case below.
        urb.UrbControlVendorClassRequest.TransferBuffer = bytes.empty() ? nullptr : bytes.data();
        urb.UrbControlVendorClassRequest.TransferBufferLength = (ULONG)bytes.size();
    }
};

// The opcode is low byte first (3A FE), and the parameter length byte must be there too: 3A FE
// alone is refused although both opcode bytes match.
TEST(UrbHelpers, HostVendorCmdFE3AReadsOnlyWholeHeaders)
{
    struct Case {
        const char* name;
        std::vector<UCHAR> bytes;
        bool match;
    };
    const Case cases[] = {
        {"FE3A with no parameters", {0x3A, 0xFE, 0x00}, true},
        {"FE3A with parameters", {0x3A, 0xFE, 0x01, 0x05}, true},
        {"two bytes only", {0x3A, 0xFE}, false},
        {"one byte", {0x3A}, false},
        {"other opcode", {0x3B, 0xFE, 0x00}, false},
        {"no buffer", {}, false},
    };
    for (const auto& c : cases) {
        HostCommandUrb u(c.bytes);
        EXPECT_EQ(IsHostVendorCmdFE3A(&u.urb) != FALSE, c.match) << c.name;
    }
    EXPECT_FALSE(IsHostVendorCmdFE3A(nullptr));
}

TEST(UrbHelpers, TransferBufferAndDirection)
{
    HostCommandUrb u({0x03, 0x0C, 0x00});
    PUCHAR buffer = nullptr;
    USHORT length = 0;
    GetUrbTransferBuffer(&u.urb, &buffer, &length);
    // The same address, not equal contents: the helper hands out the URB's own buffer, so the
    // caller must not outlive it.
    EXPECT_EQ(buffer, u.bytes.data());
    EXPECT_EQ(length, 3);

    EXPECT_TRUE(IsTransferDirectionIn(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
    // Another flag is set here without the direction bit, so the predicate has to test that one
    // bit and not whether the flags are nonzero.
    EXPECT_FALSE(IsTransferDirectionIn(USBD_SHORT_TRANSFER_OK));
}

TEST(VersionPredicates, LegacyAndTlvBytes)
{
    UCHAR legacy[15] = {};
    legacy[7] = 8;
    legacy[9] = 6;
    legacy[11] = 3;
    EXPECT_TRUE(IsLegacyFwVariantBootloader(legacy));
    EXPECT_TRUE(IsLegacyHwVariantAtMost10(legacy));
    EXPECT_FALSE(IsLegacyHwVariantAtLeast11(legacy));
    EXPECT_TRUE(IsLegacyHwVariant8Build3(legacy));
    // Variant 11 is the first value past the "at most 10" limit, so both range predicates swap
    // their answers. Byte 11 keeps its 3, so the last predicate turns false through the changed
    // bytes alone.
    legacy[7] = 11;
    legacy[9] = 0x23;
    EXPECT_FALSE(IsLegacyFwVariantBootloader(legacy));
    EXPECT_FALSE(IsLegacyHwVariantAtMost10(legacy));
    EXPECT_TRUE(IsLegacyHwVariantAtLeast11(legacy));
    EXPECT_FALSE(IsLegacyHwVariant8Build3(legacy));

    UCHAR tlv[96] = {};
    // Value 1 satisfies both image type predicates; 3 fails both, being just above the limit of 2.
    tlv[42] = 1;
    EXPECT_TRUE(IsTlvImageType1(tlv));
    EXPECT_TRUE(IsTlvImageTypeAtMost2(tlv));
    tlv[42] = 3;
    EXPECT_FALSE(IsTlvImageType1(tlv));
    EXPECT_FALSE(IsTlvImageTypeAtMost2(tlv));

    // The class is in bits 8 to 15: 0x00000300 gives 3, and 0x00FF0200 gives 2 whatever the bits
    // above hold. 0x00000105 gives 1 and is refused, its low byte 5 being ignored.
    EXPECT_TRUE(IsOperationalVersionClass2To5(0x00000300));
    EXPECT_TRUE(IsOperationalVersionClass2To5(0x00FF0200));
    EXPECT_FALSE(IsOperationalVersionClass2To5(0x00000600));
    EXPECT_FALSE(IsOperationalVersionClass2To5(0x00000105));
}

TEST(DiagRecord, DumpIsTheRecordAndFourZeroBytes)
{
    tFILTER_EXTENSION ctx{};
    ctx.LastCommandOpcode = 0x0C03;
    ctx.LastEventHeader = 0x040E;
    ctx.DevicePowerState = 4;
    ctx.TargetPowerState = 1;
    ctx.SystemPowerState = 2;
    ctx.HciDiag.CmdTime.Hour = 9;
    // The snapshot moves the live context values into the record; the dump is built from the
    // record alone, so this has to come first.
    ASSERT_TRUE(SnapshotHciDiag(&ctx, &ctx.HciDiag));

    UCHAR dump[HCI_DIAG_DUMP_SIZE];
    // A nonzero fill, so a tail byte that HciDiagBuildDump failed to write would show up in the
    // zero check below.
    std::memset(dump, 0xAA, sizeof(dump));
    HciDiagBuildDump(&ctx.HciDiag, dump);

    // Both words are stored low byte first: opcode 0x0C03 as 03 0C, event header 0x040E as 0E 04.
    const UCHAR expectedHead[] = {0x03, 0x0C, 0x0E, 0x04};
    EXPECT_EQ(0, std::memcmp(dump, expectedHead, 4));
    EXPECT_EQ(0, std::memcmp(dump, &ctx.HciDiag, sizeof(HCI_DIAG_RECORD)));
    ULONG powerStates[3];
    // Device, target and system power state, in that order. Three ULONGs from offset 36 end at 48,
    // where the zero tail begins.
    std::memcpy(powerStates, dump + 36, sizeof(powerStates));
    EXPECT_EQ(powerStates[0], 4u);
    EXPECT_EQ(powerStates[1], 1u);
    EXPECT_EQ(powerStates[2], 2u);
    // The context members behind the record (the live opcode and event) never leak in.
    for (int i = 48; i < HCI_DIAG_DUMP_SIZE; i++) {
        EXPECT_EQ(dump[i], 0) << "byte " << i;
    }
}

// The hex dump: "XX " per byte; a dump longer than its text ends as a truncating print ends,
// with as much of the next byte as fits.
TEST(DiagRecord, HexDumpTexts)
{
    // The hex part is cut at 1025 characters: 341 bytes take 1023 and fit whole, while 342 would
    // take 1026 and lose the last space. Longer input gives the same text as 342 bytes.
    struct Case {
        size_t length;
        size_t bytesShown;
        bool lastCut; // the last byte shown without its space
    } cases[] = {{0, 0, false},    {1, 1, false},     {50, 50, false},  {341, 341, false},
                 {342, 342, true}, {1025, 342, true}, {2000, 342, true}};
    std::vector<UCHAR> data(2000);
    // Neighbouring bytes differ and values repeat only after 256 bytes (0B, 30, 55, ...), so a
    // skipped or shifted byte changes the text.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = UCHAR(i * 37 + 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string expected = "lbl ";
        for (size_t i = 0; i < c.bytesShown; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%.2X ", data[i]);
            expected += b;
        }
        if (c.lastCut)
            expected.pop_back();
        // The sink keeps earlier traces, so the count is taken relative to this point. Even a
        // zero-length dump must add exactly one trace, the label and its space.
        size_t before = kmhost::Sink().Traces().size();
        TraceHexDump(nullptr, "lbl", data.data(), ULONG(c.length), FALSE);
        ASSERT_EQ(kmhost::Sink().Traces().size(), before + 1);
        EXPECT_EQ(kmhost::Sink().Traces().back().text, expected);
    }
}

// Inspection keeps the system time only; the record holds the same local time fields once it is
// read, and a later direct write of the fields is not overwritten by the older stamp.
TEST(DiagRecord, StampsBecomeLocalTimeFieldsWhenRead)
{
    tFILTER_EXTENSION ctx{};
    TIME_FIELDS expected{};
    // Taken before the stamps and later compared over the whole structure, milliseconds included,
    // so the clock must not move in between.
    ASSERT_TRUE(NT_SUCCESS(GetLocalTimeFields(&expected)));
    ctx.HciDiag.CmdTime.Hour = 7; // an older conversion, still in the record
    HciDiagStamp(&ctx, HCI_DIAG_STAMP_CMD);
    HciDiagStamp(&ctx, HCI_DIAG_STAMP_EVT);
    EXPECT_EQ(ctx.HciDiag.CmdTime.Hour, 7) << "not converted yet";
    ASSERT_TRUE(SnapshotHciDiag(&ctx, &ctx.HciDiag));
    EXPECT_EQ(0, std::memcmp(&ctx.HciDiag.CmdTime, &expected, sizeof(expected)));
    EXPECT_EQ(0, std::memcmp(&ctx.HciDiag.EvtTime, &expected, sizeof(expected)));
    // Reading settles the stamps: once converted, none may remain to overwrite the fields at a
    // later read.
    EXPECT_EQ(ctx.HciDiagStampsPending, 0);

    HciDiagStamp(&ctx, HCI_DIAG_STAMP_CMD);
    ctx.HciDiag.CmdTime = At(3, 4, 5, 6); // a sender writing the fields itself, later
    // Drops the command stamp and leaves the event side alone. With the stamp still pending,
    // formatting would convert it and replace 4:5:6 with the stamped time.
    HciDiagDropStamps(&ctx, TRUE, FALSE);
    char cmd[HCI_DIAG_TIME_TEXT_SIZE] = {};
    FormatHciDiagTimes(&ctx, cmd, nullptr);
    EXPECT_STREQ(cmd, "CmdTime:4:5:6:0");
}

// The numbers are printed without zero padding, so 5 minutes is "5" and 42 ms is "42".
TEST(DiagRecord, TimeTexts)
{
    tFILTER_EXTENSION ctx{};
    ctx.HciDiag.CmdTime.Hour = 9;
    ctx.HciDiag.CmdTime.Minute = 5;
    ctx.HciDiag.CmdTime.Second = 7;
    ctx.HciDiag.CmdTime.Milliseconds = 42;
    ctx.HciDiag.EvtTime.Hour = 23;
    ctx.HciDiag.EvtTime.Minute = 59;
    ctx.HciDiag.EvtTime.Second = 0;
    ctx.HciDiag.EvtTime.Milliseconds = 999;

    char cmd[HCI_DIAG_TIME_TEXT_SIZE] = {};
    char evt[HCI_DIAG_TIME_TEXT_SIZE] = {};
    FormatHciDiagTimes(&ctx, cmd, evt);
    EXPECT_STREQ(cmd, "CmdTime:9:5:7:42");
    EXPECT_STREQ(evt, "EvtTime:23:59:0:999");

    char only[HCI_DIAG_TIME_TEXT_SIZE] = {};
    // Either text buffer may be null; that side is skipped and the other is still written.
    FormatHciDiagTimes(&ctx, nullptr, only);
    EXPECT_STREQ(only, "EvtTime:23:59:0:999");
}

} // namespace
