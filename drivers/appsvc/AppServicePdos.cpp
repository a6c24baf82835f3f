// The app-service table and its raw child devices.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvcPower.h"

// not yet built: the entries come with the app services.
APP_SERVICE_DESCRIPTOR AppServiceTable[APP_SERVICE_COUNT] = {};

// not yet built
NTSTATUS RpdoCreate(WDFDEVICE Parent, PAPP_SERVICE_DESCRIPTOR Table, ULONG Index, UCHAR Flag,
                    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL Handler)
{
    UNREFERENCED_PARAMETER(Parent);
    UNREFERENCED_PARAMETER(Table);
    UNREFERENCED_PARAMETER(Index);
    UNREFERENCED_PARAMETER(Flag);
    UNREFERENCED_PARAMETER(Handler);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
_Use_decl_annotations_ VOID AppServiceEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request,
                                                         size_t OutputBufferLength,
                                                         size_t InputBufferLength,
                                                         ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    UNREFERENCED_PARAMETER(IoControlCode);
    WdfRequestComplete(Request, STATUS_NOT_SUPPORTED);
}
