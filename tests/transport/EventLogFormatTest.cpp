// Event-log entries byte for byte as the sink receives them (sizes, offsets, codes, insertion
// strings, a dump cut to fit beside a string kept whole), and which ETW events a session gets
// when its keyword mask lacks the transport's keyword.
#include "support/TransportWorld.h"

namespace {

using avqtest::OwnExchange;

// Low byte first: bytes 03 0C read as 0x0C03. The caller makes sure that at + 1 is inside the
// buffer.
uint16_t U16(const kmhost::Bytes& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}
uint32_t U32(const kmhost::Bytes& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The result holds chars + 1 elements, because the terminating null is stored too. Sizes computed
// from it therefore include the null: 27 characters take 56 bytes.
std::vector<WCHAR> Text(size_t chars)
{
    std::vector<WCHAR> s;
    for (size_t i = 0; i < chars; i++) {
        s.push_back(WCHAR('a' + i % 26));
    }
    s.push_back(0);
    return s;
}

TEST_F(OwnExchange, EventLogEntryLayout)
{
    struct Case {
        const char* label;
        size_t dumpLength; // bytes offered (0: none)
        bool nullDump;     // a length without a buffer
        int stringChars;   // -1: no string
        bool written;
        size_t total, dumpSize;
    };
    // Where an entry is written, total is 40 header bytes, the dump and the string with its null,
    // but at least 48 and at most 240. The string has priority: 60 characters take 122 bytes,
    // leaving 78 for the dump, which is cut to 76, a multiple of four, for a total of 238. With 99
    // characters the string fills all 200 bytes; 100 would need 202, so no entry is written.
    const Case cases[] = {
        {"dump and string", 52, false, 27, true, 148, 52},
        {"neither", 0, false, -1, true, 48, 0},
        {"string only", 0, false, 3, true, 48, 0},
        {"dump padded to four", 73, false, -1, true, 116, 76},
        {"dump cut beside a long string", 200, false, 60, true, 238, 76},
        {"99 characters leave no room for a dump", 52, false, 99, true, 240, 0},
        {"100 characters write nothing", 0, false, 100, false, 0, 0},
        {"dump larger than the entry", 400, false, -1, true, 240, 200},
        {"length without a dump", 8, true, -1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<UCHAR> dump(c.dumpLength);
        for (size_t i = 0; i < dump.size(); i++) {
            // Values run from 0xA0 to 0xEF and are never zero, so padding can't be mistaken for
            // dump data.
            dump[i] = UCHAR(0xA0 + i % 0x50);
        }
        std::vector<WCHAR> text =
            c.stringChars >= 0 ? Text(size_t(c.stringChars)) : std::vector<WCHAR>();
        // The cases share one sink without a new Begin, so each counts only the entries added
        // since this point.
        const size_t logged = kmhost::Sink().EventLog().size();
        WDFDEVICE device = world->Device();
        RunPassive([&] {
            // A null dump with length 0 is a valid call without a dump; a null dump with length 8
            // must be refused.
            WriteErrorLogEntry(
                device, EVTLOG_USBD_XACT_ERROR, c.nullDump || dump.empty() ? nullptr : dump.data(),
                c.nullDump ? 8 : ULONG(dump.size()), text.empty() ? nullptr : text.data());
        });
        const auto& log = kmhost::Sink().EventLog();
        // Must stop the test on a mismatch, as log.back() below relies on the new entry being
        // there.
        ASSERT_EQ(log.size() - logged, c.written ? 1u : 0u);
        if (!c.written) {
            continue;
        }
        const kmhost::EventLogEntry& e = log.back();
        const kmhost::Bytes& p = e.packet;
        EXPECT_EQ(e.totalSize, c.total);
        ASSERT_EQ(p.size(), c.total);
        EXPECT_EQ(p[0], 0);                                      // MajorFunctionCode
        EXPECT_EQ(p[1], 0);                                      // RetryCount
        EXPECT_EQ(U16(p, 2), c.dumpSize);                        // DumpDataSize
        EXPECT_EQ(U16(p, 4), text.empty() ? 0 : 1);              // NumberOfStrings
        EXPECT_EQ(U32(p, 12), uint32_t(EVTLOG_USBD_XACT_ERROR)); // ErrorCode
        // Everything between the error code, which ends at byte 16, and the dump at byte 40 must
        // be zero.
        for (size_t i = 16; i < 40; i++) {
            EXPECT_EQ(p[i], 0) << "header byte " << i;
        }
        // The caller's bytes, cut or zero-padded to the dump size.
        for (size_t i = 0; i < c.dumpSize; i++) {
            // With 73 bytes offered and a dump size of 76, bytes 73 to 75 must be zero.
            EXPECT_EQ(p[40 + i], i < dump.size() ? dump[i] : 0) << "dump byte " << i;
        }
        if (!text.empty()) {
            EXPECT_EQ(U16(p, 6), 40 + c.dumpSize); // StringOffset
            ASSERT_EQ(e.strings.size(), 1u);
            EXPECT_EQ(e.strings[0].size(), size_t(c.stringChars)); // whole
            EXPECT_EQ(0, std::memcmp(p.data() + 40 + c.dumpSize, text.data(), text.size() * 2));
            // The string's null is the last thing in the packet, with no slack after it: 40 + 52 +
            // 56 = 148.
            EXPECT_EQ(40 + c.dumpSize + text.size() * 2, c.total);
        }
    }
}

// The transport's two failure entries carry the 52-byte diagnostic dump and their own text.
TEST_F(OwnExchange, TransferFailureEntriesCarryTheDiagnosticDump)
{
    struct Case {
        const char* label;
        NTSTATUS status;
        USBD_STATUS usbd;
        NTSTATUS code;
        const char* text;
    };
    // Status and usbd are what the bus reports; code and text are what the log entry must then
    // carry.
    const Case cases[] = {
        {"transaction error", STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR, EVTLOG_USBD_XACT_ERROR,
         "USBD_STATUS_XACT_ERROR Error"},
        {"no such device", STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, EVTLOG_NO_SUCH_DEVICE,
         "STATUS_NO_SUCH_DEVICE Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = false, .eventLog = true}));
        const sim::TransferFault fault = UsbdFault(sim::PipeKind::Control, c.usbd, c.status);
        world->Usb().AddFault(fault);
        // Both cases end in the same status, even the transaction error whose fault completes with
        // STATUS_UNSUCCESSFUL. Only the log entry tells them apart.
        EXPECT_EQ(Transfer(sim::PipeKind::Control), STATUS_NO_SUCH_DEVICE);
        auto log = EventLogOf(c.code);
        ASSERT_EQ(log.size(), 1u);
        // Two bytes per character, null included: the 28-character transaction text gives 40 + 52
        // + 58 = 150.
        EXPECT_EQ(log[0].totalSize, 40u + HCI_DIAG_DUMP_SIZE + (std::strlen(c.text) + 1) * 2);
        EXPECT_EQ(log[0].dumpDataSize, HCI_DIAG_DUMP_SIZE);
        ASSERT_EQ(log[0].strings.size(), 1u);
        EXPECT_EQ(log[0].strings[0], c.text);
        EXPECT_EQ(U16(log[0].dumpData, 0), 0x0C03); // the record's LastOpcode
        // Without the switch nothing reaches the event log.
        ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = false, .eventLog = false}));
        world->Usb().AddFault(fault);
        // The switch affects only the logging; the caller still gets the same failure.
        EXPECT_EQ(Transfer(sim::PipeKind::Control), STATUS_NO_SUCH_DEVICE);
        EXPECT_TRUE(EventLogOf(c.code).empty());
    }
}

// A session whose keyword mask lacks bit 0 gets only the two keyword-0 events (52023, 52024).
TEST_F(OwnExchange, KeywordMaskWithoutTheTransportBitGetsOnlyKeywordZeroEvents)
{
    struct Case {
        const char* label;
        NTSTATUS status;
        USBD_STATUS usbd;
        USHORT id;
        // ETW delivers keyword-0 events whatever the session's mask, while an event with only bit
        // 0 set is dropped by mask 0x2.
        bool written;
    };
    const Case cases[] = {
        {"transaction error", STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR, UsbdXactErrorEvent.Id,
         false},
        {"no such device", STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE,
         NoSuchDeviceErrorEvent.Id, true},
        {"time-out", STATUS_IO_TIMEOUT, USBD_STATUS_CANCELED, IoTimeoutErrorEvent.Id, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = false, .keywords = 0x2}));
        ctx->RecoveryDisabled = 1;
        world->Usb().AddFault(UsbdFault(sim::PipeKind::Control, c.usbd, c.status));
        (void)Transfer(sim::PipeKind::Control);
        // The transfer's own result is ignored above; only whether the event reached the session
        // counts.
        EXPECT_EQ(EtwCount(c.id), c.written ? 1u : 0u);
    }
    // 52023 carries the URB status sign-extended to 64 bits.
    ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = false, .keywords = 0x2}));
    world->Usb().AddFault(
        UsbdFault(sim::PipeKind::Control, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE));
    (void)Transfer(sim::PipeKind::Control);
    auto events = EtwOf(NoSuchDeviceErrorEvent.Id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "1841 - STATUS_NO_SUCH_DEVICE Error");
    // Fields 1 and 2 are read below, so at least three must exist.
    ASSERT_GE(events[0].fields.size(), 3u);
    ASSERT_EQ(events[0].fields[1].size(), 8u);
    uint64_t first;
    std::memcpy(&first, events[0].fields[1].data(), 8);
    // The cast through int32_t makes the widening copy the sign bit: 0xC0000000 would become
    // 0xFFFFFFFFC0000000, not 0x00000000C0000000.
    EXPECT_EQ(first, uint64_t(int64_t(int32_t(USBD_STATUS_DEVICE_GONE))));
    // The opcode fills a 32-bit field here, whereas the event-log dump is checked for it as 16
    // bits.
    EXPECT_EQ(U32(events[0].fields[2], 0), 0x0C03u); // LastOpcode
}

} // namespace
