// Static child PDOs of an FDO or filter (raw devices), their file objects, the framework's object
// locks, and the user-mode clients that open device interfaces and send them I/O.
#include <algorithm>
#include <map>

#include "DeviceInit.h"
#include "Irp.h"
#include "kmhost/Files.h"
#include "kmhost/Pnp.h"

namespace km {
namespace {

// The framework's file object, paired with one WDM FILE_OBJECT. DispatchFileIrp creates it on a
// create IRP and enters it in ClientState::files; ForgetFile takes it out and deletes it. The
// driver may not delete it itself.
class FileObj : public Object {
  public:
    FileObj() : Object(ObjType::FileObject) {}
    Device* device = nullptr;
    PFILE_OBJECT wdm = nullptr;
    std::u16string name;
    // Points into name's storage, so name must not change once this is set.
    UNICODE_STRING nameString{};

  protected:
    bool DriverMayDelete() const override { return false; }
};

// A client's view of one open. The entry exists while the create IRP is still running, but open
// turns true after the create succeeded, and until then reads, writes and closes are refused.
struct Handle {
    Device* device = nullptr;
    std::shared_ptr<FILE_OBJECT> fileObject; // the I/O manager's, with the name it carries
    // Holds the characters that fileObject->FileName points to, so both must live equally long.
    std::shared_ptr<std::u16string> name;
    PFILE_OBJECT file = nullptr;
    FileObj* wdf = nullptr;
    bool open = false;
};

// State shared by the framework side and the simulated clients. Being maps, files and handles keep
// references to their entries valid while other entries come and go, which Call relies on when it
// blocks with a Handle reference.
struct ClientState {
    std::map<PFILE_OBJECT, FileObj*> files;
    std::map<int, Handle> handles;
    // Starts at 1 because OpenFile returns 0 for failure.
    int next = 1;
    std::vector<std::shared_ptr<kmhost::UserIo>> outstanding;
    std::map<PIRP, PFILE_OBJECT> userIrps; // a client's IRPs not yet completed, by file
    std::vector<PDEVICE_OBJECT> childObjects; // device objects of PDOs not yet deleted
};

// The reset hook is added once, on first use. It frees the device objects still listed in
// childObjects, which is why a deleted one has to leave that list first.
ClientState& C()
{
    static ClientState& s = *new ClientState;
    static bool hooked = (AddResetHook([] {
                              s.files.clear();
                              s.handles.clear();
                              s.outstanding.clear();
                              s.userIrps.clear();
                              for (PDEVICE_OBJECT d : s.childObjects)
                                  free(d);
                              s.childObjects.clear();
                              s.next = 1;
                          }),
                          true);
    (void)hooked;
    return s;
}

// The security descriptor's access check for the SIDs a caller carries.
bool AccessAllowed(const std::string& sddl, kmhost::Caller caller)
{
    // A device without a descriptor admits every caller.
    if (sddl.empty())
        return true;
    // SIDs that each caller carries: Everyone and Authenticated Users. Administrators add BA, and
    // System adds both SY and BA.
    std::vector<std::string> sids = {"WD", "AU"};
    if (caller == kmhost::Caller::Administrator)
        sids.push_back("BA");
    if (caller == kmhost::Caller::System) {
        sids.push_back("SY");
        sids.push_back("BA");
    }
    // "D:P(A;;GA;;;SY)(A;;GA;;;BA)": allow ACEs (A) name the trustee in their sixth field.
    size_t pos = 0;
    while ((pos = sddl.find('(', pos)) != std::string::npos) {
        size_t end = sddl.find(')', pos);
        if (end == std::string::npos)
            break;
        std::string ace = sddl.substr(pos + 1, end - pos - 1);
        std::vector<std::string> fields;
        size_t start = 0;
        // Runs one step past the end so that the last field is stored too: "A;;GA;;;SY" gives six
        // fields, with "SY" at index 5. For an administrator the sample descriptor fails on its
        // first entry and passes on the second.
        for (size_t i = 0; i <= ace.size(); ++i)
            if (i == ace.size() || ace[i] == ';') {
                fields.push_back(ace.substr(start, i - start));
                start = i + 1;
            }
        if (fields.size() >= 6 && fields[0] == "A" &&
            std::find(sids.begin(), sids.end(), fields[5]) != sids.end())
            return true;
        pos = end + 1;
    }
    // Reached when no entry names a carried SID, and also for a descriptor with no complete entry:
    // access is refused.
    return false;
}


// A received request for a create, cleanup or close IRP that the driver's file callback gets.
Request* FileRequest(Device* d, PIRP irp)
{
    // The request becomes a child of the device and uses the driver's request attributes if it set
    // any. On null the IRP is untouched and the caller still has to complete it.
    NTSTATUS status;
    Request* r = CreateObject<Request>(d->hasRequestAttributes ? &d->requestAttributes : nullptr, d,
                                       &status);
    if (r == nullptr)
        return nullptr;
    r->irp = irp;
    r->received = true;
    r->device = d;
    return r;
}

// The result is stored before IoCompleteRequest, because completion can free the IRP, as
// OnUserIoDone does. Callers must not touch irp afterwards.
void CompleteIrp(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Requests of the file still waiting in the device's queues go when its handle is cleaned up.
void CancelQueuedRequestsOf(Device* d, WDFFILEOBJECT file)
{
    // Walks copies of the child list and of the pending list, since completing a request can run
    // driver code and the loop itself erases from pending.
    for (Object* c : std::vector<Object*>(d->Children())) {
        if (c->Type() != ObjType::Queue)
            continue;
        auto* q = static_cast<Queue*>(c);
        for (Request* r : std::vector<Request*>(q->pending.begin(), q->pending.end())) {
            if (r->irp == nullptr || FileObjectOfIrp(r->irp) != file)
                continue;
            // Taken off the queue and marked driver-owned before completion, so it ends like a
            // request the driver was handed and can't be presented any more.
            q->pending.erase(std::find(q->pending.begin(), q->pending.end(), r));
            r->state = ReqState::DriverOwned;
            r->queue = nullptr;
            WdfRequestComplete(r->H(), STATUS_CANCELLED);
        }
    }
}

// Does without IRPs what a cleanup and a close IRP do in DispatchFileIrp, in the same order:
// cleanup callback, cancelling of queued requests, close callback. The file object remains, and
// the caller drops it with ForgetFile.
void RunFileCleanupAndClose(Device* d, FileObj* f)
{
    WDFFILEOBJECT h = (WDFFILEOBJECT)f->Handle();
    if (d->fileConfig.EvtFileCleanup)
        RunCallback("EvtFileCleanup", PASSIVE_LEVEL, [&] { d->fileConfig.EvtFileCleanup(h); });
    CancelQueuedRequestsOf(d, h);
    if (d->fileConfig.EvtFileClose)
        RunCallback("EvtFileClose", PASSIVE_LEVEL, [&] { d->fileConfig.EvtFileClose(h); });
}

void ForgetFile(FileObj* f)
{
    // Out of the map first, so FileObjectOfIrp can't hand out an object that is being deleted.
    C().files.erase(f->wdm);
    f->Delete();
}

// The IRQL each object lock's holder had before it took the lock.
std::map<Object*, KIRQL>& ObjectLockIrql()
{
    static std::map<Object*, KIRQL>& m = *new std::map<Object*, KIRQL>;
    static bool hooked = (AddResetHook([] { m.clear(); }), true);
    (void)hooked;
    return m;
}

} // namespace

// Finds the device that offers an interface link. Removed devices and PDOs not yet reported by
// their parent are passed over, so clients can't open them.
Device* DeviceOfLink(const std::string& link)
{
    for (Object* o : LiveObjects()) {
        if (o->Type() != ObjType::Device || o->Deleted())
            continue;
        auto* d = static_cast<Device*>(o);
        if (d->removed || (d->isPdo && !d->childPresent))
            continue;
        for (auto& [g, l] : d->interfaces)
            if (kmhost::Utf8((const WCHAR*)l.c_str()) == link)
                return d;
    }
    return nullptr;
}

WDFFILEOBJECT FileObjectOfIrp(PIRP irp)
{
    // Null when the IRP carries no FILE_OBJECT or when no framework file object was made for it,
    // as with a driver that configured no file handling.
    PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (fo == nullptr)
        return nullptr;
    auto it = C().files.find(fo);
    return it == C().files.end() ? nullptr : (WDFFILEOBJECT)it->second->Handle();
}

// Copies the settings made on the init structure into the device. Inits that aren't for a PDO are
// accepted as well and leave parentDevice null.
void AdoptChildInit(Device* d, PWDFDEVICE_INIT init)
{
    d->fileConfig = init->fileConfig;
    d->fileAttributes = init->fileAttributes;
    d->hasFileAttributes = init->hasFileAttributes;
    d->requestAttributes = init->requestAttributes;
    d->hasRequestAttributes = init->hasRequestAttributes;
    d->sddl = init->sddl;
    d->raw = init->raw;
    d->pdoDeviceId = init->pdoDeviceId;
    d->pdoInstanceId = init->pdoInstanceId;
    d->description = init->description;
    d->location = init->location;
    d->parentDevice = init->isPdo ? init->parent : nullptr;
}

// A PDO whose requests may go to the parent's queues and targets gets the stack locations the
// parent's stack needs.
void NoteChildDeviceObject(Device* d)
{
    C().childObjects.push_back(d->wdm);
    // One location for the child on top of the parent's whole stack: a parent stack of 3 gives 4.
    // Call allocates its IRPs by this size, so a forwarded request doesn't run out of locations.
    if (d->parentDevice && d->parentDevice->wdm)
        d->wdm->StackSize = CCHAR(IoGetAttachedDevice(d->parentDevice->wdm)->StackSize + 1);
}

std::string ChildInstancePath(Device* d)
{
    if (!d->isPdo)
        return "ROOT";
    // Backslashes turn into '#': device ID "A\B" with instance "0" gives "A#B#0".
    std::string id = d->pdoDeviceId + "#" + d->pdoInstanceId;
    std::replace(id.begin(), id.end(), '\\', '#');
    return id;
}

// Handles create, cleanup and close IRPs; anything that isn't create or cleanup is treated as
// close. Returns false, with IRP and status untouched, when the driver set up no file handling.
// After true the IRP is completed or, with STATUS_PENDING, in the driver's hands.
bool DispatchFileIrp(Device* d, PIRP irp, NTSTATUS* status)
{
    if (d->fileConfig.Size == 0 && !d->hasFileAttributes)
        return false;
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT fo = loc->FileObject;
    if (loc->MajorFunction == IRP_MJ_CREATE) {
        if (d->removed || fo == nullptr) {
            *status = d->removed ? STATUS_NO_SUCH_DEVICE : STATUS_INVALID_PARAMETER;
            CompleteIrp(irp, *status);
            return true;
        }
        NTSTATUS s;
        auto* f = CreateObject<FileObj>(d->hasFileAttributes ? &d->fileAttributes : nullptr, d, &s);
        if (f == nullptr) {
            *status = s;
            CompleteIrp(irp, s);
            return true;
        }
        f->device = d;
        f->wdm = fo;
        // Length counts bytes, so half of it is the number of UTF-16 units: 10 bytes give 5.
        f->name.assign((const char16_t*)fo->FileName.Buffer, fo->FileName.Length / 2);
        f->nameString = {(USHORT)(f->name.size() * 2), (USHORT)(f->name.size() * 2),
                         (PWCH)f->name.c_str()};
        // Entered before the create callback runs, so the driver can already reach the file object
        // through the request.
        C().files[fo] = f;
        // Without a create callback the open simply succeeds, and the file object stays for the
        // later cleanup and close.
        if (!d->fileConfig.EvtDeviceFileCreate) {
            *status = STATUS_SUCCESS;
            CompleteIrp(irp, STATUS_SUCCESS);
            return true;
        }
        Request* r = FileRequest(d, irp);
        if (r == nullptr) {
            ForgetFile(f);
            *status = STATUS_INSUFFICIENT_RESOURCES;
            CompleteIrp(irp, *status);
            return true;
        }
        // Marked pending before the callback, which may complete the request at once and so free
        // the IRP. The handles are fetched beforehand for the same reason: r may be gone when the
        // callback returns.
        IoMarkIrpPending(irp);
        WDFDEVICE dev = d->H();
        WDFREQUEST req = r->H();
        WDFFILEOBJECT file = (WDFFILEOBJECT)f->Handle();
        RunCallback("EvtDeviceFileCreate", PASSIVE_LEVEL,
                    [&] { d->fileConfig.EvtDeviceFileCreate(dev, req, file); });
        *status = STATUS_PENDING;
        return true;
    }
    auto it = C().files.find(fo);
    // No framework object for this file: there is nothing to tell the driver, so the IRP succeeds.
    if (it == C().files.end()) {
        *status = STATUS_SUCCESS;
        CompleteIrp(irp, STATUS_SUCCESS);
        return true;
    }
    FileObj* f = it->second;
    WDFFILEOBJECT file = (WDFFILEOBJECT)f->Handle();
    if (loc->MajorFunction == IRP_MJ_CLEANUP) {
        if (d->fileConfig.EvtFileCleanup)
            RunCallback("EvtFileCleanup", PASSIVE_LEVEL,
                        [&] { d->fileConfig.EvtFileCleanup(file); });
        // Runs after the cleanup callback, so the driver hears of the cleanup before its queued
        // requests are cancelled.
        CancelQueuedRequestsOf(d, file);
    } else {
        if (d->fileConfig.EvtFileClose)
            RunCallback("EvtFileClose", PASSIVE_LEVEL, [&] { d->fileConfig.EvtFileClose(file); });
        // The file handle is invalid from here on; close is the last the driver hears of it.
        ForgetFile(f);
    }
    *status = STATUS_SUCCESS;
    CompleteIrp(irp, STATUS_SUCCESS);
    return true;
}

// A client's IRPs on a file that are still outstanding are cancelled (its exit, or its
// cancellation before it lets the device go).
void CancelUserIrpsOf(PFILE_OBJECT file)
{
    // Collected first because a cancelled IRP may complete at once, and OnUserIoDone then erases
    // it from the map being walked. The count check below skips IRPs that ended while an earlier
    // one was cancelled.
    std::vector<PIRP> mine;
    for (auto& [irp, fo] : C().userIrps)
        if (fo == file)
            mine.push_back(irp);
    for (PIRP irp : mine)
        if (C().userIrps.count(irp))
            (void)IoCancelIrp(irp);
}

// The PnP manager removes a parent's children first: their handles are cleaned up and closed
// (the clients see the device go), queued requests fail, the child's objects go.
void RemoveStaticChildren(Device* parent)
{
    for (Device* child : std::vector<Device*>(parent->staticChildren)) {
        if (!IsLive(child) || child->removed)
            continue;
        // Set before anything else, so that Open and DeviceOfLink refuse the child while the
        // callbacks below run.
        child->removed = true;
        child->childPresent = false;
        for (auto& [link, l] : std::vector<std::pair<GUID, std::u16string>>(child->interfaces))
            kmhost::InterfaceRemove(link, kmhost::Utf8((const WCHAR*)l.c_str()));
        for (auto& [id, h] : C().handles) {
            if (h.device != child || !h.open)
                continue;
            // The client sees its device go and cancels what it still has outstanding, as a
            // client does before it closes (and as its exit would).
            CancelUserIrpsOf(h.file);
            // From now on CloseFile takes this handle as gone, so cleanup and close aren't run a
            // second time.
            h.open = false;
            if (IsLive(h.wdf)) {
                RunFileCleanupAndClose(child, h.wdf);
                ForgetFile(h.wdf);
            }
        }
        std::vector<Queue*> queues;
        for (Object* c : std::vector<Object*>(child->Children()))
            if (c->Type() == ObjType::Queue) {
                // Fails what still waits in the queue. Requests already presented to the driver
                // aren't ended here, hence the wait below.
                static_cast<Queue*>(c)->Purge(STATUS_DELETE_PENDING);
                queues.push_back(static_cast<Queue*>(c));
            }
        // A request the child's driver is still working on ends before the child (and then its
        // parent) goes, as the framework's removal waits for it; one that never ends would hang
        // the removal, a verifier finding.
        auto busy = [&queues] {
            // A queue may be deleted during the wait, so each is checked for life before its count
            // is read.
            for (Queue* q : queues)
                if (IsLive(q) && q->presented != 0)
                    return true;
            return false;
        };
        // Returns as soon as no queue has a presented request, or after 60 seconds of scheduler
        // time, in which case the finding is raised and removal goes on.
        S().WaitUntil([&busy] { return !busy(); }, S().Now() + kmhost::Ms(60'000));
        if (busy())
            Violation("REQUEST_OWNED_AT_REMOVAL",
                      "a request presented to a child device is still owned at its removal");
        // Read before Delete, as the child can't be used after it. The object leaves childObjects
        // before IoDeleteDevice, or the reset hook would free it a second time.
        PDEVICE_OBJECT wdm = child->wdm;
        child->Delete();
        auto& objects = C().childObjects;
        objects.erase(std::remove(objects.begin(), objects.end(), wdm), objects.end());
        IoDeleteDevice(wdm);
    }
    parent->staticChildren.clear();
}

} // namespace km

using namespace km;

extern "C" {

// Starts a child's init structure, tied to the parent whose driver it takes over. An injected
// failure gives null, which the caller must expect.
PWDFDEVICE_INIT WdfPdoInitAllocate(WDFDEVICE ParentDevice)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfPdoInitAllocate");
    YieldPoint();
    auto* parent = Dev(ParentDevice, "WdfPdoInitAllocate");
    if (InjectFailure())
        return nullptr;
    auto* init = new WDFDEVICE_INIT;
    init->driver = parent->driver;
    init->isPdo = true;
    init->parent = parent;
    return init;
}
NTSTATUS WdfPdoInitAssignRawDevice(PWDFDEVICE_INIT DeviceInit, const GUID* DeviceClassGuid)
{
    // The class GUID isn't stored; raw is the one thing kept.
    DeviceInit->raw = true;
    return STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID)
{
    // An injected failure returns before the store, so the init structure keeps its former ID.
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    DeviceInit->pdoDeviceId = Narrow(DeviceID);
    return STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID)
{
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    DeviceInit->pdoInstanceId = Narrow(InstanceID);
    return STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID)
{
    // The ID isn't kept; the call exists to succeed or to fail by injection.
    return InjectFailure() ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID)
{
    return InjectFailure() ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, LCID LocaleId)
{
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    DeviceInit->description = Narrow(DeviceDescription);
    DeviceInit->location = Narrow(DeviceLocation);
    return STATUS_SUCCESS;
}
VOID WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, LCID LocaleId) {}
// Has no effect: NoteChildDeviceObject sizes the stack for forwarding for any child with a parent
// device object.
VOID WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit) {}
WDFDEVICE WdfPdoGetParent(WDFDEVICE Device)
{
    // Null for a device that isn't a PDO, since AdoptChildInit sets no parent for it.
    auto* d = Dev(Device, "WdfPdoGetParent");
    return d->parentDevice ? d->parentDevice->H() : nullptr;
}
NTSTATUS WdfPdoMarkMissing(WDFDEVICE Device)
{
    // Children here are static and leave through RemoveStaticChildren, together with their parent.
    return STATUS_NOT_SUPPORTED;
}

// The child is enumerated at once: a raw PDO needs no function driver, so it is started and its
// queues dispatch as soon as the parent reports it.
NTSTATUS WdfFdoAddStaticChild(WDFDEVICE Fdo, WDFDEVICE Child)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfFdoAddStaticChild");
    YieldPoint();
    auto* parent = Dev(Fdo, "WdfFdoAddStaticChild");
    auto* child = Dev(Child, "WdfFdoAddStaticChild");
    // The child must have been allocated from this very parent; a PDO of another device is refused
    // before anything changes.
    if (!child->isPdo || child->parentDevice != parent)
        return STATUS_INVALID_PARAMETER;
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    parent->staticChildren.push_back(child);
    // From here DeviceOfLink finds the child and clients can open its interfaces. Both flags are
    // set before the queues dispatch, so driver callbacks run with the child already started.
    child->childPresent = true;
    child->inD0 = true;
    for (Object* c : child->Children())
        if (c->Type() == ObjType::Queue)
            static_cast<Queue*>(c)->Dispatch();
    // PnP starts the reported child on a thread of its own, after the parent's call returned.
    if (child->pnp.EvtDeviceSelfManagedIoInit != nullptr) {
        SpawnCallback("child-start", PASSIVE_LEVEL, [child] {
            // Checked again on the new thread, because the child may have been removed before that
            // thread got to run.
            if (IsLive(child) && !child->removed && child->childPresent)
                (void)child->pnp.EvtDeviceSelfManagedIoInit(child->H());
        }, -1);
    }
    return STATUS_SUCCESS;
}

VOID WdfObjectAcquireLock(WDFOBJECT Object)
{
    km::Object* o = FromHandle(Object, "WdfObjectAcquireLock");
    KIRQL old;
    AcquireSpin(o, "object presentation lock", &old);
    // Stored after the lock is held; a thread still waiting would otherwise overwrite the holder's
    // saved IRQL.
    ObjectLockIrql()[o] = old;
}
VOID WdfObjectReleaseLock(WDFOBJECT Object)
{
    km::Object* o = FromHandle(Object, "WdfObjectReleaseLock");
    // Read and erased before the release, since the next holder may store its own IRQL as soon as
    // the lock is free.
    KIRQL old = ObjectLockIrql()[o];
    ObjectLockIrql().erase(o);
    ReleaseSpin(o, "object presentation lock", &old);
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject)
{
    return As<FileObj>(FileObject, ObjType::FileObject, "WdfFileObjectGetDevice")->device->H();
}
PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject)
{
    // Points into the file object, so the string is valid until the close deletes that object.
    return &As<FileObj>(FileObject, ObjType::FileObject, "WdfFileObjectGetFileName")->nameString;
}
PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject)
{
    return As<FileObj>(FileObject, ObjType::FileObject, "WdfFileObjectWdmGetFileObject")->wdm;
}

} // extern "C"

// ---------------------------------------------------------------- user-mode clients
namespace kmhost {
namespace {

// Context of one client IRP, from Call to OnUserIoDone, which deletes it. buffer is the IRP's
// system buffer and so must outlive the IRP's processing.
struct Pending {
    std::shared_ptr<UserIo> io;
    PIRP irp;
    std::vector<uint8_t> buffer;
    bool copyOut;
};

NTSTATUS OnUserIoDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* p = static_cast<Pending*>(context);
    p->io->status = irp->IoStatus.Status;
    p->io->information = irp->IoStatus.Information;
    if (p->copyOut && NT_SUCCESS(irp->IoStatus.Status)) {
        // Limits the copy to the buffer: an Information of 100 with a 64-byte buffer copies 64.
        size_t n = std::min<size_t>(irp->IoStatus.Information, p->buffer.size());
        p->io->data.assign(p->buffer.begin(), p->buffer.begin() + n);
    }
    p->io->time = Sched().Now();
    // Set after the results, so a waiter that sees done finds them complete.
    p->io->done = true;
    auto& out = km::C().outstanding;
    out.erase(std::remove(out.begin(), out.end(), p->io), out.end());
    km::C().userIrps.erase(irp);
    // The IRP is freed here, so the return value must stop the I/O manager from processing it
    // further.
    IoFreeIrp(irp);
    delete p;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One IRP to the handle's device; `wait` blocks this thread until it completes.
std::shared_ptr<UserIo> Call(km::Handle& h, UCHAR major, std::vector<uint8_t> buffer,
                             size_t inLength, size_t outLength, ULONG code, bool copyOut, bool wait)
{
    // On a failed allocation the result comes back already done, with no IRP sent and nothing
    // recorded as outstanding.
    auto io = std::make_shared<UserIo>();
    PIRP irp = IoAllocateIrp(h.device->wdm->StackSize, FALSE);
    if (irp == nullptr) {
        io->status = STATUS_INSUFFICIENT_RESOURCES;
        io->done = true;
        return io;
    }
    auto* p = new Pending{io, irp, std::move(buffer), copyOut};
    // Taken from p->buffer after the move, because that is the vector that lives until completion.
    irp->AssociatedIrp.SystemBuffer = p->buffer.empty() ? nullptr : p->buffer.data();
    irp->RequestorMode = UserMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = h.file;
    if (major == IRP_MJ_READ)
        next->Parameters.Read.Length = (ULONG)outLength;
    else if (major == IRP_MJ_WRITE)
        next->Parameters.Write.Length = (ULONG)inLength;
    else if (major == IRP_MJ_DEVICE_CONTROL) {
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = (ULONG)inLength;
        next->Parameters.DeviceIoControl.OutputBufferLength = (ULONG)outLength;
    }
    // Asked for on success, error and cancel, as every outcome has to reach OnUserIoDone to free
    // the IRP and its context.
    IoSetCompletionRoutine(irp, OnUserIoDone, p, TRUE, TRUE, TRUE);
    // Recorded before the IRP is sent: it may complete inside IoCallDriver, and OnUserIoDone must
    // find the entries to remove.
    km::C().outstanding.push_back(io);
    km::C().userIrps[irp] = h.file;
    IoCallDriver(h.device->wdm, irp);
    if (wait)
        Sched().WaitUntil([io] { return io->done; }, kForever);
    return io;
}

// Null for an unknown number, a create not yet finished, and a device that is deleted or removed.
// The pointer leads into the handle map and dies with the entry.
km::Handle* Open(int handle)
{
    auto it = km::C().handles.find(handle);
    if (it == km::C().handles.end() || !it->second.open || !km::IsLive(it->second.device) ||
        it->second.device->removed)
        return nullptr;
    return &it->second;
}

// A finished result for a call that never became an IRP, so clients can treat refusals like any
// other completion.
std::shared_ptr<UserIo> Refused(NTSTATUS status)
{
    auto io = std::make_shared<UserIo>();
    io->status = status;
    io->time = Sched().Now();
    io->done = true;
    return io;
}

} // namespace

std::vector<std::string> InterfaceLinks(const GUID& interfaceClass)
{
    return InterfacesOf(interfaceClass);
}

int OpenFile(const std::string& link, const std::string& fileName, Caller caller, NTSTATUS* status)
{
    return OpenFile(link, fileName, Client{caller, false, {}}, status);
}

int OpenFile(const std::string& link, const std::string& fileName, const Client& client,
             NTSTATUS* status)
{
    km::Device* d = km::DeviceOfLink(link);
    if (d == nullptr) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return 0;
    }
    // The I/O manager checks the device's security descriptor before any driver sees the open;
    // an AppContainer also needs one of its capabilities on the interface.
    if (!km::AccessAllowed(d->sddl, client.caller)) {
        *status = STATUS_ACCESS_DENIED;
        return 0;
    }
    if (client.packaged) {
        // One shared capability is enough. An interface that lists none leaves this false, so a
        // packaged client is refused there.
        bool granted = false;
        for (const std::string& cap : InterfaceCapabilities(link))
            granted = granted || std::find(client.capabilities.begin(), client.capabilities.end(),
                                           cap) != client.capabilities.end();
        if (!granted) {
            *status = STATUS_ACCESS_DENIED;
            return 0;
        }
    }
    auto fileObject = std::make_shared<FILE_OBJECT>();
    auto name = std::make_shared<std::u16string>(Utf16(fileName));
    FILE_OBJECT* fo = fileObject.get();
    fo->Type = 5;
    fo->Size = sizeof(FILE_OBJECT);
    fo->DeviceObject = d->wdm;
    // Lengths are in bytes without the terminator: a name of 4 characters gives 8.
    fo->FileName = {(USHORT)(name->size() * 2), (USHORT)(name->size() * 2), (PWCH)name->c_str()};
    // Used up even if the open fails, so a number isn't given out twice before a reset.
    int id = km::C().next++;
    km::Handle& h = km::C().handles[id];
    h.device = d;
    h.file = fo;
    h.fileObject = fileObject;
    h.name = name;
    // Blocks until the create completes, even when the driver pends it and finishes it later from
    // elsewhere.
    auto io = Call(h, IRP_MJ_CREATE, {}, 0, 0, 0, false, true);
    *status = io->status;
    // Looked up after the create, since DispatchFileIrp makes the object. Null means the driver
    // uses no framework file objects.
    auto it = km::C().files.find(fo);
    h.wdf = it == km::C().files.end() ? nullptr : it->second;
    if (!NT_SUCCESS(io->status)) {
        // A failed create: the framework deletes the file object, no cleanup or close runs.
        if (h.wdf != nullptr && km::IsLive(h.wdf))
            km::ForgetFile(h.wdf);
        // h refers to this entry and must not be used after the erase.
        km::C().handles.erase(id);
        return 0;
    }
    h.open = true;
    return id;
}

std::shared_ptr<UserIo> ReadFile(int handle, size_t length)
{
    km::Handle* h = Open(handle);
    if (h == nullptr)
        return Refused(STATUS_INVALID_HANDLE);
    // Returns at once with the read under way; done turns true when it completes, and data then
    // holds the bytes read.
    return Call(*h, IRP_MJ_READ, std::vector<uint8_t>(length), 0, length, 0, true, false);
}

std::shared_ptr<UserIo> WriteFile(int handle, const std::vector<uint8_t>& bytes)
{
    km::Handle* h = Open(handle);
    if (h == nullptr)
        return Refused(STATUS_INVALID_HANDLE);
    return Call(*h, IRP_MJ_WRITE, bytes, bytes.size(), 0, 0, false, false);
}

std::shared_ptr<UserIo> DeviceIoControl(int handle, ULONG code, const std::vector<uint8_t>& input,
                                        size_t outputLength)
{
    km::Handle* h = Open(handle);
    if (h == nullptr)
        return Refused(STATUS_INVALID_HANDLE);
    // METHOD_BUFFERED: one system buffer of the larger size carries input and output.
    std::vector<uint8_t> buffer(std::max(input.size(), outputLength));
    std::copy(input.begin(), input.end(), buffer.begin());
    return Call(*h, IRP_MJ_DEVICE_CONTROL, std::move(buffer), input.size(), outputLength, code,
                true, false);
}

NTSTATUS CloseFile(int handle)
{
    km::Handle* h = Open(handle);
    if (h == nullptr) {
        // The entry goes even when the device is already gone, so the number is dead after this
        // call in either case.
        km::C().handles.erase(handle);
        return STATUS_INVALID_HANDLE;
    }
    // Kept apart because h is erased before the final cancel, which just compares this pointer.
    PFILE_OBJECT file = h->file;
    Call(*h, IRP_MJ_CLEANUP, {}, 0, 0, 0, false, true);
    // The cleanup blocks, and the device may be removed meanwhile. RemoveStaticChildren has then
    // closed the file itself and cleared open, so no close IRP follows.
    if (km::C().handles.count(handle) && km::C().handles[handle].open)
        Call(*h, IRP_MJ_CLOSE, {}, 0, 0, 0, false, true);
    km::C().handles.erase(handle);
    // What the driver still holds of this handle is cancelled as the client's exit would
    // (the I/O manager cancels a thread's outstanding IRPs when it ends).
    km::CancelUserIrpsOf(file);
    return STATUS_SUCCESS;
}

bool FileIsOpen(int handle)
{
    return Open(handle) != nullptr;
}

size_t OutstandingUserIo()
{
    // Counts IRPs sent and not yet completed, those of opens and closes included; refused calls
    // never enter the list.
    return km::C().outstanding.size();
}

} // namespace kmhost
