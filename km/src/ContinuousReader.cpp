// Continuous readers of USB pipes: while the pipe's target is started the framework keeps the
// configured number of reads posted and hands each completed buffer to the driver's routine.
#include "Framework.h"

namespace km {
namespace {

EVT_WDF_REQUEST_COMPLETION_ROUTINE ReaderCompletion;

void PostRead(UsbPipe* pipe)
{
    const WDF_USB_CONTINUOUS_READER_CONFIG& c = pipe->readerConfig;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = pipe->Handle();
    WDFREQUEST request = nullptr;
    if (!NT_SUCCESS(WdfRequestCreate(&attributes, pipe->H(), &request)))
        return;
    WDFMEMORY memory = nullptr;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    if (!NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, 'RCmk',
                                    c.HeaderLength + c.TransferLength + c.TrailerLength, &memory,
                                    nullptr))) {
        WdfObjectDelete(request);
        return;
    }
    WDFMEMORY_OFFSET range{c.HeaderLength, c.TransferLength};
    if (!NT_SUCCESS(WdfUsbTargetPipeFormatRequestForRead((WDFUSBPIPE)pipe->Handle(), request,
                                                         memory, &range))) {
        WdfObjectDelete(request);
        return;
    }
    WdfRequestSetCompletionRoutine(request, ReaderCompletion, pipe);
    ++pipe->readsPosted;
    if (!WdfRequestSend(request, pipe->H(), WDF_NO_SEND_OPTIONS)) {
        --pipe->readsPosted;
        WdfObjectDelete(request);
    }
}

void ReaderCompletion(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                      WDFCONTEXT Context)
{
    auto* pipe = static_cast<UsbPipe*>(Context);
    --pipe->readsPosted;
    NTSTATUS status = Params->IoStatus.Status;
    PWDF_USB_REQUEST_COMPLETION_PARAMS usb = Params->Parameters.Usb.Completion;
    if (NT_SUCCESS(status) && pipe->readerConfig.EvtUsbTargetPipeReadComplete) {
        WDFMEMORY buffer = usb->Parameters.PipeRead.Buffer;
        size_t bytes = usb->Parameters.PipeRead.Length;
        RunCallback("EvtUsbTargetPipeReadComplete", DISPATCH_LEVEL, [&] {
            pipe->readerConfig.EvtUsbTargetPipeReadComplete(
                (WDFUSBPIPE)pipe->Handle(), buffer, bytes,
                pipe->readerConfig.EvtUsbTargetPipeReadCompleteContext);
        });
    }
    WdfObjectDelete(Request);
    // A read the target's stop cancelled is not posted again; a failed one stops the reader
    // after the driver was told, as the framework's readers-failed path does.
    if (pipe->state == WdfIoTargetStarted && NT_SUCCESS(status))
        PostRead(pipe);
    else if (!NT_SUCCESS(status) && status != STATUS_CANCELLED &&
             pipe->readerConfig.EvtUsbTargetPipeReadersFailed)
        pipe->readerConfig.EvtUsbTargetPipeReadersFailed((WDFUSBPIPE)pipe->Handle(), status,
                                                         usb ? usb->UsbdStatus : 0);
}

} // namespace

void StartContinuousReader(IoTarget* target)
{
    if (target->Type() != ObjType::UsbPipe)
        return;
    auto* pipe = static_cast<UsbPipe*>(target);
    if (!pipe->reader)
        return;
    int reads = pipe->readerConfig.NumPendingReads ? pipe->readerConfig.NumPendingReads : 2;
    while (pipe->readsPosted < reads)
        PostRead(pipe);
}

} // namespace km

using namespace km;

extern "C" NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE Pipe,
                                                           PWDF_USB_CONTINUOUS_READER_CONFIG Config)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfUsbTargetPipeConfigContinuousReader");
    auto* pipe = static_cast<UsbPipe*>(FromHandle(Pipe, "WdfUsbTargetPipeConfigContinuousReader"));
    if (Config == nullptr || Config->TransferLength == 0 ||
        Config->EvtUsbTargetPipeReadComplete == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (pipe->reader)
        return STATUS_INVALID_DEVICE_STATE;
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    pipe->reader = true;
    pipe->readerConfig = *Config;
    // The framework stops the target and starts it again around D0: it starts stopped here and
    // reads once started.
    return STATUS_SUCCESS;
}
