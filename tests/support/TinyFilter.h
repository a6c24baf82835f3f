// A tiny test-only filter driver over a minimal lower device. The filter's I/O callback runs what
// the test puts in kmtest::g_io, so each test (or table row) is one small, possibly broken, body.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kmhost/Kernel.h"
#include "kmhost/Pnp.h"
#include "kmhost/Scheduler.h"
#include "wdfusb.h"

namespace kmtest {

// Completes internal I/O controls with success: inside the call, or after `delay` from a thread of
// its own (then the IRP is pended). Device I/O controls write four bytes of output.
class Lower : public kmhost::LowerDevice {
  public:
    kmhost::Time delay = 0;
    int seen = 0;
    NTSTATUS DispatchInternalIoctl(PDEVICE_OBJECT, PIRP irp) override
    {
        ++seen;
        irp->IoStatus.Status = STATUS_SUCCESS;
        if (delay == 0) {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        IoMarkIrpPending(irp);
        kmhost::Sched().SpawnAt(kmhost::Sched().Now() + delay, "lower", DISPATCH_LEVEL,
                                [irp] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
        return STATUS_PENDING;
    }
    NTSTATUS DispatchDeviceIoctl(PDEVICE_OBJECT, PIRP irp) override
    {
        ++seen;
        memcpy(irp->AssociatedIrp.SystemBuffer, "\x01\x02\x03\x04", 4);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 4;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
};

inline std::function<void(WDFQUEUE, WDFREQUEST)> g_io;
inline WDFSPINLOCK g_lock;
inline WDFDEVICE g_device;

inline VOID TinyIo(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG)
{
    if (g_io)
        g_io(queue, request);
    else
        WdfRequestComplete(request, STATUS_SUCCESS);
}

inline NTSTATUS TinyAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WdfFdoInitSetFilter(init);
    NTSTATUS s = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &g_device);
    if (!NT_SUCCESS(s))
        return s;
    WDF_IO_QUEUE_CONFIG q;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&q, WdfIoQueueDispatchParallel);
    q.EvtIoInternalDeviceControl = TinyIo;
    s = WdfIoQueueCreate(g_device, &q, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(s))
        return s;
    WDF_OBJECT_ATTRIBUTES la;
    WDF_OBJECT_ATTRIBUTES_INIT(&la);
    la.ParentObject = g_device;
    return WdfSpinLockCreate(&la, &g_lock);
}

inline NTSTATUS TinyEntry(PDRIVER_OBJECT d, PUNICODE_STRING r)
{
    WDF_DRIVER_CONFIG c;
    WDF_DRIVER_CONFIG_INIT(&c, TinyAdd);
    return WdfDriverCreate(d, r, WDF_NO_OBJECT_ATTRIBUTES, &c, WDF_NO_HANDLE);
}

// An upper driver's internal I/O control sent to the top of the stack from a PASSIVE thread.
struct UpperRequest {
    PIRP irp = nullptr;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

inline NTSTATUS UpperDone(PDEVICE_OBJECT, PIRP irp, PVOID ctx)
{
    auto* u = static_cast<UpperRequest*>(ctx);
    u->done = true;
    u->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

inline void SendUpper(kmhost::DevNode* node, UpperRequest* u)
{
    kmhost::Sched().Spawn("upper", PASSIVE_LEVEL, [node, u] {
        u->irp = IoAllocateIrp(node->Top()->StackSize + 1, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(u->irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        IoSetCompletionRoutine(u->irp, UpperDone, u, TRUE, TRUE, TRUE);
        IoCallDriver(node->Top(), u->irp);
    });
}

// A fresh world with the tiny filter loaded, added over `lower` and started.
struct TinyWorld {
    kmhost::Driver* driver = nullptr;
    kmhost::DevNode* node = nullptr;

    void Start(uint64_t seed, kmhost::LowerDevice* lower)
    {
        kmhost::ResetKernel(seed);
        driver = kmhost::LoadDriver(TinyEntry, "kmtest");
        ASSERT_TRUE(driver->Loaded());
        node = kmhost::AddDevice(driver, lower, "USB\\VID_0000&PID_0000\\1");
        ASSERT_EQ(node->AddStatus(), STATUS_SUCCESS);
        ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    }
};

inline bool HasFinding(const std::string& rule, const std::string& textPart = "")
{
    for (auto& f : kmhost::Kernel().Findings())
        if (f.rule == rule && f.text.find(textPart) != std::string::npos)
            return true;
    return false;
}

} // namespace kmtest
