// Command Complete matchers on a bare device context: which reply each wait block takes, what it
// records, and that the stack is left with only the command credit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <ntddk.h>

#include "CommandCompleteMatch.h"
#include "FilterExtension.h"

namespace {

using Bytes = std::vector<UCHAR>;

// A zeroed context with the wait blocks' events initialised, as device add leaves them.
std::unique_ptr<tFILTER_EXTENSION> NewContext()
{
    auto ctx = std::make_unique<tFILTER_EXTENSION>();
    // A notification event stays signalled until it is cleared, so a test can read its state after
    // the matcher returns. All of them start unsignalled.
    KeInitializeEvent(&ctx->TileWait.Event, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->CfaWait.Event, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->DownloadWait.Event, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->DockWait.Event, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->PowerSensor.Event, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->ReadVersionWait.Event, NotificationEvent, FALSE);
    return ctx;
}

// Builds the event code, a length, one command credit, the opcode low byte first, and the status
// in byte 5; parameters follow from byte 6. The length counts credit, opcode and status as 4, so
// three parameters make it 7 and the event 9 bytes long.
Bytes CommandComplete(USHORT opcode, UCHAR status, Bytes params = {})
{
    Bytes e = {0x0E, UCHAR(4 + params.size()), 0x01, UCHAR(opcode), UCHAR(opcode >> 8), status};
    for (UCHAR b : params) {
        e.push_back(b);
    }
    return e;
}

// Gives 0 for an event too short to hold an opcode, the same value a neutralised event has. Five
// bytes are enough here, although such an event has no status byte yet.
USHORT OpcodeOf(const Bytes& e)
{
    return e.size() >= 5 ? USHORT(e[3] | (e[4] << 8)) : 0;
}

// One waiting instance, reduced to what the table needs: open its gate, await an opcode, run
// its matcher, and read back what it recorded.
struct Instance {
    const char* name;
    void (*wait)(tFILTER_EXTENSION*, bool gateOpen, USHORT expected);
    bool (*match)(tFILTER_EXTENSION*, Bytes&); // returns the matcher's own result where it has one
    PRKEVENT (*event)(tFILTER_EXTENSION*);
    UCHAR (*status)(tFILTER_EXTENSION*);
};

// The gate is SendState, with 1 for open and 2 for closed. The length is passed by pointer to a
// local copy, so the table does not look at what the matcher leaves in it.
const Instance kSar = {
    "SAR",
    [](tFILTER_EXTENSION* c, bool open, USHORT op) {
        c->PowerSensor.SendState = open ? 1 : 2;
        c->PowerSensor.PendingOpcode = op;
    },
    [](tFILTER_EXTENSION* c, Bytes& e) {
        USHORT n = USHORT(e.size());
        return MatchSensorSarCommandComplete(c, e.data(), &n) != FALSE;
    },
    [](tFILTER_EXTENSION* c) { return (PRKEVENT)&c->PowerSensor.Event; },
    [](tFILTER_EXTENSION* c) { return c->PowerSensor.Status; },
};
// The gate is TileStatus, closed at 0. The matcher reports no result, so the lambda returns a
// fixed false that the common test ignores.
const Instance kTile = {
    "Tile",
    [](tFILTER_EXTENSION* c, bool open, USHORT op) {
        c->TileStatus = open ? 1 : 0;
        c->TileWait.ExpectedOpcode = op;
    },
    [](tFILTER_EXTENSION* c, Bytes& e) {
        USHORT n = USHORT(e.size());
        MatchTileCommandComplete(c, e.data(), &n);
        return false;
    },
    [](tFILTER_EXTENSION* c) { return (PRKEVENT)&c->TileWait.Event; },
    [](tFILTER_EXTENSION* c) { return c->TileWait.Status; },
};
// Closed is State 2 here, as with SAR and unlike Tile and the dock, where it is 0.
const Instance kCfa = {
    "CFA",
    [](tFILTER_EXTENSION* c, bool open, USHORT op) {
        c->CfaWait.State = open ? 1 : 2;
        c->CfaWait.ExpectedOpcode = op;
    },
    [](tFILTER_EXTENSION* c, Bytes& e) {
        USHORT n = USHORT(e.size());
        MatchCfaCommandComplete(c, e.data(), &n);
        return false;
    },
    [](tFILTER_EXTENSION* c) { return (PRKEVENT)&c->CfaWait.Event; },
    [](tFILTER_EXTENSION* c) { return c->CfaWait.Status; },
};
// This matcher takes the length by value, so no local copy is needed.
const Instance kDock = {
    "dock",
    [](tFILTER_EXTENSION* c, bool open, USHORT op) {
        c->DockFlagD49 = open ? 1 : 0;
        c->DockWait.ExpectedOpcode = op;
    },
    [](tFILTER_EXTENSION* c, Bytes& e) {
        MatchDockCommandComplete(c, e.data(), USHORT(e.size()));
        return false;
    },
    [](tFILTER_EXTENSION* c) { return (PRKEVENT)&c->DockWait.Event; },
    [](tFILTER_EXTENSION* c) { return c->DockWait.Status; },
};

struct CommonCase {
    const char* name;
    bool gateOpen;
    USHORT expected;
    Bytes event;
    bool taken; // signalled and neutralised
};

// The steps every waiting instance shares, for each instance.
TEST(Matchers, CommonStepsPerInstance)
{
    // An error status does not stop a match: 0x0C is taken and handed to the waiter. In the
    // credit-only row the awaited and the received opcode are both 0, so comparing them alone
    // would match; zero has to mean that nothing is awaited. The five-byte row holds the right
    // opcode in bytes 3 and 4 but ends before the status in byte 5, so it must be passed on.
    const CommonCase cases[] = {
        {"awaited reply", true, 0xFC8B, CommandComplete(0xFC8B, 0x00), true},
        {"awaited reply with Command Disallowed", true, 0xFC8B, CommandComplete(0xFC8B, 0x0C),
         true},
        {"other opcode", true, 0xFC8B, CommandComplete(0x0C03, 0x00), false},
        {"gate closed after the sender gave up", false, 0xFC8B, CommandComplete(0xFC8B, 0x00),
         false},
        {"nothing awaited, credit-only reply", true, 0x0000, CommandComplete(0x0000, 0x00), false},
        {"five bytes received", true, 0xFC8B, Bytes{0x0E, 0x04, 0x01, 0x8B, 0xFC}, false},
    };
    for (const Instance* inst : {&kSar, &kTile, &kCfa, &kDock}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(inst->name) + ": " + c.name);
            // Each pairing of matcher and row gets its own context, so no signalled event or
            // recorded status carries over.
            auto ctx = NewContext();
            inst->wait(ctx.get(), c.gateOpen, c.expected);
            Bytes event = c.event;
            // Has to be read before the matcher runs, because the matcher rewrites the event in
            // place.
            USHORT before = OpcodeOf(event);

            bool result = inst->match(ctx.get(), event);

            EXPECT_EQ(KeReadStateEvent(inst->event(ctx.get())) != 0, c.taken);
            if (c.taken) {
                EXPECT_EQ(OpcodeOf(event), 0x0000) << "the stack sees only the credit";
                // The row with status 0x0C gives this check its force: in the other taken row the
                // status is 0, which an untouched wait block would show as well.
                EXPECT_EQ(inst->status(ctx.get()), event[5]);
            } else {
                EXPECT_EQ(OpcodeOf(event), before) << "the event reaches the stack unchanged";
                EXPECT_EQ(inst->status(ctx.get()), 0);
            }
            // The other three lambdas return a constant, so their result says nothing.
            if (inst == &kSar) {
                EXPECT_EQ(result, c.taken) << "SAR reports whether it signalled";
            }
        }
    }
}

TEST(Matchers, SarClearsBothOpcodesWhenItSignals)
{
    auto ctx = NewContext();
    kSar.wait(ctx.get(), true, 0xFE25);
    Bytes event = CommandComplete(0xFE25, 0x00);
    ASSERT_TRUE(kSar.match(ctx.get(), event));
    // Clearing the awaited opcode ends the wait at the first reply; without it a repeated reply
    // would be swallowed as well.
    EXPECT_EQ(ctx->PowerSensor.PendingOpcode, 0);
    EXPECT_EQ(ctx->PowerSensor.ReceivedOpcode, 0);

    // A second reply for the same opcode now belongs to nobody.
    Bytes late = CommandComplete(0xFE25, 0x00);
    // The notification event is still signalled from the first reply, so it is reset before the
    // second one is offered.
    KeClearEvent(&ctx->PowerSensor.Event);
    // The awaited opcode is now 0 and no longer equals 0xFE25, so the late reply goes on to the
    // stack with its opcode intact.
    EXPECT_FALSE(kSar.match(ctx.get(), late));
    EXPECT_EQ(OpcodeOf(late), 0xFE25);
}

TEST(Matchers, TileCapturesRearmValueOnlyFromReceivedBytes)
{
    struct Case {
        const char* name;
        Bytes event;
        USHORT value;
    };
    // The parameters start at byte 6, so {0xAA, 0x34, 0x12} puts 0x34 in byte 7 and 0x12 in byte
    // 8, read low byte first as 0x1234. The second row ends after byte 7, and the stored value
    // must then stay whole: half an update would give 0xBE34. The third row has all its bytes, but
    // its failure status makes them void.
    const Case cases[] = {
        {"success, value in bytes 7..8", CommandComplete(0xFCB1, 0x00, {0xAA, 0x34, 0x12}), 0x1234},
        {"value bytes not received", CommandComplete(0xFCB1, 0x00, {0xAA, 0x34}), 0xBEEF},
        {"failure status", CommandComplete(0xFCB1, 0x01, {0xAA, 0x34, 0x12}), 0xBEEF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = NewContext();
        // Seeds 0xBEEF, low byte first, so an untouched value can be told from a captured one and
        // from zero.
        ctx->TileConfig.TilePayload[16] = 0xEF;
        ctx->TileConfig.TilePayload[17] = 0xBE;
        kTile.wait(ctx.get(), true, 0xFCB1);
        Bytes event = c.event;
        kTile.match(ctx.get(), event);
        EXPECT_EQ(ctx->TileConfig.TilePayload[16] | ctx->TileConfig.TilePayload[17] << 8, c.value);
        // Capturing the value and waking the waiter are separate steps: a short or failed reply
        // still ends the wait, and the waiter learns the outcome from the status.
        EXPECT_NE(KeReadStateEvent(&ctx->TileWait.Event), 0) << "taken in every case";
        EXPECT_EQ(OpcodeOf(event), 0);
    }
}

TEST(Matchers, CfaCapturesMonitorHandle)
{
    struct Case {
        const char* name;
        Bytes event;
        UCHAR handle;
    };
    // Byte 6 repeats the sub-command and byte 7 carries the handle. The handle is stored only when
    // the sub-command is 0x03 and byte 7 was received; {0x03} alone makes seven bytes and stops
    // just short of it.
    const Case cases[] = {
        {"LE monitor reply", CommandComplete(0xFC1E, 0x00, {0x03, 0x07}), 0x07},
        {"seven bytes: no handle", CommandComplete(0xFC1E, 0x00, {0x03}), 0x55},
        {"other MSFT sub-command", CommandComplete(0xFC1E, 0x00, {0x04, 0x07}), 0x55},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = NewContext();
        // A non-zero start value shows that a reply without a usable handle leaves the old one in
        // place and does not clear it.
        ctx->CfaMonitorHandle = 0x55;
        kCfa.wait(ctx.get(), true, 0xFC1E);
        Bytes event = c.event;
        kCfa.match(ctx.get(), event);
        EXPECT_EQ(ctx->CfaMonitorHandle, c.handle);
        EXPECT_NE(KeReadStateEvent(&ctx->CfaWait.Event), 0) << "taken and neutralised anyway";
        EXPECT_EQ(OpcodeOf(event), 0);
    }
}

// Unlike the matchers above, this one only wakes the waiter and notes the opcode. The event must
// keep its opcode, because the stack is waiting for the same reply.
TEST(Matchers, ReadVersionWakeLeavesTheReplyToTheStack)
{
    auto ctx = NewContext();
    ctx->ReadVersionWait.Pending = 1;
    Bytes event = CommandComplete(0xFC05, 0x00, Bytes(10, 0x11));
    MatchReadVersionWakeComplete(ctx.get(), event.data(), USHORT(event.size()));
    EXPECT_NE(KeReadStateEvent(&ctx->ReadVersionWait.Event), 0);
    EXPECT_EQ(ctx->ReadVersionWait.ReceivedOpcode, 0xFC05);
    EXPECT_EQ(OpcodeOf(event), 0xFC05) << "the stack asked for this reply";

    auto other = NewContext();
    // Holds opcode 0xFC05 but ends before the status byte, so it must not wake anyone.
    Bytes shortEvent = {0x0E, 0x04, 0x01, 0x05, 0xFC};
    MatchReadVersionWakeComplete(other.get(), shortEvent.data(), USHORT(shortEvent.size()));
    EXPECT_EQ(KeReadStateEvent(&other->ReadVersionWait.Event), 0);
}

// A match needs DownloadState 4 and an awaited opcode other than 0. In filter mode the matcher
// takes the reply and leaves the signal for later; in test mode it signals at once.
TEST(Matchers, ImageLoadDdcWriteLeavesTheSignalToTheCompletion)
{
    struct Case {
        const char* name;
        ULONG testMode;
        ULONG downloadState;
        USHORT expected;
        bool taken;
        bool signalledNow;
    };
    const Case cases[] = {
        {"filter mode: taken, signalled later", 0, 4, 0xFC8B, true, false},
        {"test mode: signalled at once", 1, 4, 0xFC8B, true, true},
        {"not in the DDC pre-write", 0, 2, 0xFC8B, false, false},
        {"nothing awaited", 0, 4, 0x0000, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = NewContext();
        ctx->TestMode = c.testMode;
        ctx->DownloadState = c.downloadState;
        ctx->DownloadWait.ExpectedOpcode = c.expected;
        // A non-zero status tells a recorded result from the zeroed field: DownloadStatus becomes
        // 0x12 only when the reply was taken.
        Bytes event = CommandComplete(0xFC8B, 0x12);
        MatchImageLoadDdcComplete(ctx.get(), event.data(), USHORT(event.size()));
        EXPECT_EQ(OpcodeOf(event) == 0, c.taken);
        EXPECT_EQ(ctx->DownloadStatus, c.taken ? 0x12u : 0u);
        EXPECT_EQ(KeReadStateEvent(&ctx->DownloadWait.Event) != 0, c.signalledNow);
        // With the signal still outstanding, the received opcode is the trace the matcher leaves
        // for the later step, so it must not be cleared here as SAR does on its own signal.
        if (c.taken && !c.signalledNow) {
            EXPECT_EQ(ctx->DownloadWait.ReceivedOpcode, 0xFC8B) << "for the completion routine";
        }
    }
}

TEST(Matchers, MirrorNeedsEventAndLength)
{
    // Without a debug interface nothing is delivered; a missing event or length changes nothing.
    auto ctx = NewContext();
    Bytes event = CommandComplete(0xFC8B, 0x00);
    // The three calls each spoil one input: a length of 0, no event despite a stated length of 6,
    // and no context. The null cases must return before following the pointer, so getting past
    // them is itself part of the check.
    MirrorEventToDebugInterface(ctx.get(), event.data(), 0);
    MirrorEventToDebugInterface(ctx.get(), nullptr, 6);
    MirrorEventToDebugInterface(nullptr, event.data(), USHORT(event.size()));
    EXPECT_EQ(OpcodeOf(event), 0xFC8B);
}

} // namespace
