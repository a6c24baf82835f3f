// The I/O manager: IRP allocation, IoCallDriver, completion with completion routines, cancellation,
// built I/O-control IRPs, device objects and stacks, MDLs.
#include <map>
#include <set>

#include "Internal.h"
#include "Irp.h"
#include "usb.h"
#include "usbioctl.h"

namespace km {
namespace {

// What the I/O manager must do when a built IRP finishes.
struct BuiltIrp {
    PKEVENT event = nullptr;
    PIO_STATUS_BLOCK iosb = nullptr;
    ULONG method = METHOD_BUFFERED;
    PVOID outputBuffer = nullptr;
    ULONG outputLength = 0;
    // Owned by this record: FinishBuilt frees it, or the reset hook does if the IRP never
    // finishes. It stays null for METHOD_NEITHER.
    PVOID systemBuffer = nullptr;
    // The building thread and its stack: an event or status block there dies with the thread.
    kmhost::ThreadId builder = 0;
    // Half-open range. It stays 0..0 when the builder is not a logical thread, so OnStack is then
    // false for every pointer.
    uintptr_t stackLow = 0, stackHigh = 0;
};

void NoteBuilder(BuiltIrp& b)
{
    b.builder = S().Current();
    // Logical threads run on stacks of their own, not the OS thread's.
    if (b.builder != 0)
        S().CurrentStack(&b.stackLow, &b.stackHigh);
}

bool OnStack(const BuiltIrp& b, const void* p)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    return p != nullptr && a >= b.stackLow && a < b.stackHigh;
}

struct IrpState {
    // Allocated by IoAllocateIrp and not yet freed. Lookups compare the pointer value alone, so a
    // stale IRP can be tested without reading its memory.
    std::set<PIRP> live;
    std::set<PIRP> completing; // walked to the top, awaiting the builder
    std::map<PIRP, BuiltIrp> built;
    std::set<PIRP> deferred; // completed, completion routines waiting for their DPC
    std::set<PMDL> mdls;     // allocated by IoAllocateMdl, not yet freed
    KSPIN_LOCK cancelLock = 0;
};

IrpState& St()
{
    // Heap-allocated and never destroyed, so no static destructor can take it away from code that
    // runs late in shutdown. The second static registers the reset hook once, on first use; the
    // comma expression merely gives it a value.
    static IrpState& s = *new IrpState;
    static bool hooked = (AddResetHook([] {
                              for (PIRP irp : s.live)
                                  free(irp);
                              // The IRP holds just a pointer to its system buffer, so freeing the
                              // live IRPs above does not release these buffers. No event is set
                              // and no completion routine runs on this path.
                              for (auto& [irp, b] : s.built)
                                  free(b.systemBuffer);
                              for (PMDL mdl : s.mdls)
                                  free(mdl);
                              s.mdls.clear();
                              s.live.clear();
                              s.completing.clear();
                              s.built.clear();
                              s.deferred.clear();
                          }),
                          true);
    (void)hooked;
    return s;
}

void FinishBuilt(PIRP irp)
{
    auto it = St().built.find(irp);
    if (it == St().built.end())
        return;
    // Copied because the map entry is erased before the remaining steps use its fields.
    BuiltIrp b = it->second;
    // The I/O manager writes the status block and sets the event the builder gave: both must
    // still exist (the builder waits for the completion, or keeps them elsewhere).
    if (b.builder != 0 && S().Finished(b.builder) && (OnStack(b, b.event) || OnStack(b, b.iosb)))
        Violation("IRP_STORAGE_GONE",
                  "a built IRP completed into the event or status block of a thread that ended");
    St().built.erase(it);
    NTSTATUS status = irp->IoStatus.Status;
    // METHOD_BUFFERED output is copied back for success and warning statuses (e.g.
    // STATUS_BUFFER_OVERFLOW).
    if (b.method == METHOD_BUFFERED && b.outputBuffer != nullptr && !NT_ERROR(status)) {
        // Information comes from the driver, so it is clamped to the caller's buffer: 64 reported
        // against an outputLength of 16 copies 16 bytes. The system buffer is at least
        // outputLength long, so the read stays in range too.
        size_t n = irp->IoStatus.Information;
        if (n > b.outputLength)
            n = b.outputLength;
        memcpy(b.outputBuffer, b.systemBuffer, n);
    }
    // The status block must be filled while the IRP still exists and before the event tells the
    // builder to read it.
    if (b.iosb)
        *b.iosb = irp->IoStatus;
    free(b.systemBuffer);
    irp->AssociatedIrp.SystemBuffer = nullptr;
    if (irp->MdlAddress) {
        IoFreeMdl(irp->MdlAddress);
        irp->MdlAddress = nullptr;
    }
    PKEVENT event = b.event;
    IoFreeIrp(irp);
    // Signalling comes last. Once the event is set the builder may return, and the stack frame
    // holding the event and status block may be gone.
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// The IRPs whose dispatch routine runs on this logical thread, innermost last. A completion of the
// innermost one happens inside its IoCallDriver.
struct DispatchFrame {
    PIRP irp;
    bool deferred; // its completion was moved to a DPC
};
kmhost::LogicalLocal<std::vector<DispatchFrame>> tlsFrames;

// Walks the stack upwards calling completion routines, then finishes the IRP.
void CompletionWalk(PIRP Irp)
{
    // CurrentLocation counts down from StackCount + 1 as the IRP is sent and back up here. With
    // StackCount 2 and both locations used, the walk handles 1, then 2, and stops at 3.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(Irp);
        // The location moves up before the routine is called, so the routine sees the IRP
        // positioned at its own driver's location. loc still points at the lower one, where that
        // driver stored its routine, context and flags.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (loc->Control & SL_PENDING_RETURNED) != 0;
        NTSTATUS st = Irp->IoStatus.Status;
        PIO_COMPLETION_ROUTINE routine = loc->CompletionRoutine;
        // Success or error is judged from the status, and cancellation is a separate reason: a
        // cancelled IRP that ended in success still invokes a routine registered just for cancel.
        bool invoke =
            routine != nullptr && ((NT_SUCCESS(st) && (loc->Control & SL_INVOKE_ON_SUCCESS)) ||
                                   (!NT_SUCCESS(st) && (loc->Control & SL_INVOKE_ON_ERROR)) ||
                                   (Irp->Cancel && (loc->Control & SL_INVOKE_ON_CANCEL)));
        // Null once the walk has left the top location: a routine set by the IRP's allocator has
        // no device object of its own.
        PDEVICE_OBJECT upper = Irp->CurrentLocation <= Irp->StackCount
                                   ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                   : nullptr;
        PVOID context = loc->Context;
        // Cleared before the call, since the routine may free the IRP or send it down again.
        // Writing to loc afterwards could touch freed memory or wipe a newly set routine.
        loc->CompletionRoutine = nullptr;
        loc->Control = 0;
        if (invoke) {
            // The routine now owns the IRP and may already have freed it, so the walk leaves
            // without reading it again. A later IofCompleteRequest resumes from the location
            // above.
            if (routine(upper, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // Without a routine to do it, the pending mark is carried to the next location up,
            // where the next turn of the loop reads it into PendingReturned.
            IoMarkIrpPending(Irp);
        }
    }
    if (St().built.count(Irp)) {
        FinishBuilt(Irp);
    } else {
        // An IRP its allocator keeps: it stays allocated until IoFreeIrp or IoReuseIrp.
        St().completing.insert(Irp);
    }
}

// The bus completes URBs from its DPC: their completion routines run at DISPATCH_LEVEL also when
// the bus completes inside the submit. A URB failed before it reached the bus may complete at the
// caller's level, by seed.
void WalkAtCompletionLevel(PIRP Irp)
{
    KIRQL saved = CurrentIrql();
    bool raise = false;
    // A location must remain, because the control code and URB are read from it.
    if (saved < DISPATCH_LEVEL && Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(Irp);
        bool urb = loc->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
                   loc->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB;
        if (urb) {
            auto* u = static_cast<PURB>(loc->Parameters.Others.Argument1);
            bool early = u == nullptr || u->UrbHeader.Status == USBD_STATUS_INVALID_URB_FUNCTION ||
                         u->UrbHeader.Status == USBD_STATUS_DEVICE_GONE;
            // Every URB completion is raised except an early failure that also carries an error
            // status; that one stays at the caller's level about half the time.
            raise = !(early && NT_ERROR(Irp->IoStatus.Status) && S().Chance(0.5));
        }
    }
    if (raise)
        S().SetIrql(DISPATCH_LEVEL);
    CompletionWalk(Irp);
    // Uses the saved local alone, as the IRP may have been freed during the walk.
    if (raise)
        S().SetIrql(saved);
}

// A completion inside the IoCallDriver of its IRP may, by seed, be deferred to a DPC of its own,
// as if the completing driver had pended the IRP: both orders are legal and callers must cope.
bool DeferCompletion(PIRP Irp)
{
    std::vector<DispatchFrame>& frames = tlsFrames.Get();
    // Deferral needs the innermost dispatch on this thread to be for this very IRP. A completion
    // from another thread, or after IofCallDriver returned, finds no matching frame and walks at
    // once. The flag limits it to one deferral per frame.
    if (frames.empty() || frames.back().irp != Irp || frames.back().deferred || !S().InWorld() ||
        !S().Chance(S().DeferredCompletionChance()))
        return false;
    // IofCallDriver reads this flag after dispatch returns and reports STATUS_PENDING. The pending
    // mark set next makes the completion routine see the matching PendingReturned.
    frames.back().deferred = true;
    if (Irp->CurrentLocation <= Irp->StackCount) // not when the walk already left the top
        IoMarkIrpPending(Irp);
    // While the IRP is in this set, another IofCompleteRequest for it is a violation. The DPC
    // removes it before walking, so a completion routine that holds the IRP back can complete it
    // again later.
    St().deferred.insert(Irp);
    SpawnCallback("IoCompletionDpc", DISPATCH_LEVEL, [Irp] {
        St().deferred.erase(Irp);
        CompletionWalk(Irp);
    });
    return true;
}

} // namespace

bool IrpIsLive(PIRP irp)
{
    return St().live.count(irp) != 0;
}

} // namespace km

using namespace km;

extern "C" {

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    YieldPoint();
    // At least one location, so that IofCallDriver can be called once on the result.
    if (StackSize < 1)
        StackSize = 1;
    if (InjectFailure())
        return nullptr;
    size_t size = IoSizeOfIrp(StackSize);
    // aligned_alloc is given a size that is a multiple of the alignment: 200 rounds up to 208.
    // Irp->Size keeps the unrounded value.
    auto* irp = static_cast<PIRP>(aligned_alloc(16, (size + 15) & ~size_t(15)));
    IoInitializeIrp(irp, (USHORT)size, StackSize);
    St().live.insert(irp);
    return irp;
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    memset(Irp, 0, PacketSize);
    Irp->Type = 6;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // One past the last location, meaning not sent yet. With StackSize 3 this is 4, the first
    // IofCallDriver moves to 3, and the lowest usable location is 1. The stack array follows the
    // IRP header directly, and the pointer below starts just past its end.
    Irp->CurrentLocation = (CHAR)(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    InitializeListHead(&Irp->ThreadListEntry);
}

VOID IoFreeIrp(PIRP Irp)
{
    if (!St().live.count(Irp))
        Violation("IRP_FREED_TWICE", "IoFreeIrp of an IRP that is not allocated");
    // Forgotten before the memory is released, because a later allocation may get the same address
    // and must not inherit the old IRP's completing state.
    St().live.erase(Irp);
    St().completing.erase(Irp);
    free(Irp);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    // Read first, since IoInitializeIrp zeroes the whole packet. The stack locations are wiped
    // too, so the caller has to set up the next location and its completion routine again before
    // resending.
    CCHAR count = Irp->StackCount;
    USHORT size = Irp->Size;
    // Without this the next completion would be taken for one that already walked to the top, and
    // its completion routines would be skipped.
    St().completing.erase(Irp);
    IoInitializeIrp(Irp, size, count);
    Irp->IoStatus.Status = Iostatus;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    YieldPoint();
    // An IRP with StackCount 1 starts at 2: the first call moves it to 1, and a second call from
    // there stops here.
    if (Irp->CurrentLocation <= 1)
        Violation("NO_MORE_IRP_STACK_LOCATIONS", "IoCallDriver with no stack location left");
    // The number and the pointer describe the same position and must move together. What the
    // caller prepared as the next location becomes the current one for the driver below.
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(Irp);
    loc->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[loc->MajorFunction];
    // Popped also when a bug check or a world reset unwinds through here.
    struct FrameGuard {
        // Pushed before dispatch runs, so that a completion inside it finds its frame in
        // DeferCompletion.
        explicit FrameGuard(PIRP irp) { tlsFrames.Get().push_back({irp, false}); }
        ~FrameGuard() { tlsFrames.Get().pop_back(); }
    } guard(Irp);
    NTSTATUS status;
    if (dispatch == nullptr) {
        // No driver code will see this IRP, so it is completed here. The status is returned as a
        // constant because the completion may free the IRP.
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        status = dispatch(DeviceObject, Irp);
    }
    // A completion moved to a DPC makes the call pending for the caller, whatever the driver
    // returned.
    return tlsFrames.Get().back().deferred ? STATUS_PENDING : status;
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    // Checked before any field is read, because the memory of a freed IRP must not be touched. An
    // IRP still waiting for its completion DPC counts as completed already.
    if (!St().live.count(Irp) || St().deferred.count(Irp))
        Violation("REQUEST_COMPLETED_TWICE", "IoCompleteRequest of an IRP that no longer exists");
    if (Irp->IoStatus.Status == STATUS_PENDING)
        Violation("IRP_COMPLETED_PENDING", "IoCompleteRequest with STATUS_PENDING");
    if (Irp->CancelRoutine != nullptr)
        Violation("CANCEL_ROUTINE_SET_AT_COMPLETION",
                  "IoCompleteRequest with a cancel routine still set");
    if (St().completing.count(Irp)) {
        // The builder finishing an IRP that a completion routine held back.
        St().completing.erase(Irp);
        FinishBuilt(Irp);
        return;
    }
    // When this returns true the DPC owns the walk, and the IRP must not be touched here again.
    if (DeferCompletion(Irp))
        return;
    WalkAtCompletionLevel(Irp);
}

BOOLEAN IoCancelIrp(PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    YieldPoint();
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is taken, so a driver that installs its cancel routine too late for
    // this call can still find the IRP cancelled by testing the flag.
    Irp->Cancel = TRUE;
    // Exchanging the routine for null lets one party claim it: either this call runs it or the
    // driver that cleared it first completes the IRP normally. It also satisfies the check in
    // IofCompleteRequest.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        // FALSE means that no cancel routine ran; the Cancel flag stays set.
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // Stored before the call, because the routine needs it to drop the lock and restore the level.
    // The lock is not released here, and the IRP may be gone when the routine returns.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT dev = Irp->CurrentLocation <= Irp->StackCount
                             ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                             : nullptr;
    // The cancel routine releases the cancel spin lock with
    // IoReleaseCancelSpinLock(Irp->CancelIrql).
    routine(dev, Irp);
    return TRUE;
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql)
{
    km::Out(Irql, KeAcquireSpinLockRaiseToDpc(&St().cancelLock));
}
VOID IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&St().cancelLock, Irql);
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                  PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel)
{
    // On failure nothing is stored in the IRP, so the caller must not send it expecting its
    // routine to run.
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError,
                           InvokeOnCancel);
    return STATUS_SUCCESS;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (irp == nullptr)
        return nullptr;
    BuiltIrp b;
    b.event = Event;
    b.iosb = IoStatusBlock;
    b.method = METHOD_FROM_CTL_CODE(IoControlCode);
    b.outputBuffer = OutputBuffer;
    b.outputLength = OutputBufferLength;
    // The IRP has not been sent, so the parameters go in the next location, which the first
    // IofCallDriver makes current.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    if (b.method == METHOD_BUFFERED) {
        // One buffer serves both directions and takes the larger length: 8 bytes in and 64 out
        // allocate 64. Zero lengths still allocate one byte, so the driver gets a real pointer.
        size_t n = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        b.systemBuffer = calloc(1, n ? n : 1);
        if (InputBuffer && InputBufferLength)
            memcpy(b.systemBuffer, InputBuffer, InputBufferLength);
        irp->AssociatedIrp.SystemBuffer = b.systemBuffer;
    } else if (b.method == METHOD_NEITHER) {
        // The driver gets the caller's own pointers. Nothing is copied in, and FinishBuilt copies
        // nothing back.
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    } else {
        // Direct methods copy the input, while the output is described by an MDL over the caller's
        // buffer. FinishBuilt frees both.
        irp->AssociatedIrp.SystemBuffer = b.systemBuffer =
            calloc(1, InputBufferLength ? InputBufferLength : 1);
        if (InputBuffer && InputBufferLength)
            memcpy(b.systemBuffer, InputBuffer, InputBufferLength);
        if (OutputBuffer && OutputBufferLength)
            irp->MdlAddress =
                IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, nullptr);
    }
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    // Must come before the record is copied into the map, or the stack check at completion would
    // lack the builder.
    NoteBuilder(b);
    St().built[irp] = b;
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (irp == nullptr)
        return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = (UCHAR)MajorFunction;
    next->Parameters.Read.Length = Length;
    // Without an offset the field stays zero from IoInitializeIrp.
    if (StartingOffset)
        next->Parameters.Read.ByteOffset = *StartingOffset;
    irp->UserBuffer = Buffer;
    BuiltIrp b;
    b.event = Event;
    b.iosb = IoStatusBlock;
    // Recorded as METHOD_NEITHER so that FinishBuilt does no copy: the driver works on UserBuffer
    // directly and there is no system buffer.
    b.method = METHOD_NEITHER;
    NoteBuilder(b);
    St().built[irp] = b;
    return irp;
}

static NTSTATUS ForwardSyncCompletion(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    // Context is the event on the waiting thread's stack. Stopping the walk afterwards leaves the
    // IRP with the forwarding driver, which still has to complete it.
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

BOOLEAN IoForwardIrpSynchronously(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoForwardIrpSynchronously");
    // FALSE means the IRP was not sent; it is still the caller's to complete.
    if (Irp->CurrentLocation <= 1)
        return FALSE;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // All three conditions are enabled so the routine runs whatever the outcome; otherwise a
    // pended IRP would leave the wait below without a signal.
    IoSetCompletionRoutine(Irp, ForwardSyncCompletion, &event, TRUE, TRUE, TRUE);
    // Any other return means that the routine already ran inside the call. Waiting on
    // STATUS_PENDING also keeps the stack event alive until it is set. The result is in
    // Irp->IoStatus; TRUE just says that the IRP was forwarded.
    if (IoCallDriver(DeviceObject, Irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return TRUE;
}

// ---------------------------------------------------------------- device objects
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject)
{
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    km::Out(DeviceObject, km::NewDeviceObject(DriverObject, DeviceExtensionSize, DeviceType,
                                              DeviceCharacteristics));
    return STATUS_SUCCESS;
}

} // extern "C"

PDEVICE_OBJECT km::NewDeviceObject(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                   DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics)
{
    // The extension sits right behind the device object in one zeroed block, so IoDeleteDevice
    // releases both with a single free.
    auto* dev = static_cast<PDEVICE_OBJECT>(calloc(1, sizeof(DEVICE_OBJECT) + DeviceExtensionSize));
    dev->Type = 3;
    dev->Size = (USHORT)(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    dev->ReferenceCount = 1;
    dev->DriverObject = DriverObject;
    dev->DeviceType = DeviceType;
    dev->Characteristics = DeviceCharacteristics;
    dev->StackSize = 1;
    dev->Flags = DO_DEVICE_INITIALIZING;
    dev->DeviceExtension = DeviceExtensionSize ? (PVOID)(dev + 1) : nullptr;
    if (DriverObject) {
        // Pushed at the head of the driver's list, so the newest device comes first.
        dev->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = dev;
    }
    return dev;
}

extern "C" {

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    PDRIVER_OBJECT drv = DeviceObject->DriverObject;
    if (drv) {
        // Walks the links themselves rather than the devices, so removing the first entry and a
        // later one is the same store.
        for (PDEVICE_OBJECT* p = &drv->DeviceObject; *p; p = &(*p)->NextDevice)
            if (*p == DeviceObject) {
                km::Out(p, DeviceObject->NextDevice);
                break;
            }
    }
    free(DeviceObject);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    while (DeviceObject->AttachedDevice)
        DeviceObject = DeviceObject->AttachedDevice;
    return DeviceObject;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    top->ReferenceCount++;
    return top;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    // The new device goes above the current top, even when TargetDevice is lower down. With B
    // already on A, attaching C to A links it to B, returns B, and raises the StackSize from 2 to
    // 3, so IRPs built for C have a location for every level.
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
    return top;
}

VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    // Takes the lower device, the one returned by the attach call, and not the device that is
    // leaving.
    TargetDevice->AttachedDevice = nullptr;
}

LONG_PTR ObfReferenceObject(PVOID Object)
{
    // No count is kept here; the result is a constant.
    return 1;
}
LONG_PTR ObfDereferenceObject(PVOID Object)
{
    return 0;
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
    PDEVICE_OBJECT dev = FindDeviceByInterfaceName(Narrow(ObjectName));
    if (dev == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // One file object is shared by all callers, so its address does not identify an open.
    static FILE_OBJECT dummy;
    km::Out(FileObject, &dummy);
    // The top of the stack is returned, so requests sent to it pass through attached filters
    // first.
    km::Out(DeviceObject, IoGetAttachedDevice(dev));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- MDLs
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp)
{
    if (InjectFailure())
        return nullptr;
    auto* mdl = static_cast<PMDL>(calloc(1, sizeof(MDL)));
    mdl->Size = sizeof(MDL);
    // The full address is kept in StartVa with a zero ByteOffset, not split at a page boundary.
    // The mapping code adds the two, so the sum is what matters.
    mdl->StartVa = VirtualAddress;
    mdl->ByteOffset = 0;
    mdl->ByteCount = Length;
    // A secondary buffer is not linked to the IRP, so its caller has to keep the returned pointer.
    if (Irp != nullptr && !SecondaryBuffer)
        Irp->MdlAddress = mdl;
    St().mdls.insert(mdl);
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl)
{
    St().mdls.erase(Mdl);
    free(Mdl);
}
VOID MmBuildMdlForNonPagedPool(PMDL Mdl)
{
    Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    Mdl->MappedSystemVa = (PCHAR)Mdl->StartVa + Mdl->ByteOffset;
}
VOID MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    // Just the flag changes; no memory is pinned or probed.
    Mdl->MdlFlags |= MDL_PAGES_LOCKED;
}
VOID MmUnlockPages(PMDL Mdl)
{
    Mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority)
{
    // Mapping needs system PTEs; injected allocation failures make it fail.
    if (InjectFailure())
        return nullptr;
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    // The mapping is the original address itself, which is why MmUnmapLockedPages has nothing to
    // release.
    Mdl->MappedSystemVa = (PCHAR)Mdl->StartVa + Mdl->ByteOffset;
    return Mdl->MappedSystemVa;
}
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL Mdl) {}

} // extern "C"
