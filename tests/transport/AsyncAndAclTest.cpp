// The transfers that do not wait: an ACL packet written to bulk-OUT in 512-byte chunks straight
// from the request's buffer, and the fire-and-forget command whose URB and memory live from the
// send to its completion.
#include "support/TransportWorld.h"

namespace {

using avqtest::OwnExchange;

struct BulkOut {
    size_t requested, transferred;
    NTSTATUS status;
};

std::vector<BulkOut> BulkOutUrbs(const sim::UsbDevice& usb, size_t from)
{
    std::vector<BulkOut> out;
    for (size_t i = from; i < usb.Urbs().size(); i++) {
        const sim::UrbRecord& u = usb.Urbs()[i];
        if (u.pipe == sim::PipeKind::BulkOut &&
            u.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            out.push_back({u.length, u.transferred, u.status});
        }
    }
    return out;
}

TEST_F(OwnExchange, AclPacketIsWrittenInChunksOf512)
{
    enum class Fault { None, ShortSecond, FailSecond };
    struct Case {
        const char* label;
        ULONG length;
        Fault fault;
        NTSTATUS status;
        ULONG_PTR information;
        std::vector<size_t> chunks; // as the bus saw them
    };
    const Case cases[] = {
        {"2048 bytes", 2048, Fault::None, STATUS_SUCCESS, 2048, {512, 512, 512, 512}},
        {"513 bytes", 513, Fault::None, STATUS_SUCCESS, 513, {512, 1}},
        {"one chunk", 40, Fault::None, STATUS_SUCCESS, 40, {40}},
        {"2049 bytes", 2049, Fault::None, STATUS_INVALID_PARAMETER, 0, {}},
        {"0 bytes", 0, Fault::None, STATUS_INVALID_PARAMETER, 0, {}},
        {"second chunk written short",
         1200,
         Fault::ShortSecond,
         STATUS_UNSUCCESSFUL,
         512,
         {512, 512}},
        {"second chunk failed", 1200, Fault::FailSecond, STATUS_UNSUCCESSFUL, 512, {512, 512}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(Begin());
        if (c.fault != Fault::None) {
            sim::TransferFault fault;
            fault.pipe = sim::PipeKind::BulkOut;
            fault.skip = 1;
            if (c.fault == Fault::ShortSecond) {
                fault.status = STATUS_SUCCESS; // completes with nothing transferred
                fault.usbd = USBD_STATUS_SUCCESS;
            }
            world->Usb().AddFault(fault);
        }
        std::vector<UCHAR> packet(std::max<ULONG>(c.length, 1));
        for (size_t i = 0; i < packet.size(); i++) {
            packet[i] = UCHAR(i * 7 + i / 256);
        }
        sim::Bytes received;
        world->Controller().SetBulkOutHandler([&](sim::ControllerModel&, sim::ByteSpan data) {
            received.insert(received.end(), data.begin(), data.end());
            return true;
        });
        const size_t urbsBefore = world->Usb().Urbs().size();
        const size_t poolBefore = kmhost::Kernel().PoolAllocationsOutstanding();
        WDFDEVICE device = world->Device();
        WDFUSBPIPE pipe = ctx->BulkOutPipe;
        WDFREQUEST request = nullptr;
        RunPassive([&] {
            WDF_OBJECT_ATTRIBUTES attributes;
            WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
            attributes.ParentObject = device;
            ASSERT_EQ(WdfRequestCreate(&attributes, WdfUsbTargetPipeGetIoTarget(pipe), &request),
                      STATUS_SUCCESS);
            AclOutWrite(device, request, packet.data(), c.length);
        });
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(WdfRequestGetStatus(request), c.status);
        EXPECT_EQ(WdfRequestGetInformation(request), c.information);
        std::vector<size_t> chunks;
        for (const BulkOut& b : BulkOutUrbs(world->Usb(), urbsBefore)) {
            chunks.push_back(b.requested);
        }
        EXPECT_EQ(chunks, c.chunks);
        // What reached the controller is the packet's start, in order and without gaps.
        ASSERT_LE(received.size(), packet.size());
        EXPECT_EQ(received.size(), c.status == STATUS_SUCCESS ? c.length : c.information);
        EXPECT_TRUE(std::equal(received.begin(), received.end(), packet.begin()));
        RunPassive([&] { WdfObjectDelete(request); });
        // The packet was never copied: nothing was allocated for it.
        EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), poolBefore);
        EXPECT_TRUE(world->ChecksHeld());
    }
}

// The asynchronous command's request and memory (the URB and the command behind it) are freed
// by its completion, whether the controller took it, the bus failed it or it timed out.
TEST_F(OwnExchange, AsyncCommandIsFreedOnCompletion)
{
    struct Case {
        const char* label;
        bool fault;
        sim::TransferFault::Action action;
        NTSTATUS urbStatus;
        int64_t atLeastMs; // until it was freed
    };
    const Case cases[] = {
        {"answered", false, sim::TransferFault::Action::Fail, STATUS_SUCCESS, 0},
        {"failed by the bus", true, sim::TransferFault::Action::Fail, STATUS_UNSUCCESSFUL, 0},
        {"never completed", true, sim::TransferFault::Action::NoCompletion, STATUS_CANCELLED, 4000},
    };
    const UCHAR command[] = {0x01, 0xFC, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(Begin());
        if (c.fault) {
            sim::TransferFault fault;
            fault.pipe = sim::PipeKind::Control;
            fault.opcode = 0xFC01;
            fault.action = c.action;
            world->Usb().AddFault(fault);
        }
        const size_t urbsBefore = world->Usb().Urbs().size();
        const size_t commandsBefore = world->Controller().CommandsReceived().size();
        size_t outstandingAfterSend = 0;
        NTSTATUS status = STATUS_PENDING;
        int64_t sent = 0;
        WDFIOTARGET target = WdfDeviceGetIoTarget(world->Device());
        RunPassive([&] {
            sent = kmhost::Sched().Now();
            status = HciSendCommandAsync(target, command, sizeof(command));
            outstandingAfterSend = kmhost::Kernel().PoolBytesOutstanding(HCI_ASYNC_POOL_TAG);
        });
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(outstandingAfterSend,
                  sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + sizeof(command));
        EXPECT_EQ(kmhost::Kernel().PoolBytesOutstanding(HCI_ASYNC_POOL_TAG), 0u);
        EXPECT_EQ(ctx->LastCommandOpcode, 0xFC01);

        ASSERT_GT(world->Usb().Urbs().size(), urbsBefore);
        const sim::UrbRecord& urb = world->Usb().Urbs()[urbsBefore];
        EXPECT_EQ(urb.function, URB_FUNCTION_CLASS_DEVICE);
        EXPECT_EQ(urb.status, c.urbStatus);
        EXPECT_GE(urb.done - sent, c.atLeastMs * kMs);
        EXPECT_EQ(world->Controller().CommandsReceived().size() - commandsBefore,
                  c.fault ? 0u : 1u);
        EXPECT_TRUE(world->ChecksHeld());
    }
}

} // namespace

namespace {

// The asynchronous command belongs to the driver, not the device: a device removed while the
// command's completion runs (the bus failing it as the device left) does not take the request
// with it, and the completion never deletes a freed handle. After a surprise removal nothing more
// goes out. Each seed interleaves the completion and the removal differently.
TEST(AsyncCommand, OutlivesNoDeviceAndNothingGoesOutAfterRemoval)
{
    const UCHAR command[] = {0x01, 0xFC, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::World w({.seed = seed});
        ASSERT_TRUE(w.LoadDriver());
        ASSERT_TRUE(w.AddDevice());
        ASSERT_TRUE(w.Start());
        ASSERT_TRUE(w.RunUntilIdle());
        sim::TransferFault fault;
        fault.pipe = sim::PipeKind::Control;
        fault.opcode = 0xFC01;
        fault.action = sim::TransferFault::Action::NoCompletion;
        w.Usb().AddFault(fault);
        WDFIOTARGET target = WdfDeviceGetIoTarget(w.Device());
        NTSTATUS status = STATUS_PENDING;
        kmhost::Sched().Spawn("test", PASSIVE_LEVEL, [&] {
            status = HciSendCommandAsync(target, command, sizeof(command));
        });
        ASSERT_TRUE(kmhost::Sched().RunUntil([&] { return status != STATUS_PENDING; }));
        ASSERT_EQ(status, STATUS_SUCCESS);

        if (seed % 2 == 0) {
            // Surprise removal first: the command that follows is refused at once.
            ASSERT_TRUE(w.SurpriseRemove());
            const size_t urbs = w.Usb().Urbs().size();
            status = STATUS_PENDING;
            kmhost::Sched().Spawn("test", PASSIVE_LEVEL, [&] {
                status = HciSendCommandAsync(target, command, sizeof(command));
            });
            ASSERT_TRUE(kmhost::Sched().RunUntil([&] { return status != STATUS_PENDING; }));
            EXPECT_EQ(status, STATUS_DEVICE_REMOVED);
            EXPECT_EQ(w.Usb().Urbs().size(), urbs) << "nothing reaches the bus";
        } else {
            // The device leaves the bus: the bus fails the command on a thread of its own while
            // the removal runs.
            w.Usb().SetConnected(false);
        }
        w.Remove();
        w.Unload();
        EXPECT_FALSE(kmhost::Sched().Halted()) << kmhost::Kernel().BugCheck().rule;
        EXPECT_EQ(w.VerifierFindings(), std::vector<std::string>{});
        EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), 0u);
    }
}

} // namespace
