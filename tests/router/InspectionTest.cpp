// Inspection routines on a bare context and hand-built URBs: the LE scan throttle, the host's
// platform-reset request, and the pipe handles learned from a select-configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <ntddk.h>
#include <usb.h>

#include "EventInjection.h"
#include "FilterExtension.h"
#include "TrafficInspection.h"
#include "UrbRouter.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Interval and window are stored low byte first, the interval in bytes 4 and 5 and the window in
// bytes 6 and 7. An interval of 0x0060 becomes 0x60, 0x00.
Bytes ScanParameters(USHORT interval, USHORT window)
{
    return {0x0B,
            0x20,
            0x07,
            0x00,
            UCHAR(interval),
            UCHAR(interval >> 8),
            UCHAR(window),
            UCHAR(window >> 8),
            0x00,
            0x00,
            0x00};
}

// Changes only the length the command states in byte 2. The bytes themselves stay, so a test can
// tell the stated length from the bytes present.
Bytes WithParameterLength(Bytes c, UCHAR length)
{
    c[2] = length;
    return c;
}

USHORT IntervalOf(const Bytes& c)
{
    return USHORT(c[4] | (c[5] << 8));
}

// A scan counts as busy when twice the window exceeds the interval. It is then doubled if the
// result is at most 0x4000, the throttle is on and test mode is off.
TEST(LeScanThrottle, DoublesOnlyBusyScansThatFit)
{
    struct Case {
        const char* name;
        Bytes command;
        UCHAR throttle;
        ULONG testMode;
        bool changed;
        USHORT interval; // after
    };
    // At interval 0x60, window 0x30 gives exactly 0x60 and is left alone, while 0x40 gives 0x80
    // and doubles it to 0xC0. Interval 0 needs its own refusal, since any window exceeds half of
    // it. 0x2000 doubles to the limit 0x4000, 0x2001 would give 0x4002, and 0x8000 would wrap to 0
    // in 16 bits. The window ends at parameter byte 5 (type 1, interval 2, window 2), so a stated
    // length of 4 is refused.
    const Case cases[] = {
        {"window half the interval", ScanParameters(0x0060, 0x0030), 1, 0, false, 0x0060},
        {"window two thirds", ScanParameters(0x0060, 0x0040), 1, 0, true, 0x00C0},
        {"window equal to interval", ScanParameters(0x0100, 0x0100), 1, 0, true, 0x0200},
        {"interval 0", ScanParameters(0x0000, 0x0040), 1, 0, false, 0x0000},
        {"largest interval that doubles", ScanParameters(0x2000, 0x2000), 1, 0, true, 0x4000},
        {"doubled past the largest scan interval", ScanParameters(0x2001, 0x2001), 1, 0, false,
         0x2001},
        {"doubling would pass 16 bits", ScanParameters(0x8000, 0x8000), 1, 0, false, 0x8000},
        {"parameter length short of the window", WithParameterLength(ScanParameters(0x60, 0x60), 4),
         1, 0, false, 0x0060},
        {"parameter length covers the window", WithParameterLength(ScanParameters(0x60, 0x60), 5),
         1, 0, true, 0x00C0},
        {"throttle off", ScanParameters(0x0060, 0x0060), 0, 0, false, 0x0060},
        {"test mode", ScanParameters(0x0060, 0x0060), 1, 1, false, 0x0060},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each row, so the opcode checked below cannot be left over from the row
        // before.
        auto ctx = std::make_unique<tFILTER_EXTENSION>();
        ctx->LeScanThrottle = c.throttle;
        ctx->TestMode = c.testMode;
        Bytes command = c.command;
        EXPECT_EQ(ThrottleLeScanParameters(ctx.get(), command.data(), ULONG(command.size())) !=
                      FALSE,
                  c.changed);
        EXPECT_EQ(IntervalOf(command), c.interval);
        // Holds in the refused rows too, with the throttle off or in test mode: recording the
        // opcode does not depend on the throttle's decision.
        EXPECT_EQ(ctx->LastCommandOpcode, 0x200B);
    }
}

TEST(LeScanThrottle, ReadsAndWritesOnlyWhatTheTransferHolds)
{
    auto ctx = std::make_unique<tFILTER_EXTENSION>();
    ctx->LeScanThrottle = 1;

    // Seven bytes: the window is not there; the byte after the transfer must stay untouched.
    Bytes buffer = ScanParameters(0x0060, 0x0060);
    // Byte 7 is the window's high byte. If it were read despite the length of 7, the window would
    // be 0xEE60 and pass the busy test, so the unchanged interval below also guards against
    // reading too far.
    buffer[7] = 0xEE;
    EXPECT_FALSE(ThrottleLeScanParameters(ctx.get(), buffer.data(), 7));
    EXPECT_EQ(IntervalOf(buffer), 0x0060);
    EXPECT_EQ(buffer[7], 0xEE);
    EXPECT_EQ(ctx->LastCommandOpcode, 0x200B);

    // One byte holds no opcode: the last one recorded stays.
    Bytes one = {0x00};
    EXPECT_FALSE(ThrottleLeScanParameters(ctx.get(), one.data(), 1));
    EXPECT_EQ(ctx->LastCommandOpcode, 0x200B);
}

// A class-device URB over a command buffer.
struct CommandUrb {
    URB urb{};
    Bytes bytes;
    // The URB points into this object's own vector. The object must outlive the inspection, the
    // vector must not grow, and a copy of the struct would still point at the first one's buffer.
    explicit CommandUrb(Bytes b) : bytes(std::move(b))
    {
        auto& c = urb.UrbControlVendorClassRequest;
        c.Hdr.Length = sizeof(c);
        c.Hdr.Function = URB_FUNCTION_CLASS_DEVICE;
        c.TransferBuffer = bytes.empty() ? nullptr : bytes.data();
        c.TransferBufferLength = ULONG(bytes.size());
    }
};

TEST(HostCommand, PlatformResetRequestNeedsTheWholeCommand)
{
    // Opcode 0xFC01 low byte first, a parameter length of 8, then a first parameter of 1. With the
    // 3-byte header the whole command is 11 bytes.
    const Bytes reset = {0x01, 0xFC, 0x08, 0x01, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes command;
        ULONG length; // as the URB states it
        bool requested;
    };
    const Case cases[] = {
        {"whole reset request", reset, 11, true},
        {"cut to ten bytes", reset, 10, false},
        {"four bytes", Bytes(reset.begin(), reset.begin() + 4), 4, false},
        {"other first parameter", {0x01, 0xFC, 0x08, 0x02, 0, 0, 0, 0, 0, 0, 0}, 11, false},
        {"HCI_Reset", {0x03, 0x0C, 0x00}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = std::make_unique<tFILTER_EXTENSION>();
        CommandUrb u(c.command);
        // Overrides the length taken from the vector. In the ten-byte row the buffer still holds
        // all 11 bytes, so only the URB's stated length can cause the refusal.
        u.urb.UrbControlVendorClassRequest.TransferBufferLength = c.length;
        InspectHostCommand(&u.urb, ctx.get());
        EXPECT_EQ(ctx->HostPlatformResetRequested, c.requested ? 1u : 0u);
    }
}

TEST(HostCommand, InspectionThrottlesInPlaceAndRecordsTheOpcode)
{
    auto ctx = std::make_unique<tFILTER_EXTENSION>();
    ctx->LeScanThrottle = 1;
    CommandUrb u(ScanParameters(0x0060, 0x0040));
    // The inspection reaches the command through the URB's transfer buffer and rewrites it there,
    // so the change shows in the vector. Twice 0x40 is 0x80, more than 0x60, hence the doubling to
    // 0xC0.
    InspectHostCommand(&u.urb, ctx.get());
    EXPECT_EQ(IntervalOf(u.bytes), 0x00C0);
    EXPECT_EQ(ctx->LastCommandOpcode, 0x200B);

    // Goes through the same context, so the second opcode must replace the recorded 0x200B.
    CommandUrb reset({0x03, 0x0C, 0x00});
    InspectHostCommand(&reset.urb, ctx.get());
    EXPECT_EQ(ctx->LastCommandOpcode, 0x0C03);
}

// A select-configuration URB built the way the stack builds it: the URB, then the interface
// records one after the other.
class SelectConfig {
  public:
    struct Pipe {
        UCHAR endpoint;
        USBD_PIPE_TYPE type;
        uintptr_t handle;
    };
    void AddInterface(std::vector<Pipe> pipes) { interfaces_.push_back(std::move(pipes)); }

    // Lays out the URB header and all records in one block and returns a pointer into this object.
    // The object must stay alive and in place while the URB is used, because the URB also points
    // at the config_ member. The interface count goes into the descriptor as given and may differ
    // from the number of records.
    PURB Build(UCHAR numInterfaces)
    {
        size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        for (const auto& i : interfaces_) {
            size += RecordSize(i.size());
        }
        // Rounds up to whole 8-byte words, which also aligns the pointer fields, and adds 64 zero
        // bytes behind the URB. A 208-byte URB gets 26 + 8 = 34 words.
        storage_.assign((size + 7) / 8 + 8, 0);
        auto* urb = reinterpret_cast<PURB>(storage_.data());
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        urb->UrbHeader.Length = USHORT(size);
        config_ = {};
        config_.bLength = sizeof(config_);
        config_.bDescriptorType = 2;
        config_.bNumInterfaces = numInterfaces;
        urb->UrbSelectConfiguration.ConfigurationDescriptor = &config_;
        PUCHAR at =
            reinterpret_cast<PUCHAR>(urb) + offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        for (size_t n = 0; n < interfaces_.size(); n++) {
            auto* iface = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
            iface->Length = USHORT(RecordSize(interfaces_[n].size()));
            iface->InterfaceNumber = UCHAR(n);
            iface->NumberOfPipes = ULONG(interfaces_[n].size());
            // The structure declares a single pipe; further ones lie directly behind it in the
            // space RecordSize reserved.
            PUSBD_PIPE_INFORMATION pipes = iface->Pipes;
            for (size_t p = 0; p < interfaces_[n].size(); p++) {
                pipes[p].EndpointAddress = interfaces_[n][p].endpoint;
                pipes[p].PipeType = interfaces_[n][p].type;
                pipes[p].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(interfaces_[n][p].handle);
            }
            records_.push_back(iface);
            // Steps by the record's own length, the same field a reader has to follow to find the
            // next record.
            at += iface->Length;
        }
        return urb;
    }
    PUSBD_INTERFACE_INFORMATION Record(size_t n) { return records_[n]; }

  private:
    // The declared structure already contains one pipe, so an interface without pipes takes as
    // much room as one with a single pipe. With 64-bit pointers three pipes give 24 + 3 * 24 = 96
    // bytes.
    static size_t RecordSize(size_t pipes)
    {
        return offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
               (pipes ? pipes : 1) * sizeof(USBD_PIPE_INFORMATION);
    }
    std::vector<std::vector<Pipe>> interfaces_;
    std::vector<ULONG64> storage_;
    std::vector<PUSBD_INTERFACE_INFORMATION> records_;
    USB_CONFIGURATION_DESCRIPTOR config_{};
};

// Returned before Build has run, so no pointer into the object exists yet and moving it is
// harmless. Bit 7 of an endpoint address marks the IN direction: 0x82 is bulk in, 0x02 bulk out.
SelectConfig BluetoothLayout()
{
    SelectConfig s;
    s.AddInterface({{0x81, UsbdPipeTypeInterrupt, 0x10},
                    {0x82, UsbdPipeTypeBulk, 0x20},
                    {0x02, UsbdPipeTypeBulk, 0x30}});
    s.AddInterface({{0x83, UsbdPipeTypeIsochronous, 0x40}, {0x03, UsbdPipeTypeIsochronous, 0x50}});
    return s;
}

struct Handles {
    uintptr_t interruptIn, bulkIn, bulkOut;
};

// The handles start at 1, 2 and 3, values no layout here uses, so a handle that was kept differs
// from one that was learned or cleared. Returning plain numbers lets the context go away.
Handles Learn(PURB urb)
{
    auto ctx = std::make_unique<tFILTER_EXTENSION>();
    ctx->InterruptInPipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1);
    ctx->BulkInPipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x2);
    ctx->BulkOutPipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x3);
    LearnPipeHandles(urb, ctx.get());
    return {reinterpret_cast<uintptr_t>(ctx->InterruptInPipeHandle),
            reinterpret_cast<uintptr_t>(ctx->BulkInPipeHandle),
            reinterpret_cast<uintptr_t>(ctx->BulkOutPipeHandle)};
}

TEST(LearnPipeHandles, StandardLayoutSetsTheThreeHandles)
{
    SelectConfig s = BluetoothLayout();
    Handles h = Learn(s.Build(2));
    EXPECT_EQ(h.interruptIn, 0x10u);
    EXPECT_EQ(h.bulkIn, 0x20u);
    EXPECT_EQ(h.bulkOut, 0x30u) << "isochronous pipes of interface 1 change nothing";
}

TEST(LearnPipeHandles, StaysInsideTheUrb)
{
    struct Case {
        const char* name;
        // Damages the finished URB, after Build has written consistent lengths and before the
        // handles are learned.
        void (*spoil)(SelectConfig&, PURB);
        UCHAR numInterfaces;
        Handles expected;
    };
    // The values Learn starts with, meaning that nothing was taken from the URB.
    const Handles kept = {0x1, 0x2, 0x3};
    // With 64-bit pointers the records start at byte 40; the first takes 96 bytes, the second 72,
    // so the URB is 208 long. Cutting 24 leaves 184: the first record ends at 136 and still
    // counts, the second does not fit. A length of 40 + 24 + 24 = 88 covers the first pipe, yet
    // nothing is learned, because a record must fit as a whole. A count of 1000 pipes cannot fit
    // in 96 bytes.
    const Case cases[] = {
        {"URB shorter than 32 bytes", [](SelectConfig&, PURB u) { u->UrbHeader.Length = 31; }, 2,
         kept},
        {"deconfiguration",
         [](SelectConfig&, PURB u) { u->UrbSelectConfiguration.ConfigurationDescriptor = nullptr; },
         2, kept},
        {"zero-length first record", [](SelectConfig& s, PURB) { s.Record(0)->Length = 0; }, 2,
         kept},
        {"record shorter than its header", [](SelectConfig& s, PURB) { s.Record(0)->Length = 8; },
         2, kept},
        {"pipe count past the record",
         [](SelectConfig& s, PURB) { s.Record(0)->NumberOfPipes = 1000; }, 2, kept},
        {"record past the URB's length",
         [](SelectConfig& s, PURB u) { u->UrbHeader.Length = USHORT(u->UrbHeader.Length - 24); },
         2,
         {0x10, 0x20, 0x30}},
        {"more interfaces claimed than the URB holds",
         [](SelectConfig&, PURB) {},
         9,
         {0x10, 0x20, 0x30}},
        {"URB ends inside the first record's pipes",
         [](SelectConfig&, PURB u) { u->UrbHeader.Length = 40 + 24 + 24; }, 2, kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SelectConfig s = BluetoothLayout();
        PURB urb = s.Build(c.numInterfaces);
        c.spoil(s, urb);
        Handles h = Learn(urb);
        EXPECT_EQ(h.interruptIn, c.expected.interruptIn);
        EXPECT_EQ(h.bulkIn, c.expected.bulkIn);
        EXPECT_EQ(h.bulkOut, c.expected.bulkOut);
    }
}

// Records are walked in order and each match overwrites the one before, so bulk in goes from 0x20
// to 0x60. The second interface has no interrupt pipe, so 0x10 stays.
TEST(LearnPipeHandles, LaterPipeOfTheSameKindWins)
{
    SelectConfig s;
    s.AddInterface({{0x81, UsbdPipeTypeInterrupt, 0x10}, {0x82, UsbdPipeTypeBulk, 0x20}});
    s.AddInterface({{0x84, UsbdPipeTypeBulk, 0x60}, {0x04, UsbdPipeTypeBulk, 0x70}});
    Handles h = Learn(s.Build(2));
    EXPECT_EQ(h.interruptIn, 0x10u);
    EXPECT_EQ(h.bulkIn, 0x60u);
    EXPECT_EQ(h.bulkOut, 0x70u);
}

TEST(PlatformReset, WithoutInterfaceNothingIsCalled)
{
    // The context is zeroed, so no reset interface is marked present and the request must fail
    // without calling through an empty one.
    auto ctx = std::make_unique<tFILTER_EXTENSION>();
    EXPECT_EQ(RequestPlatformReset(ctx.get()), STATUS_UNSUCCESSFUL);
}

} // namespace
