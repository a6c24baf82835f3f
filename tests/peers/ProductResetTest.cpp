// The product-reset capability interface and the device's reactions, driven the way the peer
// driver drives them: through the interface its query returned, with everything it hands over
// treated as outside input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "sim/PeerDriver.h"
#include "sim/World.h"
#include "support/WorldFixture.h"

#include <kmhost/Pnp.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "EventReport.h"
#include "FilterExtension.h"
#include "ProductReset.h"
#include "Recovery.h"

namespace {

using Cap = PRODUCT_RESET_CAPABILITY;

// The fixture plays both sides of the interface. SetUp starts a device and queries its interface
// into `iface`; Command, Exchange and Control then call in through `iface.CommandEntry`, while
// PeerCallback receives what the device sends back and records it in `requests` and `lastRequest`.
// A working link takes three steps in this order: query, exchange to agree a value, then a
// COMPLETED control carrying that same value. SetUp stops after the first, so a test that needs an
// active link must do the other two itself.
class ProductReset : public avqtest::WorldTest {
  protected:
    // A started filter device with the interface registered and the peer's record in hand
    // (queried through the stack, as the peer does), nothing exchanged yet.
    void SetUp() override
    {
        sim::WorldOptions o;
        o.registryText =
            avqtest::RegText(avqtest::DeviceKeyLine() + "\"WevSupport\"=dword:00000001\n");
        sim::World& w = MakeWorld(o);
        // Enabled before the driver loads, at level 5 with all 64 keyword bits set, so the
        // EtwCount checks do not depend on an event's level or keyword.
        kmhost::EnableProvider(BtFdEventsProviderGuid, 5, ~0ull);
        ASSERT_TRUE(w.LoadDriver() && w.AddDevice() && w.Start());
        ASSERT_EQ(Ctx()->ProductResetCapabilityRegistered, 1);
        ASSERT_EQ(Query(MakeRecord()), STATUS_SUCCESS);
    }

    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(W().Device()); }

    // Runs `fn` on a simulated thread at PASSIVE_LEVEL and drains the scheduler before returning.
    // Callers can therefore capture locals by reference, and work items queued by the call have
    // run by the time the test looks. The ASSERT leaves just this helper, not the test, which is
    // why most callers preset their result to a value the call should not return.
    void OnDriverThread(std::function<void()> fn)
    {
        kmhost::Sched().Spawn("peer-test", PASSIVE_LEVEL, std::move(fn));
        ASSERT_TRUE(W().RunUntilIdle());
    }

    // `context` is the `this` pointer that MakeRecord stored as PeerContext. `command` points at
    // the first field of a longer request header, so the whole header is copied out by size; the
    // request's storage belongs to the caller and is not kept.
    static ULONG PeerCallback(PVOID context, PULONG command, ULONG, PVOID, ULONG, PVOID)
    {
        auto* self = static_cast<ProductReset*>(context);
        self->requests++;
        std::memcpy(&self->lastRequest, command, sizeof(self->lastRequest));
        return self->requestAnswer;
    }

    // Builds a record that the query accepts. It is zeroed first, so the fields the device has to
    // fill in start out null, and tests spoil one field at a time from here.
    PRODUCT_RESET_INTERFACE MakeRecord()
    {
        PRODUCT_RESET_INTERFACE r{};
        r.Size = sizeof(r);
        r.Version = PRODUCT_RESET_INTERFACE_VERSION;
        r.PeerCallback = &ProductReset::PeerCallback;
        r.PeerContext = this;
        return r;
    }

    // An interface-query IRP to the top of the device's stack.
    NTSTATUS Query(PRODUCT_RESET_INTERFACE record)
    {
        NTSTATUS status = STATUS_PENDING;
        OnDriverThread([&] {
            status = sim::QueryProductResetInterface(W().Node()->Top(), &record);
        });
        // The query works on this function's own copy of the record. `iface` is replaced on
        // success alone, so after a refused query it still holds the interface from the last good
        // one.
        if (NT_SUCCESS(status))
            iface = record;
        return status;
    }

    // A null `context` stands for the device's own context; passing another one tests how the
    // device treats a foreign value. The entry point takes the command by pointer, hence the local
    // copy `t`. The preset 0xFFFF shows up in the caller's check if the call did not run.
    ULONG Command(ULONG type, ULONG inLength, PVOID in, ULONG outLength = 0, PVOID out = nullptr,
                  PVOID context = nullptr)
    {
        ULONG result = 0xFFFF;
        OnDriverThread([&] {
            ULONG t = type;
            result = iface.CommandEntry(context ? context : iface.Context, &t, inLength, in,
                                        outLength, out);
        });
        return result;
    }

    // One exchange; the answers come back in `answers`.
    ULONG Exchange(std::vector<Cap> offer, std::vector<Cap>* answers = nullptr, size_t room = 0)
    {
        // By default there is room for one answer more than was offered, so a full set of answers
        // fits. The declared length counts one byte for the count and five per entry, although the
        // list holds a pointer to its entries: two offers give an input length of 11 and, with
        // three output entries, an output length of 16.
        std::vector<Cap> out(room ? room : offer.size() + 1);
        PRODUCT_RESET_CAPABILITY_LIST inList{UCHAR(offer.size()), offer.data()};
        PRODUCT_RESET_CAPABILITY_LIST outList{0, out.data()};
        ULONG r = Command(PRODUCT_RESET_CMD_EXCHANGE, PRODUCT_RESET_LIST_LENGTH(offer.size()),
                          &inList, PRODUCT_RESET_LIST_LENGTH(room ? room : out.size()), &outList);
        if (answers)
            answers->assign(out.begin(), out.begin() + outList.Count);
        return r;
    }

    // Sends a control command with a one-entry list, declared length 6. `value` has to match what
    // the last exchange agreed, or the device refuses the command.
    ULONG Control(ULONG type, UCHAR value)
    {
        Cap entry{PRODUCT_RESET_CAP_RESET, value};
        PRODUCT_RESET_CAPABILITY_LIST list{1, &entry};
        return Command(type, PRODUCT_RESET_LIST_LENGTH(1), &list);
    }

    // Asks the device side to send its reset request. The result comes from
    // ProductResetNotifyPeer, so a test that must prove the peer was not called also checks
    // `requests`.
    ULONG NotifyPeer()
    {
        ULONG r = 0;
        OnDriverThread([&] { r = ProductResetNotifyPeer(); });
        return r;
    }

    // Counts over the whole sink, so the number includes events from SetUp and from earlier steps
    // of the same test.
    size_t EtwCount(USHORT id)
    {
        size_t n = 0;
        for (const auto& e : kmhost::Sink().Etw())
            n += e.descriptor.Id == id;
        return n;
    }
    // The returned pointers refer to entries inside the sink's log, so use them before anything
    // more is logged. The cast lets codes with the top bit set, such as 0xC006074A, compare equal
    // as unsigned numbers.
    std::vector<const kmhost::EventLogEntry*> LogEntries(uint32_t code)
    {
        std::vector<const kmhost::EventLogEntry*> v;
        for (const auto& e : kmhost::Sink().EventLog())
            if (uint32_t(e.errorCode) == code)
                v.push_back(&e);
        return v;
    }

    PRODUCT_RESET_INTERFACE iface{};
    int requests = 0;
    PRODUCT_RESET_REQUEST_HEADER lastRequest{};
    // What PeerCallback answers to a request; the default 0 comes back from NotifyPeer as 0.
    ULONG requestAnswer = 0;
};

TEST_F(ProductReset, QueryFillsTheRecordAndRefusesBadRecords)
{
    EXPECT_EQ(iface.Device, W().Device());
    EXPECT_EQ(iface.Context, W().Device());
    EXPECT_NE(iface.CommandEntry, nullptr);
    EXPECT_NE(iface.InterfaceDereference, nullptr);

    // `spoil` breaks one field of an otherwise valid record, so the expected status can be traced
    // to that field.
    struct Case {
        const char* name;
        std::function<void(PRODUCT_RESET_INTERFACE&)> spoil;
        NTSTATUS status;
    } cases[] = {
        {"version 1", [](auto& r) { r.Version = 1; }, STATUS_NOT_SUPPORTED},
        {"no peer context", [](auto& r) { r.PeerContext = nullptr; }, STATUS_INVALID_PARAMETER},
        {"no peer callback", [](auto& r) { r.PeerCallback = nullptr; }, STATUS_INVALID_PARAMETER},
        {"record smaller than 64 bytes", [](auto& r) { r.Size = 32; }, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round first brings the link fully up with query, exchange and completion. Without
        // an active link the checks after the refused query would pass even if the refusal had
        // detached nothing.
        ASSERT_EQ(Query(MakeRecord()), STATUS_SUCCESS);
        ASSERT_EQ(Exchange({{10, 2}}), 0u);
        ASSERT_EQ(Control(PRODUCT_RESET_CMD_COMPLETED, 2), 0u);
        PRODUCT_RESET_INTERFACE r = MakeRecord();
        c.spoil(r);
        PRODUCT_RESET_INTERFACE before = r;
        EXPECT_EQ(Query(r), c.status);
        // A refused query detaches the peer and writes nothing into its record.
        EXPECT_EQ(std::memcmp(&before, &r, sizeof r), 0);
        EXPECT_FALSE(ProductResetIsInterfaceActive());
        // Cleared here so that the count below covers NotifyPeer alone.
        requests = 0;
        EXPECT_EQ(NotifyPeer(), PRODUCT_RESET_RESULT_NO_PEER);
        EXPECT_EQ(requests, 0);
    }
}

TEST_F(ProductReset, ExchangeAnswersEachKnownCapabilityInOrder)
{
    // `answers` is what the device writes to the output list, `agreed10` the value it keeps for
    // capability 10. The two can differ: in the first row 10 is answered with 2, but the following
    // entry 11 with value 1 lowers the kept value to 1. Ids 0, 2 and 3 are answered with 1
    // whatever value was offered, as with {2, 9} and {3, 0}.
    struct Case {
        const char* name;
        std::vector<Cap> offer;
        ULONG result;
        std::vector<std::pair<ULONG, UCHAR>> answers;
        UCHAR agreed10;
    } cases[] = {
        {"10 then 11 (11 also sets 10)", {{10, 2}, {11, 1}}, 0, {{10, 2}, {11, 1}}, 1},
        {"unsupported value", {{10, 3}}, PRODUCT_RESET_RESULT_NOT_AGREED, {{10, 0}}, 0},
        {"unknown id only", {{7, 1}}, 0, {}, 0},
        // An unknown id is not answered: the next answer takes the first free entry.
        {"unknown id first", {{7, 1}, {10, 2}, {2, 9}}, 0, {{10, 2}, {2, 1}}, 2},
        {"ids 0 to 3", {{0, 5}, {3, 0}}, 0, {{0, 1}, {3, 1}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Cap> answers;
        EXPECT_EQ(Exchange(c.offer, &answers), c.result);
        ASSERT_EQ(answers.size(), c.answers.size());
        for (size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(answers[i].Id, c.answers[i].first) << i;
            EXPECT_EQ(answers[i].Value, c.answers[i].second) << i;
        }
        // An `agreed10` of 0 in a successful row means "not compared". The rows share one
        // interface, and the last row offers no capability 10 right after a row that agreed 2, so
        // its 0 says nothing about the kept value.
        if (c.agreed10 != 0 || c.result != 0) {
            EXPECT_EQ(ProductResetAgreedValue(10), c.agreed10);
        }
    }
}

// Peer input that is short, missing or out of range: refused with the result the interface
// gives, and nothing written outside what the caller declared.
TEST_F(ProductReset, BadInputIsRefusedAndNothingIsWrittenOutsideTheOutput)
{
    // Chosen to differ from any answer count expected here (0 to 2), because it also fills the
    // output list's count to show whether the device wrote it.
    constexpr UCHAR kCanary = 0xA5;
    // The declared lengths and the buffers behind them are set separately, so a row can lie about
    // one of them. A list of n entries needs 1 + 5 x n bytes: count 3 needs 16, so a declared 11
    // is refused with 3, while 255 entries in 1276 bytes are consistent and fail later, when the
    // third answer finds no room. Missing pointers and lengths of 0 give 2 instead.
    struct Case {
        const char* name;
        bool nullCommand;
        ULONG type;
        UCHAR count;      // input list count
        ULONG inLength;   // input length declared
        bool nullIn;      // no input buffer
        bool nullInArray; // input list without entries
        size_t outRoom;   // output entries declared (output length 1 + 5 x room)
        bool nullOut;
        bool nullOutArray;
        ULONG result;
        size_t written; // output entries written
    } cases[] = {
        {"no command pointer", true, 0, 1, 6, false, false, 1, false, false, 2, 0},
        {"no input", false, 0, 1, 6, true, false, 1, false, false, 2, 0},
        {"input length 0", false, 0, 1, 0, false, false, 1, false, false, 2, 0},
        {"input list without entries", false, 0, 2, 11, false, true, 2, false, false, 2, 0},
        {"no output", false, 0, 1, 6, false, false, 1, true, false, 2, 0},
        {"output list without entries", false, 0, 1, 6, false, false, 1, false, true, 2, 0},
        {"output length 0", false, 0, 1, 6, false, false, 0, false, false, 2, 0},
        {"list shorter than its count", false, 0, 3, 11, false, false, 3, false, false, 3, 0},
        {"huge count, short length", false, 0, 255, 6, false, false, 3, false, false, 3, 0},
        {"room for one answer of two", false, 0, 2, 11, false, false, 1, false, false, 3, 1},
        {"room for none", false, 0, 1, 6, false, false, 0xFFFF, false, false, 3, 0},
        {"255 entries, room for two", false, 0, 255, 1276, false, false, 2, false, false, 3, 2},
        {"control list without entries", false, 1, 1, 6, false, true, 0, true, false, 2, 0},
        {"control list too short", false, 2, 4, 6, false, false, 0, true, false, 3, 0},
        {"response shorter than its layout", false, 11, 0, 7, false, false, 0, true, false, 2, 0},
        {"unknown type", false, 0x7FFFFFFF, 1, 6, false, false, 0, true, false, 0, 0},
    };
    ASSERT_EQ(Exchange({{10, 1}}), 0u); // type 11 then expects the 8-byte layout
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The array really holds 255 entries even when the row declares fewer bytes, so a device
        // that trusted the count would give a wrong result here instead of reading outside the
        // test's memory. Id 1 is a known capability, so each entry asks for an answer.
        std::vector<Cap> in(255, Cap{1, 1});
        PRODUCT_RESET_CAPABILITY_LIST inList{c.count, c.nullInArray ? nullptr : in.data()};
        // Output entries with canaries around the declared room.
        size_t room = c.outRoom == 0xFFFF ? 0 : c.outRoom;
        // One entry of canaries lies before the declared room and three after it. With room 2 the
        // buffer is 30 bytes: 0 to 4 guard the front, 5 to 14 are the room, 15 to 29 guard the
        // end.
        std::vector<UCHAR> outBytes(5 * (room + 4), kCanary);
        PRODUCT_RESET_CAPABILITY_LIST outList{
            kCanary, c.nullOutArray ? nullptr : reinterpret_cast<Cap*>(outBytes.data() + 5)};
        // An `outRoom` of 0xFFFF declares length 1, a list with its count byte and no entries,
        // while 0 declares no length at all. The device tells them apart: the first gives 3, the
        // second 2.
        ULONG outLength =
            c.outRoom == 0xFFFF ? 1 : (c.outRoom ? PRODUCT_RESET_LIST_LENGTH(room) : 0);
        ULONG result = 0xFFFF;
        // Calls the entry point directly, because Command cannot pass a null command pointer.
        OnDriverThread([&] {
            ULONG t = c.type;
            result = iface.CommandEntry(iface.Context, c.nullCommand ? nullptr : &t, c.inLength,
                                        c.nullIn ? nullptr : &inList, outLength,
                                        c.nullOut ? nullptr : &outList);
        });
        EXPECT_EQ(result, c.result);
        if (!c.nullOut && !c.nullOutArray && c.type == 0) {
            for (size_t i = 0; i < 5; ++i)
                EXPECT_EQ(outBytes[i], kCanary) << "before the entries";
            // Starts after the answers expected, not after the room, so unused entries must be
            // untouched too. With one answer written, checking begins at byte 10.
            for (size_t i = 5 + 5 * c.written; i < outBytes.size(); ++i)
                ASSERT_EQ(outBytes[i], kCanary) << "byte " << i << " past the answers";
            // A refusal before the answers leaves the output's count alone.
            if (outList.Count != kCanary) {
                EXPECT_EQ(outList.Count, c.written);
            }
        }
    }
    // None of it reached the device.
    EXPECT_EQ(Ctx()->ResetCapabilityBits & RESET_CAPABILITY_PEER_BIT, 0u);
    EXPECT_FALSE(ProductResetIsInterfaceActive());
}

TEST_F(ProductReset, CompletePauseAndRestartFollowTheAgreedValue)
{
    ASSERT_EQ(Exchange({{10, 2}}), 0u);
    EXPECT_EQ(Control(PRODUCT_RESET_CMD_COMPLETED, 1), PRODUCT_RESET_RESULT_NOT_AGREED);
    EXPECT_FALSE(ProductResetIsInterfaceActive());
    // A restart needs a preceding pause. Here the exchange is agreed but not completed, so the
    // state is wrong even though the value 2 matches.
    EXPECT_EQ(Control(PRODUCT_RESET_CMD_RESTART, 2), PRODUCT_RESET_RESULT_WRONG_STATE);
    EXPECT_EQ(Control(PRODUCT_RESET_CMD_COMPLETED, 2), 0u);
    EXPECT_TRUE(ProductResetIsInterfaceActive());
    EXPECT_EQ(EtwCount(55021), 1u);
    EXPECT_NE(Ctx()->ResetCapabilityBits & RESET_CAPABILITY_PEER_BIT, 0u);

    EXPECT_EQ(Control(PRODUCT_RESET_CMD_PAUSE, 2), 0u);
    // The second pause is refused and must not log again, which the count of one 55022 event below
    // confirms.
    EXPECT_EQ(Control(PRODUCT_RESET_CMD_PAUSE, 2), PRODUCT_RESET_RESULT_WRONG_STATE);
    EXPECT_EQ(EtwCount(55022), 1u);
    EXPECT_EQ(Ctx()->ResetCapabilityBits & RESET_CAPABILITY_PEER_BIT, 0u);
    EXPECT_FALSE(ProductResetIsInterfaceActive());
    requests = 0;
    EXPECT_EQ(NotifyPeer(), PRODUCT_RESET_RESULT_NO_PEER);
    EXPECT_EQ(requests, 0);

    // Restart brings the link back with the value agreed before the pause; no new query or
    // exchange is needed, and the next request carries version 2 again.
    EXPECT_EQ(Control(PRODUCT_RESET_CMD_RESTART, 2), 0u);
    EXPECT_EQ(EtwCount(55023), 1u);
    EXPECT_TRUE(ProductResetIsInterfaceActive());
    EXPECT_EQ(NotifyPeer(), 0u);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(lastRequest.Command, ULONG(PRODUCT_RESET_CMD_REQUEST));
    EXPECT_EQ(lastRequest.Version, 2);
}

// A refused capability (value 0) cannot be switched on by completing it.
TEST_F(ProductReset, RefusedCapabilityCannotBeCompleted)
{
    // The value 7 is not supported, so the kept value becomes 0. Completing with 0 then equals the
    // kept value, and a bare comparison would let it through; a zero agreement has to be refused
    // in its own right.
    ASSERT_EQ(Exchange({{10, 7}}), PRODUCT_RESET_RESULT_NOT_AGREED);
    EXPECT_EQ(Control(PRODUCT_RESET_CMD_COMPLETED, 0), PRODUCT_RESET_RESULT_NOT_AGREED);
    EXPECT_FALSE(ProductResetIsInterfaceActive());
}

TEST_F(ProductReset, ResponsesByAgreedLayout)
{
    // Version 1, an unknown status: result 100, the link stays.
    ASSERT_EQ(Exchange({{10, 1}}), 0u);
    ASSERT_EQ(Control(PRODUCT_RESET_CMD_COMPLETED, 1), 0u);
    // Under version 1 the response is 8 bytes long, so the third field of this structure lies
    // outside the declared length. Version 2 below declares 12 and includes it as the reason.
    PRODUCT_RESET_RESPONSE v1{7, 0, 0};
    EXPECT_EQ(Command(PRODUCT_RESET_CMD_RESPONSE, 8, &v1), PRODUCT_RESET_RESULT_UNKNOWN_STATUS);
    EXPECT_TRUE(ProductResetIsInterfaceActive());

    // Version 2 with reason 5, sent with a context that is not the device: the refusal reaches
    // the device that owns the interface, which is failed without restart.
    ASSERT_EQ(Exchange({{10, 2}}), 0u);
    ASSERT_EQ(Control(PRODUCT_RESET_CMD_COMPLETED, 2), 0u);
    PRODUCT_RESET_RESPONSE v2{1, 0, 5};
    EXPECT_EQ(Command(PRODUCT_RESET_CMD_RESPONSE, 12, &v2, 0, nullptr, (PVOID)0x1234), 0u);
    EXPECT_FALSE(ProductResetIsInterfaceActive());
    EXPECT_EQ(EtwCount(57026), 1u);
    auto log = LogEntries(0xC006074A);
    ASSERT_EQ(log.size(), 1u);
    // The log entry's dump holds the reason as a 32-bit value, low byte first.
    EXPECT_EQ(log[0]->dumpData, (kmhost::Bytes{0x05, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(W().Node()->Failed());
    requests = 0;
    EXPECT_EQ(NotifyPeer(), PRODUCT_RESET_RESULT_NO_PEER);
    EXPECT_EQ(requests, 0);
}

TEST_F(ProductReset, RepeatedIndicationIsReportedOnce)
{
    ASSERT_EQ(Ctx()->CyclePortDone, 0);
    // Both indications run back to back on one driver thread, so the second arrives before the
    // test can touch any state in between.
    OnDriverThread([&] {
        ProductResetIndication(W().Device(), 0);
        ProductResetIndication(W().Device(), 0);
    });
    EXPECT_EQ(EtwCount(56022), 1u);
    EXPECT_EQ(LogEntries(0x80060750).size(), 1u);
    EXPECT_EQ(Ctx()->CyclePortDone, 1);
    EXPECT_FALSE(W().Node()->Failed());
}

TEST_F(ProductReset, CompletedExchangeStartsTheWaitingReset)
{
    // Set by hand to imitate a reset that was waiting before the peer had finished its exchange.
    // Completing the exchange must then start it without a further call, and OnDriverThread's
    // drain lets the work item finish before `requests` is read.
    Ctx()->ResetPending = 1;
    Ctx()->RecoveryReason = 3;
    ASSERT_EQ(Exchange({{10, 2}}), 0u);
    EXPECT_EQ(Control(PRODUCT_RESET_CMD_COMPLETED, 2), 0u);
    EXPECT_EQ(requests, 1) << "the product-reset work item asked the peer";
    EXPECT_EQ(Ctx()->CyclePortDone, 1);
}

TEST_F(ProductReset, QueryRefusedWhileTheTestFirmwareRuns)
{
    Ctx()->HostUsbTestFwEnabled = 1;
    EXPECT_EQ(Query(MakeRecord()), STATUS_NOT_SUPPORTED);
    // The same query works as soon as the flag is cleared, so the refusal leaves nothing behind.
    Ctx()->HostUsbTestFwEnabled = 0;
    EXPECT_EQ(Query(MakeRecord()), STATUS_SUCCESS);
}

TEST_F(ProductReset, DisableD2DSupportRegistersNothing)
{
    // SetUp has already registered the interface, so the flag is cleared first; otherwise the
    // final check would see the earlier registration.
    Ctx()->ProductResetCapabilityRegistered = 0;
    Ctx()->DisableD2DSupport = 1;
    NTSTATUS status = STATUS_PENDING;
    OnDriverThread([&] { status = RegisterProductResetCapability(W().Device()); });
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Ctx()->ProductResetCapabilityRegistered, 0);
}

// After the device is gone the peer's stale record reaches nothing of it.
TEST_F(ProductReset, CallsAfterTheDeviceLeftReachNothing)
{
    ASSERT_EQ(Exchange({{10, 2}}), 0u);
    // A copy of the function pointers and context as a peer would still hold them. The context
    // names a device that Remove takes away, so both calls below have to cope with it without
    // using the device.
    PRODUCT_RESET_INTERFACE stale = iface;
    ASSERT_TRUE(W().Remove());
    Cap entry{10, 2};
    PRODUCT_RESET_CAPABILITY_LIST list{1, &entry};
    // Starts at 0, the success result, so the check below cannot pass unless the command was
    // really refused.
    ULONG result = 0;
    OnDriverThread([&] {
        ULONG t = PRODUCT_RESET_CMD_COMPLETED;
        result =
            stale.CommandEntry(stale.Context, &t, PRODUCT_RESET_LIST_LENGTH(1), &list, 0, nullptr);
        stale.InterfaceDereference(stale.Context);
    });
    EXPECT_EQ(result, PRODUCT_RESET_RESULT_BAD_BUFFER);
    EXPECT_FALSE(ProductResetIsInterfaceActive());
    EXPECT_TRUE(W().VerifierFindings().empty());
}

// Two devices: the interface belongs to the newest; a pause from the older one still clears the
// filter device's bit, an exchange completed from it changes nothing.
TEST(ProductResetDevices, CallsFromAnotherDevice)
{
    sim::WorldOptions o;
    o.controllers = 2;
    sim::World w(o);
    ASSERT_TRUE(w.LoadDriver() && w.AddDevice(0) && w.AddDevice(1));
    WDFDEVICE older = w.Device(0), filter = w.Device(1);
    // Set by hand on the newest device, since no exchange takes place here. The pause sent from
    // the older device must clear it there.
    GetFilterExtension(filter)->ResetCapabilityBits = RESET_CAPABILITY_PEER_BIT;
    NTSTATUS pause = 0, complete = 0, query = 0;
    kmhost::Sched().Spawn("peer-test", PASSIVE_LEVEL, [&] {
        pause = ProductResetCapabilityChanged(WdfGetDriver(), older, PRODUCT_RESET_CMD_PAUSE, 0);
        complete =
            ProductResetCapabilityChanged(WdfGetDriver(), older, PRODUCT_RESET_CMD_COMPLETED, 0);
        query = ProductResetQueryCheck(WdfGetDriver(), older);
    });
    ASSERT_TRUE(w.RunUntilIdle());
    EXPECT_EQ(pause, 0);
    EXPECT_EQ(GetFilterExtension(filter)->ResetCapabilityBits & RESET_CAPABILITY_PEER_BIT, 0u);
    // The function returns NTSTATUS but hands back a product-reset result code in it, hence the
    // cast.
    EXPECT_EQ(complete, NTSTATUS(PRODUCT_RESET_RESULT_BAD_BUFFER));
    EXPECT_EQ(GetFilterExtension(older)->ResetCapabilityBits & RESET_CAPABILITY_PEER_BIT, 0u);
    EXPECT_EQ(query, STATUS_INVALID_PARAMETER);
}

} // namespace
