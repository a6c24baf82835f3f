// Bug-check reason callbacks: registration rules, the size query and the fill call.
#include <cstring>
#include <string>
#include <vector>

#include "support/ServicesFixture.h"

using services::ServicesTest;

namespace {

// Drives the bug-check reason callback calls through a device context that has the callback record
// inside it. SetUp clears g_seen and readies the record, a test registers it, and
// kmhost::SimulateBugCheck then calls DumpCallback, which logs the request in g_seen before
// answering. For a secondary dump the callback runs twice, first without a buffer to learn the
// size and then with one to fill. The tests compare the returned dumps with what the callback saw.
constexpr GUID kDumpGuid = {0xa1b2c3d4, 0x0102, 0x0304, {9, 9, 9, 9, 9, 9, 9, 9}};
constexpr ULONG kContextSize = 3600;

// A device context with the record inside it, as the driver keeps it.
struct FakeContext {
    // The record sits at offset 104 and not at 0, so a callback that took the record's address for
    // the context's would copy the wrong bytes.
    uint8_t before[104];
    KBUGCHECK_REASON_CALLBACK_RECORD record;
    uint8_t after[kContextSize - 104 - sizeof(KBUGCHECK_REASON_CALLBACK_RECORD)];
};
static_assert(sizeof(FakeContext) == kContextSize);

struct Seen {
    PVOID outBuffer;
    bool inEqualsOut;
    ULONG inLength;
    ULONG maximum;
    KIRQL irql;
};
std::vector<Seen> g_seen;

// Follows the driver's rule: answer the size, fill only a system buffer of sufficient size.
VOID DumpCallback(KBUGCHECK_CALLBACK_REASON, PKBUGCHECK_REASON_CALLBACK_RECORD record, PVOID data,
                  ULONG)
{
    auto* ctx = CONTAINING_RECORD(record, FakeContext, record);
    auto* d = static_cast<PKBUGCHECK_SECONDARY_DUMP_DATA>(data);
    // Logged before any answer, so the size query and a refused fill leave an entry too.
    g_seen.push_back({d->OutBuffer, d->OutBuffer == d->InBuffer, d->InBufferLength,
                      d->MaximumAllowed, KeGetCurrentIrql()});
    d->Guid = kDumpGuid;
    if (d->OutBuffer == nullptr) {
        d->OutBufferLength = kContextSize;
        return;
    }
    // With an allowance of 3599 the last test fails, nothing is copied and OutBufferLength is left
    // as it was.
    if (d->OutBuffer == d->InBuffer && d->InBufferLength >= kContextSize &&
        d->MaximumAllowed >= kContextSize) {
        d->OutBufferLength = kContextSize;
        memcpy(d->OutBuffer, ctx, kContextSize);
    }
}

class KmBugCheckTest : public ServicesTest {
  protected:
    void SetUp() override
    {
        ServicesTest::SetUp();
        g_seen.clear();
        // The fill must come before KeInitializeCallbackRecord, or it would overwrite the state
        // that registration checks. The bytes around the record keep 0x5A, which the dump's first
        // byte is compared with.
        memset(&ctx_, 0x5A, sizeof(ctx_));
        KeInitializeCallbackRecord(&ctx_.record);
    }
    FakeContext ctx_;
    // Six characters and the NUL fill the seven bytes exactly.
    UCHAR component_[7] = "avqdrv";
};

TEST_F(KmBugCheckTest, SizeQueryThenFillWithTheSystemBuffer)
{
    ASSERT_TRUE(KeRegisterBugCheckReasonCallback(&ctx_.record, DumpCallback,
                                                 KbCallbackSecondaryDumpData, component_));
    auto dumps = kmhost::SimulateBugCheck();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].component, "avqdrv");
    EXPECT_EQ(dumps[0].guid, kDumpGuid);
    EXPECT_EQ(dumps[0].sizeAnswered, kContextSize);
    ASSERT_EQ(dumps[0].bytes.size(), kContextSize);
    EXPECT_EQ(dumps[0].bytes[0], 0x5A);

    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].outBuffer, nullptr);
    EXPECT_TRUE(g_seen[1].inEqualsOut);
    EXPECT_EQ(g_seen[1].inLength, 0x10000u);
    EXPECT_EQ(g_seen[1].irql, HIGH_LEVEL);
}

TEST_F(KmBugCheckTest, TooSmallAllowanceGetsNothing)
{
    ASSERT_TRUE(KeRegisterBugCheckReasonCallback(&ctx_.record, DumpCallback,
                                                 KbCallbackSecondaryDumpData, component_));
    // One byte short of 3600: the size is still answered, but the dump stays empty.
    auto dumps = kmhost::SimulateBugCheck(kContextSize - 1);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].sizeAnswered, kContextSize);
    EXPECT_TRUE(dumps[0].bytes.empty());
}

TEST_F(KmBugCheckTest, RegistrationIsOncePerRecordAndDeregistrationEndsIt)
{
    ASSERT_TRUE(KeRegisterBugCheckReasonCallback(&ctx_.record, DumpCallback,
                                                 KbCallbackSecondaryDumpData, component_));
    EXPECT_FALSE(KeRegisterBugCheckReasonCallback(&ctx_.record, DumpCallback,
                                                  KbCallbackSecondaryDumpData, component_));
    // A second record with another reason registers beside the first, since the once-only rule is
    // per record. Its remaining bytes are never read, because DumpCallback is not run for it.
    FakeContext other;
    KeInitializeCallbackRecord(&other.record);
    ASSERT_TRUE(KeRegisterBugCheckReasonCallback(&other.record, DumpCallback, KbCallbackDumpIo,
                                                 component_));
    EXPECT_EQ(kmhost::SimulateBugCheck().size(), 1u); // only secondary dump data is collected

    EXPECT_TRUE(KeDeregisterBugCheckReasonCallback(&ctx_.record));
    EXPECT_FALSE(KeDeregisterBugCheckReasonCallback(&ctx_.record));
    EXPECT_TRUE(KeDeregisterBugCheckReasonCallback(&other.record));
    EXPECT_TRUE(kmhost::SimulateBugCheck().empty());
}

} // namespace
