// The controller-access routines in the simulated world: the Read Version
// exchange per catalogue variant, the vendor senders on the wire, and the
// device records in the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "ControllerAccess.h"
#include "FilterExtension.h"
#include "support/VersionCatalogue.h"
#include "kmhost/Scheduler.h"
#include "sim/World.h"

using namespace ctltest;

namespace {

// Opcodes go out low byte first, so 0xFC0D is on the wire as 0x0D 0xFC. The raw command and event
// bytes in the tests below follow that order.
constexpr uint16_t kBootParams = 0xFC0D;
constexpr uint16_t kFwStatusQuery = 0xFC0F;

// A world whose device is started and whose host has not begun its traffic:
// the driver owns the event pipe, as during bring-up.
class ControllerWorld : public ::testing::Test {
  protected:
    // May be called again within one test: each call builds a new world, so handlers, reply
    // overrides and driver state of the previous case are gone. The Read Version handler goes in
    // after Start(), so bring-up still runs with the model's own reply. The handler looks the
    // reply up when the command arrives, so one that a test sets after Boot() is the one sent.
    void Boot(sim::WorldOptions options = {})
    {
        world = std::make_unique<sim::World>(options);
        ASSERT_TRUE(world->LoadDriver());
        ASSERT_TRUE(world->AddDevice());
        ASSERT_TRUE(world->Start());
        // These tests script the Read Version reply of both modes themselves.
        Controller().SetHandler(sim::ControllerMode::Operational, 0xFC05,
                                [](sim::ControllerModel& c, uint16_t, sim::ByteSpan) {
                                    c.Emit(
                                        c.Config().VersionReply(sim::ControllerMode::Operational));
                                });
        // Taken last, after everything bring-up sent. It is an index into the command list of the
        // current world's controller, so it is only meaningful until the next Boot().
        baseline = Controller().CommandsReceived().size();
    }

    // Looked up on each call because Boot() replaces the world. A pointer or reference a test
    // keeps from here or from Controller() belongs to that one world and must be fetched again
    // after the next Boot().
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(world->Device()); }
    sim::ControllerModel& Controller() { return world->Controller(); }

    // Runs fn on a passive driver thread until the world is idle again.
    void OnDriverThread(std::function<void()> fn)
    {
        // Callers pass lambdas that capture their locals by reference, which relies on the thread
        // having finished once the world is idle. A failed ASSERT here returns only from this
        // helper; the calling test goes on, and a status it set to STATUS_PENDING beforehand shows
        // that the routine did not complete.
        kmhost::Sched().Spawn("ctl-test", PASSIVE_LEVEL, std::move(fn));
        ASSERT_TRUE(world->RunUntilIdle()) << ::testing::PrintToString(world->Failures());
    }

    // Runs one Read Version exchange on a driver thread and hands back its status. The buffer has
    // room for the longest HCI event, 2 header bytes plus 255 parameter bytes, or 257 in all. It
    // is static, so its contents carry over from one call to the next; length is set afresh each
    // time because it is passed by address.
    NTSTATUS ReadAndParse(BOOLEAN shortForm = FALSE)
    {
        NTSTATUS status = STATUS_PENDING;
        OnDriverThread([&] {
            static UCHAR buffer[260];
            ULONG64 length = sizeof(buffer);
            status = ReadAndParseVersion(Ctx(), buffer, &length, shortForm);
        });
        return status;
    }

    // Commands of this opcode since Boot() (bring-up sends its own before).
    size_t CommandsWithOpcode(uint16_t opcode)
    {
        // Rebuilds the opcode from the first two bytes, for example 0x05 | 0xFC << 8 = 0xFC05. The
        // size check keeps shorter entries from being indexed, and the parentheses are needed
        // because == binds tighter than |.
        const auto& all = Controller().CommandsReceived();
        size_t n = 0;
        for (size_t i = baseline; i < all.size(); ++i)
            if (all[i].size() >= 2 && (all[i][0] | all[i][1] << 8) == opcode)
                ++n;
        return n;
    }

    // Boot parameters with the device address (most significant byte last) at 11..16.
    void AnswerBootParams(std::array<uint8_t, 6> addressLsbFirst)
    {
        // Answers in bootloader mode only. The address is copied as given, least significant byte
        // first, while the driver's context holds it the other way round: {0xA6 ... 0xA1} here is
        // expected as A1 ... A6 in ControllerBdAddress.
        Controller().SetHandler(
            sim::ControllerMode::Bootloader, kBootParams,
            [addressLsbFirst](sim::ControllerModel& c, uint16_t op, sim::ByteSpan) {
                sim::Bytes params(22, 0);
                params[0] = 0x0C;
                params[1] = 0x02;
                std::copy(addressLsbFirst.begin(), addressLsbFirst.end(), params.begin() + 11);
                c.Complete(op, 0, params);
            });
    }

    void AnswerStatusWord(sim::ControllerMode mode, uint32_t word)
    {
        // The word under test comes first, followed by the fillers 0x11111111, 0x22222222 and
        // 0x33333333, 16 bytes in all. The fillers differ from one another, so a read at a wrong
        // offset gives a recognisably different value.
        Controller().SetHandler(mode, kFwStatusQuery,
                                [word](sim::ControllerModel& c, uint16_t op, sim::ByteSpan) {
                                    sim::Bytes params = U32(word);
                                    for (int i = 0; i < 3; ++i) {
                                        auto more = U32(0x11111111u * (i + 1));
                                        params.insert(params.end(), more.begin(), more.end());
                                    }
                                    c.Complete(op, 0, params);
                                });
    }

    std::unique_ptr<sim::World> world;
    size_t baseline = 0;
};

// Each catalogue variant is read twice in the same world, first as bootloader and then as
// operational firmware. The order matters: the status-query count runs on from Boot(), so an
// unchanged count after the second read shows that operational firmware caused no further query.
TEST_F(ControllerWorld, EachTlvVariantInBothModes)
{
    for (const auto& v : TlvVariants()) {
        SCOPED_TRACE(v.name);
        Boot();
        // The address is in wire order, 66 first, and is expected reversed in the context. The
        // operational reply is a copy that differs only in its image type, so changes seen after
        // the second read come from that field and the mode.
        TlvFields boot;
        boot.hwIdA = v.hwIdA;
        boot.hwIdB = v.hwIdB;
        boot.bdAddress = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
        TlvFields oper = boot;
        oper.imageType = 3;
        Controller().SetVersionReply(sim::ControllerMode::Bootloader, TlvReply(boot));
        Controller().SetVersionReply(sim::ControllerMode::Operational, TlvReply(oper));
        AnswerStatusWord(sim::ControllerMode::Bootloader, 0xFC000000);

        Controller().SetMode(sim::ControllerMode::Bootloader);
        ASSERT_EQ(ReadAndParse(), STATUS_SUCCESS);
        EXPECT_EQ(Ctx()->TlvVersion, 1);
        EXPECT_EQ(Ctx()->BootloaderActive, 1);
        EXPECT_EQ(Ctx()->ImageType, 1);
        const UCHAR address[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        EXPECT_EQ(0, std::memcmp(Ctx()->ControllerBdAddress, address, 6));
        EXPECT_EQ(ULONG(Ctx()->SavedHwIdA), v.hwIdA);
        // Asked only after the parse, because the answer depends on the hardware ids that the
        // parse stored in the context. It then decides both expectations: one status query and a
        // set flag for a listed id, neither for the others.
        bool list7 = IsHwIdInList7(Ctx());
        EXPECT_EQ(CommandsWithOpcode(kFwStatusQuery), list7 ? 1u : 0u)
            << "status query only for list 7";
        EXPECT_EQ(Ctx()->FirmwareStatusFlag, list7 ? 1 : 0);

        Controller().SetMode(sim::ControllerMode::Operational);
        ASSERT_EQ(ReadAndParse(), STATUS_SUCCESS);
        EXPECT_EQ(Ctx()->BootloaderActive, 0);
        EXPECT_EQ(Ctx()->ImageType, 3);
        // The recorded length is that of the whole event, its two header bytes included, not just
        // of the parameters.
        EXPECT_EQ(Ctx()->RawVersionLength, TlvReply(oper).size());
        EXPECT_EQ(CommandsWithOpcode(kFwStatusQuery), list7 ? 1u : 0u)
            << "no query for operational firmware";
        // Every variant also goes through removal and driver unload before the next Boot()
        // replaces the world.
        ASSERT_TRUE(world->Remove());
        ASSERT_TRUE(world->Unload());
    }
}

// A legacy version reply carries no address, so in bootloader mode the driver sends a second
// command, the boot parameters query, to get it. The second read in operational mode must leave
// that count at one and the stored address untouched.
TEST_F(ControllerWorld, LegacyBootloaderReadsTheBootParameters)
{
    Boot();
    Controller().SetVersionReply(sim::ControllerMode::Bootloader, LegacyReply(18, true));
    Controller().SetVersionReply(sim::ControllerMode::Operational, LegacyReply(18, false));
    AnswerBootParams({0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1});

    Controller().SetMode(sim::ControllerMode::Bootloader);
    ASSERT_EQ(ReadAndParse(), STATUS_SUCCESS);
    EXPECT_EQ(Ctx()->TlvVersion, 0);
    EXPECT_EQ(Ctx()->BootloaderActive, 1);
    EXPECT_EQ(Ctx()->ImageType, 1);
    const UCHAR address[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    EXPECT_EQ(0, std::memcmp(Ctx()->ControllerBdAddress, address, 6));
    EXPECT_EQ(CommandsWithOpcode(kBootParams), 1u);

    // Only the model's mode changes here; the device is not restarted. The context therefore keeps
    // what the bootloader read stored, which the address check at the end depends on.
    Controller().SetMode(sim::ControllerMode::Operational);
    ASSERT_EQ(ReadAndParse(), STATUS_SUCCESS);
    EXPECT_EQ(Ctx()->BootloaderActive, 0);
    EXPECT_EQ(Ctx()->ImageType, 3);
    EXPECT_EQ(CommandsWithOpcode(kBootParams), 1u)
        << "operational firmware needs no boot parameters";
    EXPECT_EQ(0, std::memcmp(Ctx()->ControllerBdAddress, address, 6)) << "kept from the bootloader";
}

// The version reply itself is valid here. Only the follow-up command completes with status 0x01,
// and that alone must fail the whole read.
TEST_F(ControllerWorld, LegacyBootloaderFailsWhenTheBootParametersFail)
{
    Boot();
    Controller().SetVersionReply(sim::ControllerMode::Bootloader, LegacyReply(18, true));
    Controller().SetMode(sim::ControllerMode::Bootloader);
    sim::ReplyOverride failed;
    failed.status = 0x01;
    Controller().ReplyWith(kBootParams, failed);
    EXPECT_EQ(ReadAndParse(), STATUS_UNSUCCESSFUL);
}

// The short form has no parameters: opcode plus a length byte of 0, three bytes. The long form has
// one parameter, so its length byte is 1 and the command is four bytes; the parameter's value is
// not checked. Starting at baseline leaves out the Read Version commands of bring-up.
TEST_F(ControllerWorld, ShortAndLongFormOnTheWire)
{
    Boot();
    ASSERT_EQ(ReadAndParse(TRUE), STATUS_SUCCESS);
    ASSERT_EQ(ReadAndParse(FALSE), STATUS_SUCCESS);
    std::vector<sim::Bytes> forms;
    const auto& all = Controller().CommandsReceived();
    for (const auto& c : std::vector<sim::Bytes>(all.begin() + baseline, all.end()))
        if (c.size() >= 2 && c[0] == 0x05 && c[1] == 0xFC)
            forms.push_back(c);
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0], (sim::Bytes{0x05, 0xFC, 0x00}));
    EXPECT_EQ(forms[1].size(), 4u);
    EXPECT_EQ(forms[1][2], 0x01);
}

// None of the three events may be taken for the reply: a Command Status for 0xFC05 itself, a
// Command Complete for 0x0C03, and an LE event. The real reply follows them, so the read succeeds
// and exactly these three wait in PendingEvents.
TEST_F(ControllerWorld, UnrelatedEventsAreKeptForTheStack)
{
    Boot();
    sim::ReplyOverride reply;
    reply.raw = Controller().Config().VersionReply(sim::ControllerMode::Operational);
    reply.before = {
        {0x0F, 0x04, 0x00, 0x01, 0x05, 0xFC},                            // Command Status
        {0x0E, 0x0D, 0x01, 0x03, 0x0C, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}, // 15 bytes, other opcode
        {0x3E, 0x03, 0x01, 0x02, 0x03},                                  // an LE event
    };
    Controller().ReplyWith(0xFC05, reply);
    ASSERT_EQ(ReadAndParse(), STATUS_SUCCESS);
    EXPECT_EQ(WdfCollectionGetCount(Ctx()->PendingEvents), 3u);
}

TEST_F(ControllerWorld, MalformedRepliesEndTheExchange)
{
    const Bytes full = TlvReply({});
    // Pads a good reply to the largest event HCI can carry: 2 header bytes plus 255 parameters
    // make 257, and byte 1, the parameter length, is set to match. The 40-byte case likewise gets
    // its length byte corrected by FixPlen, so its size is what is wrong, not a mismatch between
    // header and data.
    Bytes oversized = full;
    oversized.resize(257, 0);
    oversized[1] = 255;
    struct Case {
        const char* name;
        Bytes reply;
    } cases[] = {
        {"legacy, wrong platform byte", LegacyReply(18, false, 0x12, 0x36)},
        {"40 bytes", FixPlen(Bytes(full.begin(), full.begin() + 40))},
        {"257 bytes", oversized},
    };
    // A bad reply to the awaited command is treated differently from an unrelated event: it ends
    // the exchange with an error and is dropped. The stored length is compared with its value from
    // bring-up, not with zero, because bring-up has already recorded a reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Boot();
        sim::ReplyOverride reply;
        reply.raw = c.reply;
        Controller().ReplyWith(0xFC05, reply);
        const UCHAR lengthBefore = Ctx()->RawVersionLength; // bring-up's last reply
        EXPECT_EQ(ReadAndParse(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Ctx()->RawVersionLength, lengthBefore) << "nothing recorded";
        EXPECT_EQ(WdfCollectionGetCount(Ctx()->PendingEvents), 0u) << "nor kept for the stack";
    }
}

// Checks that incoming events do not restart the command timer. With one event a second, a wait
// that began anew after each would keep all ten; a single 4-second limit keeps about four. The
// range of 3 to 5 leaves room for the event that falls due together with the timer.
TEST_F(ControllerWorld, CommandTimerEndsTheWaitWhileOtherEventsKeepComing)
{
    Boot();
    // Instead of the reply: an unrelated event every second for ten seconds.
    Controller().SetHandler(sim::ControllerMode::Operational, 0xFC05,
                            [](sim::ControllerModel& c, uint16_t, sim::ByteSpan) {
                                // Times are in units of 100 ns, so i * 1000 * 10000 is i seconds.
                                // The model is captured by reference and must still exist when the
                                // last event fires, ten seconds on; i is captured by value because
                                // the loop has ended by then.
                                for (int i = 1; i <= 10; ++i) {
                                    kmhost::Sched().SpawnAt(
                                        kmhost::Sched().Now() + i * 1000 * 10000LL, "unrelated",
                                        DISPATCH_LEVEL, [&c, i] {
                                            c.Emit({0x3E, 0x02, 0x01, uint8_t(i)});
                                        });
                                }
                            });
    const int64_t start = kmhost::Sched().Now();
    EXPECT_EQ(ReadAndParse(), STATUS_UNSUCCESSFUL);
    const ULONG kept = WdfCollectionGetCount(Ctx()->PendingEvents);
    EXPECT_GE(kept, 3u) << "events read before the timer fired are kept for the stack";
    EXPECT_LE(kept, 5u) << "the wait ended with the 4-second timer";
    EXPECT_GE(kmhost::Sched().Now() - start, 4000 * 10000LL);
}

// ---------------------------------------------------------------------------
// Vendor senders
// ---------------------------------------------------------------------------

TEST_F(ControllerWorld, DsbrCommandStatusRules)
{
    struct Case {
        const char* name;
        sim::ReplyOverride reply;
        NTSTATUS expected;
    };
    // A status makes the model complete the command with that value, while raw replaces the whole
    // reply. The Command Status case has status 0 and the right opcode and still gives 0xC0060016,
    // because this sender accepts only a Command Complete as success. A two-byte event has no
    // status to check and counts as success.
    sim::ReplyOverride ok;
    ok.status = 0;
    sim::ReplyOverride failed;
    failed.status = 0x12;
    sim::ReplyOverride commandStatus;
    commandStatus.raw = {0x0F, 0x04, 0x00, 0x01, 0x0A, 0xFC};
    sim::ReplyOverride otherOpcode;
    otherOpcode.raw = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    sim::ReplyOverride shortEvent;
    shortEvent.raw = {0xFF, 0x00};
    sim::ReplyOverride droppedFirst = ok;
    droppedFirst.before = {{0x3E, 0x03, 0x01, 0x02, 0x03}};
    Case cases[] = {
        {"success", ok, STATUS_SUCCESS},
        {"non-zero status", failed, (NTSTATUS)0xC0060016},
        {"Command Status", commandStatus, (NTSTATUS)0xC0060016},
        {"Command Complete of another opcode", otherOpcode, STATUS_UNSUCCESSFUL},
        {"event of two bytes", shortEvent, STATUS_SUCCESS},
        {"other events dropped", droppedFirst, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Boot();
        // 0x51 is sent as two bytes, the low four bits first: 0x01, then 0x05.
        Ctx()->Dsbr.Value = 0x51;
        Controller().ReplyWith(0xFC0A, c.reply);
        NTSTATUS status = STATUS_PENDING;
        OnDriverThread([&] { status = SendVendorCmdFC0A(world->Device()); });
        EXPECT_EQ(status, c.expected);
        // Unlike the Read Version exchange, this sender discards the events it reads while
        // waiting, so even the case with a preceding LE event leaves the collection empty.
        EXPECT_EQ(WdfCollectionGetCount(Ctx()->PendingEvents), 0u) << "nothing kept";
        ASSERT_EQ(CommandsWithOpcode(0xFC0A), 1u);
        EXPECT_EQ(Controller().CommandsReceived().back(),
                  (sim::Bytes{0x0A, 0xFC, 0x02, 0x01, 0x05}));
    }
}

// The Command Status for 0xFC8B and the LE event must both be passed over until the Command
// Complete arrives. Its status of 0x01 does not change the result. The seven bytes are the opcode,
// the length byte and four parameter bytes.
TEST_F(ControllerWorld, DdcWriteWaitsPastCommandStatus)
{
    Boot();
    sim::ReplyOverride reply;
    reply.status = 0x01; // only traced
    reply.before = {{0x0F, 0x04, 0x00, 0x01, 0x8B, 0xFC}, {0x3E, 0x03, 0x01, 0x02, 0x03}};
    Controller().ReplyWith(0xFC8B, reply);
    NTSTATUS status = STATUS_PENDING;
    OnDriverThread([&] { status = DdcWriteFixedTemplate(world->Device(), TRUE); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(WdfCollectionGetCount(Ctx()->PendingEvents), 0u) << "dropped, not kept";
    EXPECT_EQ(Controller().CommandsReceived().back().size(), 7u);
}

// Every scripted reply is preceded by one LE event. Four opcodes are prepared but three calls are
// made, and the expected count of 3 means one event kept per call.
TEST_F(ControllerWorld, PolledSendersKeepOtherEventsForTheStack)
{
    Boot();
    for (uint16_t op : {0xFE25, 0xFE0B, 0xFCA4, 0xFCB3}) {
        sim::ReplyOverride reply;
        reply.status = 0;
        reply.before = {{0x3E, 0x03, 0x01, 0x02, 0x03}};
        Controller().ReplyWith(op, reply);
    }
    NTSTATUS fe25 = STATUS_PENDING, fe0b = STATUS_PENDING, fseq = STATUS_PENDING;
    OnDriverThread([&] {
        // With FALSE as its last argument this sender reads the reply from the event pipe itself.
        // With TRUE it waits on PowerSensor.Event instead, which the SAR test below covers.
        fe25 = SendVendorCmdFE25(world->Device(), TRUE, FALSE);
        fe0b = SendVendorCmdFE0B(world->Device(), 0x01);
        fseq = ReadFseqErrorInfo(world->Device());
    });
    EXPECT_EQ(fe25, STATUS_SUCCESS);
    EXPECT_EQ(fe0b, STATUS_SUCCESS);
    EXPECT_EQ(fseq, STATUS_SUCCESS);
    EXPECT_EQ(WdfCollectionGetCount(Ctx()->PendingEvents), 3u);
}

// Only status 0x0C, Command Disallowed, leads to another send, and three sends are the limit:
// 0x0C, 0x0C, 0x0C gives up after the third. A different error such as 0x12 or a missing answer
// ends it after the first send.
TEST_F(ControllerWorld, SarApplyEventWaitRetriesCommandDisallowed)
{
    struct Case {
        const char* name;
        std::vector<int> statuses; // matcher answers per send; -1: no answer
        size_t sends;
        NTSTATUS expected;
    } cases[] = {
        {"accepted at once", {0}, 1, STATUS_SUCCESS},
        {"disallowed once, then accepted", {0x0C, 0}, 2, STATUS_SUCCESS},
        {"disallowed three times", {0x0C, 0x0C, 0x0C}, 3, STATUS_UNSUCCESSFUL},
        {"another error", {0x12}, 1, STATUS_UNSUCCESSFUL},
        {"no reply within a second", {-1}, 1, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Boot();
        // Shared because the handler stays installed in the controller beyond this loop pass, and
        // because it removes an answer on each send. A send beyond the scripted ones finds the
        // list empty and gets no answer.
        auto answers = std::make_shared<std::vector<int>>(c.statuses);
        auto* ctx = Ctx();
        // As the power sensor's registration does.
        OnDriverThread(
            [&] { KeInitializeEvent(&ctx->PowerSensor.Event, NotificationEvent, FALSE); });
        // Plays the SAR matcher: takes the awaited opcode, stores the status, signals.
        Controller().SetHandler(sim::ControllerMode::Operational, 0xFE25,
                                [answers, ctx](sim::ControllerModel&, uint16_t op, sim::ByteSpan) {
                                    int status = answers->empty() ? -1 : answers->front();
                                    if (!answers->empty())
                                        answers->erase(answers->begin());
                                    // Answers only if the driver has already recorded the opcode
                                    // it is waiting for, so the sender must set PendingOpcode
                                    // before the command goes out. Otherwise the event is not
                                    // signalled and the wait runs into its time-out.
                                    if (status < 0 || ctx->PowerSensor.PendingOpcode != op)
                                        return;
                                    // Status and opcode are written before the event is set, since
                                    // the waiting sender may run as soon as it is signalled and
                                    // then reads the status.
                                    ctx->PowerSensor.Status = UCHAR(status);
                                    ctx->PowerSensor.PendingOpcode = 0;
                                    KeSetEvent(&ctx->PowerSensor.Event, IO_NO_INCREMENT, FALSE);
                                });
        NTSTATUS status = STATUS_PENDING;
        OnDriverThread([&] { status = SendVendorCmdFE25(world->Device(), TRUE, TRUE); });
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(CommandsWithOpcode(0xFE25), c.sends);
        // The final state is 2 whatever the outcome, so a failed or unanswered send does not leave
        // the state at an earlier step.
        EXPECT_EQ(ULONG(Ctx()->PowerSensor.SendState), 2u);
    }
}

// The sender may change the stored mode as well as the command. For radio 0x300, 0xFFFFFE01
// becomes 0xFFFFFE03 and the word's first byte 0x03; for 0x410 both keep bit 1 clear. The upper
// bits stay in the stored mode but are not sent: the other three bytes of the word are zero.
TEST_F(ControllerWorld, PpagWordAndModeUpdate)
{
    struct Case {
        const char* name;
        uint32_t radio;
        uint8_t wordByte;
        ULONG modeAfter;
    } cases[] = {
        {"radio 0x410: bit 1 stays clear", 0x410, 0x01, 0xFFFFFE01},
        {"radio 0x300: bit 1 set in the word and the mode", 0x300, 0x03, 0xFFFFFE03},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Boot();
        TlvFields oper;
        oper.imageType = 3;
        oper.hwIdA = HwWord(0x400);
        oper.hwIdB = HwWord(c.radio);
        Controller().SetVersionReply(sim::ControllerMode::Operational, TlvReply(oper));
        // The version must be parsed before the command is sent, because the choice about bit 1
        // depends on the radio id that the parse stored.
        ASSERT_EQ(ReadAndParse(), STATUS_SUCCESS);
        Ctx()->PpagMode = 0xFFFFFE01;
        NTSTATUS status = STATUS_PENDING;
        OnDriverThread([&] { status = SendVendorCmdFE0B(world->Device(), Ctx()->PpagMode); });
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(Controller().CommandsReceived().back(),
                  (sim::Bytes{0x0B, 0xFE, 0x04, c.wordByte, 0, 0, 0}));
        EXPECT_EQ(ULONG(Ctx()->PpagMode), c.modeAfter);
    }
}

TEST_F(ControllerWorld, VendorResetFollowsTheBootloaderImageType)
{
    struct Case {
        uint8_t imageType;
        bool sent;
        int status;
        NTSTATUS expected;
    } cases[] = {
        {1, true, 0, STATUS_SUCCESS},
        {2, true, 0, STATUS_SUCCESS},
        {1, true, 0x1F, STATUS_UNSUCCESSFUL},
        {3, false, 0, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.imageType));
        Boot();
        // Byte 42 of the stored bootloader reply is its image type. Writing it directly selects
        // the case without another version exchange: types 1 and 2 send the reset, type 3 fails
        // with nothing on the wire, so the scripted reply goes unused there.
        Ctx()->BootVersionTlv[42] = c.imageType;
        sim::ReplyOverride reply;
        reply.status = c.status;
        // A Command Status for the reset comes first and must not end the wait; the result follows
        // the status in the Command Complete after it.
        reply.before = {{0x0F, 0x04, 0x00, 0x01, 0x01, 0xFC}};
        Controller().ReplyWith(0xFC01, reply);
        NTSTATUS status = STATUS_PENDING;
        OnDriverThread([&] { status = SendVendorTemplateCmd11(world->Device()); });
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(CommandsWithOpcode(0xFC01), c.sent ? 1u : 0u);
    }
}

// ---------------------------------------------------------------------------
// Predicates that take the device
// ---------------------------------------------------------------------------

TEST_F(ControllerWorld, DevicePredicatesOverTheCatalogue)
{
    using DevicePredicate = std::function<BOOLEAN(WDFDEVICE)>;
    // The names are the keys used in the expectation table below. NoService joins two feature
    // codes with OR and appears in no row, so both codes must be refused for every variant and in
    // both modes.
    const std::vector<std::pair<std::string, DevicePredicate>> predicates = {
        {"IsHwIdPairInList11x2", IsHwIdPairInList11x2},
        {"IsHwIdPairInList4x6", IsHwIdPairInList4x6},
        {"IsHwIdPairInList13x5", IsHwIdPairInList13x5},
        {"IsSecondHwId410Or502", IsSecondHwId410Or502},
        {"IsTlvHwIdOrMode2", IsTlvHwIdOrMode2},
        {"Tile", [](WDFDEVICE d) { return IsFeatureSupported(d, 0xFFFE); }},
        {"CfaFid", [](WDFDEVICE d) { return IsFeatureSupported(d, 0xFFEE); }},
        {"CfaSmartFid", [](WDFDEVICE d) { return IsFeatureSupported(d, 0xFFEC); }},
        {"Standby", [](WDFDEVICE d) { return IsFeatureSupported(d, 0x0002); }},
        {"OemCfa", [](WDFDEVICE d) { return IsFeatureSupported(d, 0x0008); }},
        {"OemTools", [](WDFDEVICE d) { return IsFeatureSupported(d, 0x0020); }},
        {"Several", [](WDFDEVICE d) { return IsFeatureSupported(d, 0x0006); }},
        {"NoService",
         [](WDFDEVICE d) {
             return BOOLEAN(IsFeatureSupported(d, 0x0001) || IsFeatureSupported(d, 0x0003));
         }},
    };
    const std::set<std::string> cfa = {"CfaFid", "CfaSmartFid", "Standby"};
    // Takes the first set by value, so the shared cfa set is not changed by the rows built from
    // it.
    auto with = [](std::set<std::string> a, const std::set<std::string>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    // One row per catalogue variant, listing what holds once operational firmware has been read; a
    // name missing from a row is expected to be false. The lookup uses at(), which throws for a
    // variant without a row, so a new catalogue entry needs one here.
    const std::map<std::string, std::set<std::string>> expected = {
        {"FENWRIK_A0",
         with(cfa, {"IsHwIdPairInList4x6", "IsHwIdPairInList13x5", "IsSecondHwId410Or502",
                    "IsTlvHwIdOrMode2", "Tile", "OemCfa", "OemTools", "Several"})},
        {"FENWRIK_A0_KRD_C0",
         with(cfa, {"IsHwIdPairInList11x2", "IsHwIdPairInList4x6", "IsHwIdPairInList13x5",
                    "IsTlvHwIdOrMode2", "Tile", "OemCfa", "OemTools", "Several"})},
        {"FENWRIK_A0_PLX_A0", with(cfa, {"IsTlvHwIdOrMode2", "Tile", "OemCfa", "Several"})},
        {"TERNA_A0", cfa},
        {"TERNA_A3", with(cfa, {"IsHwIdPairInList4x6"})},
        {"ORVANE_900",
         with(cfa, {"IsHwIdPairInList13x5", "IsTlvHwIdOrMode2", "OemCfa", "OemTools", "Several"})},
        {"ORVANE_A20", with(cfa, {"IsHwIdPairInList11x2", "IsHwIdPairInList13x5",
                                  "IsTlvHwIdOrMode2", "Tile", "OemCfa", "OemTools", "Several"})},
        {"KESTA_300", {"IsSecondHwId410Or502"}},
        {"KESTA_400_410", with(cfa, {"IsSecondHwId410Or502"})},
        {"KESTA_800", with(cfa, {"IsHwIdPairInList13x5", "IsSecondHwId410Or502", "IsTlvHwIdOrMode2",
                                 "OemCfa", "OemTools", "Several"})},
        {"KESTA_530_502", with(cfa, {"IsSecondHwId410Or502"})},
    };
    // While the bootloader runs only the current-copy and bootloader-copy tests answer.
    const std::set<std::string> bootloaderAnswers = {"IsHwIdPairInList4x6", "IsHwIdPairInList13x5",
                                                     "IsTlvHwIdOrMode2"};

    Boot();
    for (const auto& v : TlvVariants()) {
        SCOPED_TRACE(v.name);
        const auto& holds = expected.at(v.name);
        // The replies are parsed directly, without wire traffic, and the operational one goes on
        // top of the bootloader one as in a real bring-up. The world is not rebuilt between
        // variants, so from the second variant on the bootloader pass also shows that the
        // operational data of the previous variant no longer answers.
        for (bool operational : {false, true}) {
            OnDriverThread([&] {
                TlvFields fields;
                fields.hwIdA = v.hwIdA;
                fields.hwIdB = v.hwIdB;
                Bytes boot = TlvReply(fields);
                ASSERT_TRUE(ParseReadVersionResponse(boot.data(), boot.size(), Ctx()));
                if (operational) {
                    fields.imageType = 3;
                    Bytes oper = TlvReply(fields);
                    ASSERT_TRUE(ParseReadVersionResponse(oper.data(), oper.size(), Ctx()));
                }
                for (const auto& [name, predicate] : predicates) {
                    // For TERNA_A3, IsHwIdPairInList4x6 is expected in both passes, but CfaFid
                    // only in the operational one, since it is not among the bootloader answers.
                    bool want = holds.count(name) == 1 &&
                                (operational || bootloaderAnswers.count(name) == 1);
                    EXPECT_EQ(predicate(world->Device()) != FALSE, want)
                        << name << (operational ? " operational" : " bootloader");
                }
            });
        }
    }
}

// The two stored copies are given different ids, 0xA00 in the bootloader copy and 0x400 in the
// operational one, so the result tells which was read. Parsing the operational reply must leave
// the bootloader copy in place.
TEST_F(ControllerWorld, TlvHwIdOrMode2ReadsABootloaderCopyOfType2)
{
    Boot();
    OnDriverThread([&] {
        TlvFields mode2;
        mode2.imageType = 2;
        mode2.hwIdA = HwWord(0xA00);
        Bytes boot = TlvReply(mode2);
        ASSERT_TRUE(ParseReadVersionResponse(boot.data(), boot.size(), Ctx()));
        TlvFields oper;
        oper.imageType = 3;
        oper.hwIdA = HwWord(0x400);
        Bytes r = TlvReply(oper);
        ASSERT_TRUE(ParseReadVersionResponse(r.data(), r.size(), Ctx()));
        EXPECT_TRUE(IsTlvHwIdOrMode2(world->Device())) << "0xA00 from the type-2 copy";
        // Changes only the image type of the bootloader copy; its id is still 0xA00. The answer
        // turning false therefore shows that type 2 is what makes that copy count.
        Ctx()->BootVersionTlv[42] = 1;
        EXPECT_FALSE(IsTlvHwIdOrMode2(world->Device())) << "0x400 from the operational copy";
    });
}

} // namespace
