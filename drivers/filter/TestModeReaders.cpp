// Continuous readers of the test-mode function device: events on interrupt-IN and ACL data on
// bulk-IN go to the debug device interface.
#include <ntddk.h>
#include <wdf.h>
#include <wdfusb.h>

#include "AvqTrace.h"
#include "BringUp.h"
#include "DbgDevIfc.h"
#include "FilterExtension.h"

// Sets up continuous reads on the two IN pipes and passes what arrives to the debug interface,
// tagged by pipe. Configuring comes first and only prepares the pipes: reads begin when
// StartUsbReaders starts their I/O targets, and StopUsbReaders halts them. Both pipes share one
// completion routine, which uses the sub-context registered as its context to find the device and
// tell the pipes apart.
static EVT_WDF_USB_READER_COMPLETION_ROUTINE TestModeReaderComplete;

// The smallest multiple of the packet size above Minimum: a whole event or ACL transfer fits.
static size_t TestModeTransferLength(USHORT PacketSize, size_t Minimum)
{
    // With 64-byte packets, a Minimum of 257 gives 321 / 64 = 5 packets, 320 bytes; 2047 gives
    // 2111 / 64 = 32 packets, 2048 bytes. An exact multiple still gains one packet.
    return ((PacketSize + Minimum) / PacketSize) * PacketSize;
}

static NTSTATUS TestModeConfigureReader(PUSB_SUB_CONTEXT SubContext, WDFUSBPIPE Pipe,
                                        size_t Minimum)
{
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_CONTINUOUS_READER_CONFIG config;

    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WdfUsbTargetPipeGetInformation(Pipe, &info);
    // A packet size of 0 leaves no transfer length to compute: no reader on such a pipe.
    if (info.MaximumPacketSize == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "pipe with a maximum packet size of 0");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The framework requires a reader length that is a multiple of the packet size. SubContext is
    // kept as a raw pointer, so it must outlive the reader.
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(
        &config, TestModeReaderComplete, SubContext,
        TestModeTransferLength((USHORT)info.MaximumPacketSize, Minimum));
    // With a single outstanding read, completions of one pipe cannot overlap or overtake each
    // other.
    config.NumPendingReads = 1;
    return WdfUsbTargetPipeConfigContinuousReader(Pipe, &config);
}

//
// Configures the interrupt-IN reader, then the bulk-IN one. PASSIVE_LEVEL.
//
NTSTATUS TestModeConfigureReaders(PUSB_SUB_CONTEXT SubContext)
{
    NTSTATUS status;

    PAGED_CODE();

    // Both pipes are checked before either is configured.
    if (SubContext == NULL || SubContext->InterruptInPipe == NULL ||
        SubContext->BulkInPipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = TestModeConfigureReader(SubContext, SubContext->InterruptInPipe, 257);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return TestModeConfigureReader(SubContext, SubContext->BulkInPipe, 2047);
}

static VOID TestModeReaderComplete(WDFUSBPIPE Pipe, WDFMEMORY Buffer, size_t NumBytesTransferred,
                                   WDFCONTEXT Context)
{
    PUSB_SUB_CONTEXT sub = (PUSB_SUB_CONTEXT)Context;
    tFILTER_EXTENSION* ctx;
    UCHAR type;

    // A zero-length read has no packet to mirror.
    if (NumBytesTransferred == 0) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "empty read completion");
        return;
    }
    ctx = (sub != NULL && sub->Device != NULL) ? GetFilterExtension(sub->Device) : NULL;
    if (ctx == NULL) {
        return;
    }
    if (Pipe == sub->InterruptInPipe) {
        type = 4;
    } else if (sub->BulkInPipe != NULL) {
        // Readers are set on two pipes only, so one that is not the interrupt pipe is the bulk
        // one.
        type = 3;
    } else {
        return;
    }
    // Clamped before the cast, which would otherwise wrap: 70000 bytes would become 4464 instead
    // of 65535.
    DbgMirrorHciPacket(sub->Device, type, Buffer,
                       (USHORT)(NumBytesTransferred > 0xFFFF ? 0xFFFF : NumBytesTransferred));
}

NTSTATUS StopUsbReaders(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    PAGED_CODE();

    if (ctx == NULL || ctx->UsbSubContext.InterruptInPipe == NULL ||
        ctx->UsbSubContext.BulkInPipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Cancels the outstanding read and waits for its completion, hence PASSIVE_LEVEL. The reader
    // configuration stays, so StartUsbReaders can resume it.
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(ctx->UsbSubContext.InterruptInPipe),
                    WdfIoTargetCancelSentIo);
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(ctx->UsbSubContext.BulkInPipe),
                    WdfIoTargetCancelSentIo);
    return STATUS_SUCCESS;
}

NTSTATUS StartUsbReaders(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    PAGED_CODE();

    // Handles must already be in the extension's own sub-context; otherwise neither target is
    // touched.
    if (ctx == NULL || ctx->UsbSubContext.InterruptInPipe == NULL ||
        ctx->UsbSubContext.BulkInPipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(ctx->UsbSubContext.InterruptInPipe));
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "event reader start %#x", (unsigned)status);
    }
    return WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(ctx->UsbSubContext.BulkInPipe));
}
