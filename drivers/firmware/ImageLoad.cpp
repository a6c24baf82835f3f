// Controller-requested image load: the work item that loads the flavour the controller asked
// for while the stack's commands are held.
#include <ntddk.h>
#include <wdf.h>

#include "BringUp.h"
#include "CommandCompleteMatch.h"
#include "DbgDevIfc.h"
#include "FwLoader.h"
#include "FwTrace.h"
#include "HciTransport.h"
#include "Platform.h"
#include "Recovery.h"
#include "UrbRouter.h"
#include "VendorEvents.h"

// Carries out one image load from a work item: a DDC write, the image stream, a wait for the load
// result and a second DDC write, after which the loaded flavour is recorded. The steps share
// DownloadState, DownloadStatus and DownloadWait in the filter extension; the thread sleeps on the
// event and then reads the status. The event must therefore be cleared before the command whose
// answer it announces is sent. Once the extension is found, success, failure and abort alike end
// in ImageLoadFinish, which either queues a product reset or lets the held commands go.
#define IMAGE_LOAD_DDC_WAIT_100NS (4LL * 1000 * 10000)
// Both limits count units of 100 ns: 2 * 1000 * 10000 is 20,000,000 units, or 2 seconds, and the
// DDC limit above is 4 seconds.
#define IMAGE_LOAD_RESULT_WAIT_100NS (2LL * 1000 * 10000)

// One DDC entry each (length 3, 16-bit id, one value), before and after the image.
static const UCHAR DdcWritePreLoadCmd[DDC_WRITE_PRE_LOAD_LENGTH] = {0x8B, 0xFC, 0x04, 0x03,
                                                                    0x1E, 0x02, 0x01};
// Differs from the pre-load command only in its last byte, the entry's value, which goes from 1
// back to 0.
static const UCHAR DdcWritePostLoadCmd[DDC_WRITE_PRE_LOAD_LENGTH] = {0x8B, 0xFC, 0x04, 0x03,
                                                                     0x1E, 0x02, 0x00};

static NTSTATUS ImageLoadWait(tFILTER_EXTENSION* Ctx, LONGLONG Timeout100ns)
{
    LARGE_INTEGER timeout;
    // A negative timeout is relative to now; a positive one would be taken as an absolute system
    // time.
    timeout.QuadPart = -Timeout100ns;
    // The wait reports an expired timeout as STATUS_TIMEOUT, which NT_SUCCESS counts as success.
    // Callers must compare the result with STATUS_SUCCESS instead.
    return KeWaitForSingleObject(&Ctx->DownloadWait.Event, Executive, KernelMode, FALSE, &timeout);
}

// Returns the controller's own status byte when a reply arrives, so a refusal can be a small
// positive number such as 0x0C. NT_SUCCESS accepts that, and STATUS_TIMEOUT too, so callers must
// test for STATUS_SUCCESS.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS ImageLoadDdcWrite(_In_ WDFDEVICE Device, _In_ UCHAR After)
{
    HCI_PACKET_BUFFER command;
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;

    PAGED_CODE();

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_PARAMETER;
    }
    // State, expected opcode and event are all prepared before the send. Clearing the event
    // afterwards could erase the signal of a quick reply and turn it into a timeout.
    ctx->DownloadState = 4;
    ctx->DownloadWait.ExpectedOpcode = DDC_WRITE_OPCODE_FC8B;
    KeClearEvent(&ctx->DownloadWait.Event);

    RtlZeroMemory(&command, sizeof(command));
    RtlCopyMemory(command.Bytes, After ? DdcWritePostLoadCmd : DdcWritePreLoadCmd,
                  DDC_WRITE_PRE_LOAD_LENGTH);
    status = HciSendCommandWithRetry(target, &command, DDC_WRITE_PRE_LOAD_LENGTH, FALSE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "image-load DDC write %u not sent: 0x%08X",
                 (unsigned)After, (unsigned)status);
        return status;
    }
    if (ImageLoadWait(ctx, IMAGE_LOAD_DDC_WAIT_100NS) != STATUS_SUCCESS) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "image-load DDC write %u: no reply",
                 (unsigned)After);
        return STATUS_TIMEOUT;
    }
    if (ctx->DownloadStatus != 0) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "image-load DDC write %u: 0x%08X",
                 (unsigned)After, (unsigned)ctx->DownloadStatus);
    }
    return (NTSTATUS)ctx->DownloadStatus;
}

static VOID ImageLoadFinish(WDFDEVICE Device, tFILTER_EXTENSION* Ctx, BOOLEAN RecoveryWanted)
{
    BOOLEAN resetQueued = FALSE;
    NTSTATUS status;

    // A reset is queued only if the load asked for it, the reset interface is present, recovery is
    // not disabled and test mode is off. If any of these fails, or queueing fails, resetQueued
    // stays FALSE.
    if (RecoveryWanted && Ctx->DeviceResetInterfacePresent == 1 && Ctx->RecoveryDisabled == 0 &&
        Ctx->TestMode == 0) {
        Ctx->RecoveryReason = 2;
        status = QueueProductReset(Ctx, NULL);
        if (NT_SUCCESS(status)) {
            resetQueued = TRUE;
        } else {
            TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "image load: no product reset 0x%08X",
                     (unsigned)status);
        }
    }
    // The held commands wait for the product reset only when one is on its way.
    if (!resetQueued && Ctx->TestMode == 0) {
        status = ReleaseHeldRequests(Device);
        if (!NT_SUCCESS(status)) {
            TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "held requests not released: 0x%08X",
                     (unsigned)status);
        }
    }

    // The download fields return to idle on every path, so the next load does not start with this
    // one's state or abort flag.
    Ctx->DownloadStatus = 0;
    Ctx->DownloadState = 0;
    Ctx->ImageLoadAbort = 0;
    // In test mode the hold is lifted through the debug device, and its command queue is then
    // started; the normal release above is skipped.
    if (Ctx->TestMode != 0) {
        DbgDevIfcSetHold(Ctx->DbgDevice, FALSE);
        DbgDevIfcKickCommandQueue(Ctx->DbgDevice);
    }
}

// The load, at PASSIVE_LEVEL.
_Use_decl_annotations_ VOID ImageLoadWorkItemCallback(WDFWORKITEM WorkItem)
{
    WDFDEVICE device = (WDFDEVICE)WdfWorkItemGetParentObject(WorkItem);
    tFILTER_EXTENSION* ctx = (device != NULL) ? GetFilterExtension(device) : NULL;
    BOOLEAN recovery = FALSE;
    ULONG result = 0;
    UCHAR flags;
    NTSTATUS status;

    PAGED_CODE();

    if (ctx == NULL) {
        // Without an extension there is no state to restore, so only the work item itself is
        // deleted.
        WdfObjectDelete(WorkItem);
        return;
    }
    // Cleared at the start so that an abort left from earlier does not stop this load. If it is
    // set again later, the failures below no longer ask for recovery.
    ctx->ImageLoadAbort = 0;
    flags = (ctx->ImageLoadFlavour == 1) ? FW_LOAD_REQUESTED_ALTERNATE : FW_LOAD_REQUESTED;
    TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "image load of flavour %u",
             (unsigned)ctx->ImageLoadFlavour);

    status = ImageLoadDdcWrite(device, 0);
    if (status != STATUS_SUCCESS) {
        recovery = (ctx->ImageLoadAbort == 0) ? TRUE : FALSE;
        goto End;
    }

    // State 2 is what lets FwDownloadRequestedImage switch to state 3 just before its last
    // command. The event is cleared here and not after the stream, because the result may arrive
    // before that call returns.
    ctx->DownloadState = 2;
    KeClearEvent(&ctx->DownloadWait.Event);
    status = FwDownloadRequestedImage(device, flags);
    if (!NT_SUCCESS(status)) {
        // A stream that fails leaves recovery FALSE, so ImageLoadFinish queues no reset for it.
        goto End;
    }

    // The stream entered state 3 before its last command; the result may already be in.
    ctx->DownloadState = 3;
    if (ImageLoadWait(ctx, IMAGE_LOAD_RESULT_WAIT_100NS) != STATUS_SUCCESS) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "image load: no result");
        recovery = TRUE;
        goto End;
    }
    // The abort flag is tested before DownloadStatus is read, so a wake-up during an abort is not
    // taken as a load result.
    if (ctx->ImageLoadAbort != 0) {
        goto End;
    }
    // Saved now because the second DDC write reports its own outcome in the same field. A rejected
    // image does not skip that write; the saved value only keeps the flavour from being recorded.
    result = ctx->DownloadStatus;
    if (result != 0) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "image load: result 0x%02X",
                 (unsigned)result);
    }

    status = ImageLoadDdcWrite(device, 1);
    if (status != STATUS_SUCCESS) {
        recovery = (ctx->ImageLoadAbort == 0) ? TRUE : FALSE;
        goto End;
    }
    // A rejected image is not loaded: its flavour is not recorded.
    if (ctx->DownloadStatus == 0 && result == 0) {
        // The registry is written first and the copy in the extension follows only on success, so
        // a failed write does not leave memory claiming a flavour that was not stored.
        status = RegWriteDclLastLoadedCodec(device, ctx->ImageLoadFlavour);
        if (NT_SUCCESS(status)) {
            ctx->DclLastLoadedCodec = ctx->ImageLoadFlavour;
        } else {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "DclLastLoadedCodec not written 0x%08X",
                     (unsigned)status);
        }
    }

End:
    ImageLoadFinish(device, ctx, recovery);
    WdfObjectDelete(WorkItem);
}

// Each call creates a new work item, which the callback deletes when it ends. Success means only
// that the load is queued; its outcome is not returned here.
_Use_decl_annotations_ NTSTATUS QueueImageLoadWorkItem(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = GetFilterExtension(Device);
    WDF_WORKITEM_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFWORKITEM workItem;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WDF_WORKITEM_CONFIG_INIT(&config, ImageLoadWorkItemCallback);
    // Serialization with the parent's callbacks is requested only outside test mode.
    config.AutomaticSerialization = (ctx->TestMode != 0) ? FALSE : TRUE;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The parent link is also how the callback finds its device, through
    // WdfWorkItemGetParentObject.
    attributes.ParentObject = Device;
    status = WdfWorkItemCreate(&config, &attributes, &workItem);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "image-load work item: 0x%08X",
                 (unsigned)status);
        return status;
    }
    WdfWorkItemEnqueue(workItem);
    return status;
}
