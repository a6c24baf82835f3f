// WEV record recognition and the vendor-event dispatch on a bare device context: the length
// rules, with each event in an exact-size heap buffer so that a read past it is a sanitizer
// finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <ntddk.h>

#include "FilterExtension.h"
#include "Recovery.h"
#include "TrafficInspection.h"
#include "VendorEvents.h"

namespace {

using Bytes = std::vector<UCHAR>;

std::unique_ptr<UCHAR[]> Exact(const Bytes& b)
{
    auto p = std::make_unique<UCHAR[]>(b.size() == 0 ? 1 : b.size());
    std::copy(b.begin(), b.end(), p.get());
    return p;
}

std::unique_ptr<tFILTER_EXTENSION> NewContext()
{
    auto ctx = std::make_unique<tFILTER_EXTENSION>();
    KeInitializeEvent(&ctx->DownloadWait.Event, NotificationEvent, FALSE);
    return ctx;
}

TEST(WevRecord, RecognisedByItsMarker)
{
    struct Case {
        Bytes payload;
        int wev;
        int chain;
    } cases[] = {
        {{0x87, 0x80, 0x03, 0x01, 0x01, 0x03}, 1, 1},
        {{0x87, 0x80, 0x04, 0x00, 0x00}, 1, 1},             // one empty element
        {{0x87, 0x80, 0x05, 0x01, 0x01, 0x03}, 0, 1},       // not a WEV marker
        {{0x87, 0x80, 0x03, 0x01, 0x02, 0x03}, 1, 0},       // last element one byte short
        {{0x87, 0x80, 0x03, 0x01, 0x01, 0x03, 0x07}, 1, 0}, // a tag without its length
        {{0x87, 0x80, 0x03, 0x01}, 1, 0},                   // below 5 bytes
        {{0x87, 0x80}, 0, 0},
        {{0x87, 0x80, 0x03, 0x01, 0x00, 0x02, 0x02, 0xAA, 0xBB}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        auto in = Exact(c.payload);
        EXPECT_EQ(IsWevRecord(in.get(), UCHAR(c.payload.size())), c.wev);
        EXPECT_EQ(IsValidWevTlvChain(in.get(), UCHAR(c.payload.size())), c.chain);
    }
    EXPECT_EQ(IsWevRecord(nullptr, 6), 0);
    EXPECT_EQ(IsValidWevTlvChain(nullptr, 6), 0);
}

// A non-fatal record: 87 80 03, an element 01 08 06 .. (type 6), and at byte 11 the
// element 03 0F carrying the flags at 15..18 and a second word at 19..22.
Bytes NonFatal(ULONG flags)
{
    Bytes p = {0x87, 0x80, 0x03, 0x01, 0x06, 0x06, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x03, 0x0F, 0x00, 0x00};
    for (int i = 0; i < 4; i++)
        p.push_back(UCHAR(flags >> (8 * i)));
    p.insert(p.end(), {0x11, 0x22, 0x33, 0x44});
    return p;
}

TEST(ParseNonFatalCounters, CountsEachFlagBitOfItsName)
{
    auto ctx = NewContext();
    Bytes p = NonFatal(0x04 | 0x10000);
    auto in = Exact(p);
    EXPECT_EQ(ParseNonFatalCounters(ctx.get(), in.get(), UCHAR(p.size())), 1);
    const ULONG* c = ctx->TelemetryCounters;
    EXPECT_EQ(c[TELEMETRY_NON_FATAL_04], 1u);
    EXPECT_EQ(c[TELEMETRY_NON_FATAL_10000], 1u);
    EXPECT_EQ(c[TELEMETRY_NON_FATAL_10] + c[TELEMETRY_NON_FATAL_40] + c[TELEMETRY_NON_FATAL_1000] +
                  c[TELEMETRY_NON_FATAL_4000],
              0u);

    Bytes all = NonFatal(0x04 | 0x10 | 0x40 | 0x1000 | 0x4000 | 0x10000);
    auto allIn = Exact(all);
    EXPECT_EQ(ParseNonFatalCounters(ctx.get(), allIn.get(), UCHAR(all.size())), 1);
    for (int slot = TELEMETRY_NON_FATAL_04; slot <= TELEMETRY_NON_FATAL_4000; slot++)
        EXPECT_GE(c[slot], 1u) << slot;

    // Too short, or the wrong element at byte 11: nothing counted.
    Bytes wrong = NonFatal(0x04);
    wrong[12] = 0x0E;
    auto wrongIn = Exact(wrong);
    EXPECT_EQ(ParseNonFatalCounters(ctx.get(), wrongIn.get(), UCHAR(wrong.size())), 0);
    auto shortIn = Exact(Bytes(p.begin(), p.end() - 1));
    EXPECT_EQ(ParseNonFatalCounters(ctx.get(), shortIn.get(), UCHAR(p.size() - 1)), 0);
    EXPECT_EQ(ParseNonFatalCounters(nullptr, in.get(), UCHAR(p.size())), 0);
    EXPECT_EQ(c[TELEMETRY_NON_FATAL_04], 2u);
}

// The dispatch on both paths with events too short for what their handlers read: nothing is
// read past the event.
TEST(HandleVendorEvent, ShortEventsAreReadOnlyWithinTheirLength)
{
    const Bytes events[] = {
        {0xFF, 0x05, 0x87, 0x80, 0x04, 0x00, 0x00}, // a chain of one empty element: no type
        {0xFF, 0x04, 0x87, 0x80, 0x03, 0x00},       // a chain cut short
        {0xFF, 0x01, 0x01},                         // legacy fatal exception without params
        {0xFF, 0x04, 0x01, 0x11, 0x22, 0x33},       // fatal exception, 3 params
        {0xFF, 0x04, 0x29, 0x01, 0x02, 0x03},       // system exception, 3 params
        {0xFF, 0x05, 0x02, 0x01, 0x02, 0x03, 0x04}, // sub-event 0x02, 4 params
        {0xFF, 0x04, 0x08, 0x01, 0x02, 0x03},       // sub-event 0x08, 3 params
        {0xFF, 0x02, 0x96, 0x00},                   // load request, feature inactive
        {0xFF, 0x01},                               // a header only
    };
    for (UCHAR legacy : {0, 1}) {
        auto ctx = NewContext();
        ctx->DbgInterfaceActive = legacy;
        for (const Bytes& e : events) {
            SCOPED_TRACE(testing::Message()
                         << "legacy " << int(legacy) << " " << testing::PrintToString(e));
            auto in = Exact(e);
            HandleVendorEvent(ctx.get(), in.get(), USHORT(e.size()));
            EXPECT_TRUE(std::equal(e.begin(), e.end(), in.get())); // never changed
        }
        for (ULONG c : ctx->TelemetryCounters)
            EXPECT_EQ(c, 0u);
    }
}

TEST(HandleVendorEvent, LengthRuleIsCheckedBeforeAnything)
{
    auto ctx = NewContext();
    ctx->DbgInterfaceActive = 0; // telemetry path
    // A connection record whose byte 1 does not match the length: ignored.
    Bytes e = {0xFF, 0x07, 0x87, 0x80, 0x03, 0x01, 0x01, 0x03};
    auto in = Exact(e);
    HandleVendorEvent(ctx.get(), in.get(), USHORT(e.size()));
    EXPECT_EQ(ctx->TelemetryCounters[TELEMETRY_CONNECTION_EVENTS], 0u);
    e[1] = 0x06;
    auto good = Exact(e);
    HandleVendorEvent(ctx.get(), good.get(), USHORT(e.size()));
    EXPECT_EQ(ctx->TelemetryCounters[TELEMETRY_CONNECTION_EVENTS], 1u);
    // On the legacy path the same record is ignored.
    ctx->DbgInterfaceActive = 1;
    HandleVendorEvent(ctx.get(), good.get(), USHORT(e.size()));
    EXPECT_EQ(ctx->TelemetryCounters[TELEMETRY_CONNECTION_EVENTS], 1u);
    // A controller with the fixed event mask keeps the telemetry path.
    ctx->FixedEventMask = 1;
    HandleVendorEvent(ctx.get(), good.get(), USHORT(e.size()));
    EXPECT_EQ(ctx->TelemetryCounters[TELEMETRY_CONNECTION_EVENTS], 2u);
}

TEST(TraceHexLine, FormatsWithinItsBuffer)
{
    Bytes longest(0xFFFF, 0x5A);
    auto in = Exact(longest);
    TraceHexLine(in.get(), USHORT(longest.size()));
    Bytes one = {0x01};
    auto oneIn = Exact(one);
    TraceHexLine(oneIn.get(), 1);
    TraceHexLine(nullptr, 4);
}

} // namespace

namespace {

// In Test Mode, or with recovery disabled, a Hardware Error only records its code: no product
// reset is asked for (this bare context has no reset lock to take) and the event is unchanged.
TEST(HandleHardwareErrorEvent, WithoutRecoveryOnlyTheCodeIsKept)
{
    for (int testMode : {1, 0}) {
        auto ctx = NewContext();
        ctx->TestMode = ULONG(testMode);
        ctx->RecoveryDisabled = testMode ? 0 : 1;
        Bytes e = {0x10, 0x01, 0x13};
        auto in = Exact(e);
        HandleHardwareErrorEvent(ctx.get(), in.get(), USHORT(e.size()));
        EXPECT_EQ(ctx->LastHardwareErrorCode, 0x13);
        EXPECT_EQ(ctx->RecoveryReason, 0u);
        EXPECT_TRUE(std::equal(e.begin(), e.end(), in.get()));
        // Too short to carry a code: nothing read, nothing kept.
        Bytes s = {0x10, 0x01};
        auto shortIn = Exact(s);
        ctx->LastHardwareErrorCode = 0;
        HandleHardwareErrorEvent(ctx.get(), shortIn.get(), USHORT(s.size()));
        EXPECT_EQ(ctx->LastHardwareErrorCode, 0);
    }
}

} // namespace
