// A built I/O-control IRP completes into its builder's event and status block: when they lived
// on a thread that has ended by then, the verifier names it; a builder that waits is fine.
#include <gtest/gtest.h>

#include <kmhost/Kernel.h>
#include <kmhost/Pnp.h>
#include <kmhost/Scheduler.h>

#include <ntddk.h>

namespace {

struct Pended {
    PIRP irp = nullptr;
};

// A device that keeps every IRP until the test completes it.
PDEVICE_OBJECT KeepingDevice(Pended* pended)
{
    return kmhost::CreateHostDevice([pended](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        pended->irp = irp;
        return STATUS_PENDING;
    });
}

void CompleteLater(Pended* pended)
{
    kmhost::Sched().SpawnAt(kmhost::Sched().Now() + 10000, "late-completion", DISPATCH_LEVEL,
                            [pended] {
                                pended->irp->IoStatus.Status = STATUS_SUCCESS;
                                IoCompleteRequest(pended->irp, IO_NO_INCREMENT);
                            });
}

TEST(BuiltIrpStorage, CompletionIntoAnEndedThreadIsAFinding)
{
    for (bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "builder waits" : "builder returns");
        kmhost::ResetKernel(1);
        Pended pended;
        PDEVICE_OBJECT device = KeepingDevice(&pended);
        kmhost::Sched().Spawn("builder", PASSIVE_LEVEL, [&, waits] {
            KEVENT event;
            IO_STATUS_BLOCK iosb;
            UCHAR buffer[8] = {};
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            PIRP irp = IoBuildDeviceIoControlRequest(0x00410014, device, buffer, sizeof buffer,
                                                     buffer, sizeof buffer, FALSE, &event, &iosb);
            if (IoCallDriver(device, irp) == STATUS_PENDING && waits)
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        });
        CompleteLater(&pended);
        bool ran = kmhost::Sched().RunUntilIdle();
        EXPECT_EQ(ran, waits);
        if (!waits) {
            EXPECT_EQ(kmhost::Kernel().BugCheck().rule, "IRP_STORAGE_GONE");
        }
    }
    kmhost::ResetKernel(1);
}

} // namespace
