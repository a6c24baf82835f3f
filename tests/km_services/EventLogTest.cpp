// The event log: entry size limits, the decoded sink entry, freeing and misuse.
#include <cstring>
#include <string>
#include <vector>

#include "support/ServicesFixture.h"

using services::ServicesTest;
using services::Text;

namespace {

// Exercises the life of an event log entry: allocated with a size, filled in place, then either
// freed or written. Writing hands the entry over, and the sink keeps a decoded copy with its dump
// data and strings. The tests share one zeroed device object and look at the sink, at the kernel's
// findings and at the count of pool allocations still outstanding, which must return to zero.
class KmEventLogTest : public ServicesTest {
  protected:
    DEVICE_OBJECT device_{}; // stands for the driver's device object
};

TEST_F(KmEventLogTest, EntrySizeMustFitThePacketAndTheMaximum)
{
    struct Case {
        UCHAR size;
        bool granted;
    };
    // 48 and 240 are the smallest and largest sizes granted, and 47 and 241 fall just outside. The
    // size is a UCHAR, so 255 is the largest that can be asked for.
    for (Case c : {Case{0, false}, Case{47, false}, Case{48, true}, Case{148, true},
                   Case{240, true}, Case{241, false}, Case{255, false}}) {
        PVOID entry = IoAllocateErrorLogEntry(&device_, c.size);
        EXPECT_EQ(entry != nullptr, c.granted) << int(c.size);
        if (entry != nullptr) {
            IoFreeErrorLogEntry(entry);
        }
    }
    EXPECT_EQ(IoAllocateErrorLogEntry(nullptr, 64), nullptr);
    // A failed pool allocation comes back as a null entry, just as a bad size does, so callers
    // need a single check.
    kmhost::Kernel().FailAllocationsAfter(1);
    EXPECT_EQ(IoAllocateErrorLogEntry(&device_, 64), nullptr);
    // Freeing drops an entry without logging it.
    EXPECT_TRUE(kmhost::Sink().EventLog().empty());
    EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), 0u);
}

// The writer's layout: 40-byte header, dump data, then one UTF-16 insertion string with its NUL.
TEST_F(KmEventLogTest, WrittenEntryIsDecoded)
{
    const std::string text = "FW Validation failed - 27c"; // 26 characters
    std::u16string w = kmhost::Utf16(text);
    const size_t dump = 52;
    // 40 + 52 + 27 * 2 = 146 bytes, which fits both the UCHAR parameter and the 240-byte limit.
    const size_t size = 40 + dump + (w.size() + 1) * 2;
    auto* p = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(&device_, static_cast<UCHAR>(size)));
    ASSERT_NE(p, nullptr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(p);
    EXPECT_TRUE(
        std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; })); // handed out zeroed
    p->ErrorCode = static_cast<NTSTATUS>(0xC006073B);
    p->UniqueErrorValue = 0x55;
    p->DumpDataSize = dump;
    for (size_t i = 0; i < dump; ++i) {
        reinterpret_cast<uint8_t*>(p->DumpData)[i] = static_cast<uint8_t>(i);
    }
    p->NumberOfStrings = 1;
    // The string starts at byte 92, right after the dump data, and its 54 bytes end exactly at
    // 146.
    p->StringOffset = static_cast<USHORT>(40 + dump);
    memcpy(reinterpret_cast<uint8_t*>(p) + 40 + dump, w.c_str(), (w.size() + 1) * 2);
    IoWriteErrorLogEntry(p);

    ASSERT_EQ(kmhost::Sink().EventLog().size(), 1u);
    const auto& e = kmhost::Sink().EventLog()[0];
    EXPECT_EQ(e.totalSize, size);
    EXPECT_EQ(e.packet.size(), size);
    EXPECT_EQ(static_cast<uint32_t>(e.errorCode), 0xC006073Bu);
    EXPECT_EQ(e.uniqueErrorValue, 0x55u);
    EXPECT_EQ(e.dumpDataSize, dump);
    ASSERT_EQ(e.dumpData.size(), dump);
    EXPECT_EQ(e.dumpData[51], 51);
    EXPECT_EQ(e.strings, std::vector<std::string>{text});
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
    // There is no free here: the write has already given the entry's memory back.
    EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), 0u);
}

TEST_F(KmEventLogTest, MalformedEntryIsReportedNotReadPastItsEnd)
{
    auto* p = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(&device_, 48));
    ASSERT_NE(p, nullptr);
    // The dump data starts at byte 40 of a 48-byte entry, so 8 bytes are there although 100 are
    // claimed. The decoder must cut the dump to those 8.
    p->DumpDataSize = 100;
    p->NumberOfStrings = 1;
    p->StringOffset = 44; // no NUL before the end
    // Fills bytes 44 to 47, the last of the entry, so a search for the NUL would run past the end
    // if it were not bounded.
    memset(reinterpret_cast<uint8_t*>(p) + 44, 'x', 4);
    IoWriteErrorLogEntry(p);
    ASSERT_EQ(kmhost::Sink().EventLog().size(), 1u);
    EXPECT_EQ(kmhost::Sink().EventLog()[0].dumpData.size(), 8u);
    ASSERT_EQ(kmhost::Kernel().Findings().size(), 2u);
    EXPECT_EQ(kmhost::Kernel().Findings()[0].rule, "ERROR_LOG_ENTRY_MALFORMED");
}

TEST_F(KmEventLogTest, WritingAnEntryTwiceIsABugCheck)
{
    // RunOnThread answers false because the second write stops the thread with a bug check. The
    // first write has already reached the sink, which therefore holds one entry.
    EXPECT_FALSE(RunOnThread([&] {
        PVOID p = IoAllocateErrorLogEntry(&device_, 48);
        IoWriteErrorLogEntry(p);
        IoWriteErrorLogEntry(p);
    }));
    EXPECT_EQ(kmhost::Kernel().BugCheck().rule, "BAD_ERROR_LOG_ENTRY");
    EXPECT_EQ(kmhost::Sink().EventLog().size(), 1u);
}

} // namespace
