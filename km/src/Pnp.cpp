// Driver object, device init, device creation, IRP dispatch into queues, the devnode with its PnP
// and power transitions in the framework's order, device-interface notifications.
#include <map>

#include "Framework.h"
#include "Irp.h"
#include "LeafServices.h"
#include "kmhost/Registry.h"

#include "DeviceInit.h"

namespace km {
namespace {

struct Notification {
    GUID cls;
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE cb;
    PVOID ctx;
    bool active = true;
};

struct PnpState {
    std::vector<std::unique_ptr<kmhost::Driver>> drivers;
    std::vector<std::unique_ptr<kmhost::DevNode>> nodes;
    std::map<int, Notification> notifications;
    int nextNotification = 1;
    std::vector<std::pair<GUID, std::string>> interfaces;
    DriverObj* current = nullptr;
    DRIVER_OBJECT busDriver{};
    DRIVER_OBJECT hostDriver{};
    std::map<PDEVICE_OBJECT, kmhost::HostDispatch> hostDevices;
    std::map<std::string, PDEVICE_OBJECT> hostLinks;
    // Interface properties by link, then by key; kept across removal, as the registry keeps them.
    struct Property {
        ULONG type = 0;
        std::vector<uint8_t> data;
    };
    std::map<std::string, std::map<std::pair<std::string, ULONG>, Property>> interfaceProperties;
    // Device properties by the device's instance path, then by key.
    std::map<std::string, std::map<std::pair<std::string, ULONG>, Property>> deviceProperties;
};

PnpState& P()
{
    static PnpState& s = *new PnpState;
    static bool hooked = (AddResetHook([] {
                              s.nodes.clear();
                              s.drivers.clear();
                              s.notifications.clear();
                              s.interfaces.clear();
                              s.hostLinks.clear();
                              s.interfaceProperties.clear();
                              s.deviceProperties.clear();
                              for (auto& [d, fn] : s.hostDevices)
                                  free(d);
                              s.hostDevices.clear();
                              s.hostDriver = DRIVER_OBJECT{};
                              s.current = nullptr;
                          }),
                          true);
    (void)hooked;
    return s;
}

// The bus driver's dispatch for PDOs: hands IRPs to the LowerDevice.
struct PdoExtension {
    kmhost::LowerDevice* lower;
};

NTSTATUS PdoDispatch(PDEVICE_OBJECT dev, PIRP irp)
{
    auto* ext = static_cast<PdoExtension*>(dev->DeviceExtension);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (loc->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return ext->lower->DispatchInternalIoctl(dev, irp);
    case IRP_MJ_DEVICE_CONTROL:
        return ext->lower->DispatchDeviceIoctl(dev, irp);
    case IRP_MJ_PNP:
        if (loc->MinorFunction == IRP_MN_QUERY_INTERFACE) {
            status = ext->lower->QueryInterface(
                *loc->Parameters.QueryInterface.InterfaceType, loc->Parameters.QueryInterface.Size,
                loc->Parameters.QueryInterface.Version, loc->Parameters.QueryInterface.Interface);
        } else {
            status = irp->IoStatus.Status;
        }
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

class DriverImpl : public kmhost::Driver {
  public:
    DRIVER_OBJECT wdm{};
    DRIVER_EXTENSION ext{};
    std::u16string path;
    UNICODE_STRING pathString{};
    DriverObj* obj = nullptr;
    NTSTATUS entryStatus = STATUS_UNSUCCESSFUL;
    bool loaded = false;
    std::string service;
    WDFDRIVER Handle() const override { return obj ? (WDFDRIVER)obj->Handle() : nullptr; }
    PDRIVER_OBJECT Object() const override { return const_cast<PDRIVER_OBJECT>(&wdm); }
    NTSTATUS EntryStatus() const override { return entryStatus; }
    bool Loaded() const override { return loaded; }
    std::string ServiceName() const override { return service; }
};

} // namespace

Object* CurrentDriverObject()
{
    return P().current;
}

Device* Dev(WDFDEVICE h, const char* api)
{
    return As<Device>(h, ObjType::Device, api);
}

void Device::OnDelete()
{
    for (Request* z : zombies)
        if (IsLive(z))
            z->Dereference();
    zombies.clear();
}

static void CollectTargets(Object* o, std::vector<IoTarget*>* out)
{
    for (Object* c : o->Children()) {
        if (c->Type() == ObjType::IoTarget || c->Type() == ObjType::UsbDevice ||
            c->Type() == ObjType::UsbPipe)
            out->push_back(static_cast<IoTarget*>(c));
        CollectTargets(c, out);
    }
}

static void RemoveTargets(Device* device)
{
    std::vector<IoTarget*> targets;
    CollectTargets(device, &targets);
    for (IoTarget* t : targets) {
        t->Purge(false);
        t->state = WdfIoTargetDeleted;
    }
    S().WaitUntil(
        [&targets] {
            for (IoTarget* t : targets)
                if (!t->sent.empty())
                    return false;
            return true;
        },
        kmhost::kForever);
}

class DevNodeImpl : public kmhost::DevNode {
  public:
    DriverImpl* driver = nullptr;
    kmhost::LowerDevice* lower = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    km::Device* device = nullptr;
    NTSTATUS addStatus = STATUS_UNSUCCESSFUL;
    std::string instance;
    bool started = false, everStarted = false, removed = false, surprise = false, hardware = false;
    // Where the last D0 exit went: the previous state the next D0 entry is told.
    WDF_POWER_DEVICE_STATE lastDx = WdfPowerDeviceD3Final;
    PdoExtension ext{};

    PDEVICE_OBJECT Top() const override { return IoGetAttachedDevice(pdo); }
    PDEVICE_OBJECT Pdo() const override { return pdo; }
    WDFDEVICE Device() const override { return device ? device->H() : nullptr; }
    NTSTATUS AddStatus() const override { return addStatus; }
    std::string InstanceId() const override { return instance; }
    bool Started() const override { return started; }
    bool InD0() const override { return device && device->inD0; }
    bool Removed() const override { return removed; }
    bool Failed() const override { return device && device->failed; }

    // Runs fn on a PASSIVE thread and drives the world until it is done.
    NTSTATUS OnPassive(const char* name, std::function<NTSTATUS()> fn)
    {
        NTSTATUS result = STATUS_UNSUCCESSFUL;
        bool done = false;
        SpawnCallback(name, PASSIVE_LEVEL, [&] {
            result = fn();
            done = true;
        });
        if (S().InWorld())
            S().WaitUntil([&] { return done; }, kmhost::kForever);
        else
            S().RunUntil([&] { return done; });
        if (!done && !S().Halted()) {
            // Every thread waits for good: the PnP manager would hang here. Stop the world, so
            // the callback never resumes over this frame and a device that may be gone.
            try {
                Violation("PNP_CALLBACK_HUNG", std::string(name) + " never returned");
            } catch (const kmhost::BugCheckStop&) {
            }
        }
        return done ? result : STATUS_UNSUCCESSFUL;
    }

    NTSTATUS D0Entry(WDF_POWER_DEVICE_STATE previous)
    {
        // The local target runs while the device is in D0: started before D0 entry, stopped after
        // D0 exit.
        if (device->defaultTarget && device->defaultTarget->state == WdfIoTargetStopped)
            device->defaultTarget->Start();
        if (device->pnp.EvtDeviceD0Entry) {
            NTSTATUS s = device->pnp.EvtDeviceD0Entry(device->H(), previous);
            if (!NT_SUCCESS(s))
                return s;
        }
        device->inD0 = true;
        for (Object* c : device->Children())
            if (c->Type() == ObjType::Queue)
                static_cast<Queue*>(c)->Dispatch();
        return STATUS_SUCCESS;
    }

    void D0Exit(WDF_POWER_DEVICE_STATE target)
    {
        if (!device->inD0)
            return;
        if (device->pnp.EvtDeviceD0Exit)
            device->pnp.EvtDeviceD0Exit(device->H(), target);
        if (device->defaultTarget && device->defaultTarget->state == WdfIoTargetStarted)
            device->defaultTarget->Stop(WdfIoTargetLeaveSentIoPending);
        device->inD0 = false;
        lastDx = target;
    }

    NTSTATUS Start() override
    {
        if (!device || removed)
            return STATUS_INVALID_DEVICE_STATE;
        return OnPassive("PnpStart", [this] {
            if (device->pnp.EvtDevicePrepareHardware) {
                NTSTATUS s = device->pnp.EvtDevicePrepareHardware(device->H(), nullptr, nullptr);
                if (!NT_SUCCESS(s))
                    return s;
            }
            hardware = true;
            NTSTATUS s = D0Entry(WdfPowerDeviceD3Final);
            if (!NT_SUCCESS(s))
                return s;
            if (!everStarted) {
                if (device->pnp.EvtDeviceSelfManagedIoInit) {
                    s = device->pnp.EvtDeviceSelfManagedIoInit(device->H());
                    if (!NT_SUCCESS(s))
                        return s;
                }
            } else if (device->pnp.EvtDeviceSelfManagedIoRestart) {
                device->pnp.EvtDeviceSelfManagedIoRestart(device->H());
            }
            everStarted = true;
            started = true;
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS SetPower(DEVICE_POWER_STATE target, POWER_ACTION action) override
    {
        if (!device || !started)
            return STATUS_INVALID_DEVICE_STATE;
        return OnPassive("PnpPower", [this, target, action] {
            device->powerAction = action;
            NTSTATUS s = STATUS_SUCCESS;
            if (target == PowerDeviceD0) {
                if (!device->inD0) {
                    s = D0Entry(lastDx);
                    if (NT_SUCCESS(s) && device->pnp.EvtDeviceSelfManagedIoRestart)
                        device->pnp.EvtDeviceSelfManagedIoRestart(device->H());
                }
            } else if (device->inD0) {
                if (device->pnp.EvtDeviceSelfManagedIoSuspend)
                    device->pnp.EvtDeviceSelfManagedIoSuspend(device->H());
                D0Exit(DxTarget(target, action));
            }
            device->powerAction = PowerActionNone;
            return s;
        });
    }

    // The framework's D0 exit target: a device on the hibernation path is told to prepare for
    // hibernation instead of D3 when the system hibernates (and is told so again at the next D0
    // entry, as its previous state).
    WDF_POWER_DEVICE_STATE DxTarget(DEVICE_POWER_STATE target, POWER_ACTION action) const
    {
        if (target == PowerDeviceD3 && action == PowerActionHibernate &&
            device->specialFiles[WdfSpecialFileHibernation] > 0)
            return WdfPowerDevicePrepareForHibernation;
        return (WDF_POWER_DEVICE_STATE)(WdfPowerDeviceD0 + (target - PowerDeviceD0));
    }

    NTSTATUS UsageNotification(WDF_SPECIAL_FILE_TYPE type, bool inPath) override
    {
        if (!device || removed || type <= WdfSpecialFileUndefined || type >= WdfSpecialFileMax)
            return STATUS_INVALID_PARAMETER;
        // A filter takes every special file (it only passes the notice down); a function driver
        // only those it declared with WdfDeviceSetSpecialFileSupport.
        if (!device->filter && !device->specialSupport[type])
            return STATUS_NOT_SUPPORTED;
        if (!inPath && device->specialFiles[type] == 0)
            return STATUS_INVALID_DEVICE_STATE;
        return OnPassive("PnpUsageNotification", [this, type, inPath] {
            NTSTATUS s = STATUS_SUCCESS;
            if (device->pnp.EvtDeviceUsageNotificationEx)
                s = device->pnp.EvtDeviceUsageNotificationEx(device->H(), type, inPath);
            else if (device->pnp.EvtDeviceUsageNotification)
                device->pnp.EvtDeviceUsageNotification(device->H(), type, inPath);
            if (NT_SUCCESS(s))
                device->specialFiles[type] += inPath ? 1 : -1;
            return s;
        });
    }

    NTSTATUS Stop() override
    {
        if (!device || !started)
            return STATUS_INVALID_DEVICE_STATE;
        return OnPassive("PnpStop", [this] {
            if (device->pnp.EvtDeviceSelfManagedIoSuspend)
                device->pnp.EvtDeviceSelfManagedIoSuspend(device->H());
            D0Exit(WdfPowerDeviceD3Final);
            if (hardware && device->pnp.EvtDeviceReleaseHardware)
                device->pnp.EvtDeviceReleaseHardware(device->H(), nullptr);
            hardware = false;
            started = false;
            return STATUS_SUCCESS;
        });
    }

    void SurpriseRemove() override
    {
        if (!device || removed)
            return;
        surprise = true;
        OnPassive("PnpSurpriseRemoval", [this] {
            if (device->pnp.EvtDeviceSurpriseRemoval)
                device->pnp.EvtDeviceSurpriseRemoval(device->H());
            return STATUS_SUCCESS;
        });
    }

    void Remove() override
    {
        if (removed)
            return;
        removed = true;
        if (!device)
            return;
        OnPassive("PnpRemove", [this] {
            RemoveStaticChildren(device);
            // The framework disables the device's interfaces first; watchers hear of it later.
            for (auto& [cls, link] : device->interfaces)
                kmhost::InterfaceRemove(cls, kmhost::Utf8((const WCHAR*)link.c_str()));
            device->interfaces.clear();
            if (device->inD0) {
                if (device->pnp.EvtDeviceSelfManagedIoSuspend)
                    device->pnp.EvtDeviceSelfManagedIoSuspend(device->H());
                D0Exit(WdfPowerDeviceD3Final);
            }
            if (everStarted && device->pnp.EvtDeviceSelfManagedIoFlush)
                device->pnp.EvtDeviceSelfManagedIoFlush(device->H());
            if (everStarted && device->pnp.EvtDeviceSelfManagedIoCleanup)
                device->pnp.EvtDeviceSelfManagedIoCleanup(device->H());
            if (hardware && device->pnp.EvtDeviceReleaseHardware)
                device->pnp.EvtDeviceReleaseHardware(device->H(), nullptr);
            hardware = false;
            started = false;
            // Purge what still sits in the queues.
            for (Object* c : std::vector<Object*>(device->Children()))
                if (c->Type() == ObjType::Queue)
                    static_cast<Queue*>(c)->Purge(STATUS_DELETE_PENDING);
            // The device's targets are removed with it: sent I/O is cancelled and waited for, so no
            // completion can reach a deleted request later.
            RemoveTargets(device);
            // The framework's purge at removal waits for the requests the driver owns (one in
            // its dispatch or its completion routine, or handed to a work item): those still
            // owned after a minute would hang the removal, a verifier finding.
            auto owned = [this] {
                for (Object* o : LiveObjects()) {
                    if (o->Type() != ObjType::Request)
                        continue;
                    auto* r = static_cast<Request*>(o);
                    if (r->received && r->device == device && r->state != ReqState::Completed &&
                        !r->Deleted())
                        return true;
                }
                return false;
            };
            S().WaitUntil([&owned] { return !owned(); }, S().Now() + kmhost::Ms(60'000));
            if (owned())
                Violation("REQUEST_OWNED_AT_REMOVAL",
                          "a request received by the device is still owned at removal");
            PDEVICE_OBJECT wdm = device->wdm;
            device->Delete();
            device = nullptr;
            IoDetachDevice(pdo);
            IoDeleteDevice(wdm);
            return STATUS_SUCCESS;
        });
    }
};

Device* DeviceOfCurrentDriver()
{
    return nullptr;
}

// The devnode's instance id for the registry keys of a device ("" when km knows no such devnode).
std::string InstanceIdOfPdo(PDEVICE_OBJECT devobj)
{
    for (auto& n : P().nodes) {
        auto* node = static_cast<DevNodeImpl*>(n.get());
        for (PDEVICE_OBJECT d = node->pdo; d != nullptr; d = d->AttachedDevice)
            if (d == devobj)
                return node->instance;
    }
    return std::string();
}
std::string InstanceIdOf(Device* device)
{
    if (device == nullptr)
        return std::string();
    if (device->node != nullptr)
        return device->node->instance;
    return InstanceIdOfPdo(device->pdo);
}
std::string InstanceIdOfInit(PWDFDEVICE_INIT init)
{
    return init ? InstanceIdOfPdo(init->pdo) : std::string();
}

NTSTATUS FrameworkDispatch(PDEVICE_OBJECT devobj, PIRP irp)
{
    auto* d = *static_cast<Device**>(devobj->DeviceExtension);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    UCHAR major = loc->MajorFunction;
    if (major == IRP_MJ_PNP && loc->MinorFunction == IRP_MN_QUERY_INTERFACE) {
        for (auto& qi : d->queryInterfaces) {
            if (qi.type == *loc->Parameters.QueryInterface.InterfaceType) {
                auto* i = loc->Parameters.QueryInterface.Interface;
                NTSTATUS s = STATUS_SUCCESS;
                // An imported interface is handed to the callback as the requester filled it;
                // otherwise the registered record is copied first and then referenced.
                if (!qi.import && i != nullptr) {
                    size_t n =
                        std::min<size_t>(qi.iface.size(), loc->Parameters.QueryInterface.Size);
                    memcpy(i, qi.iface.data(), n);
                }
                if (qi.callback) {
                    GUID type = qi.type;
                    RunCallback("EvtDeviceProcessQueryInterfaceRequest", PASSIVE_LEVEL, [&] {
                        s = qi.callback(d->H(), &type, i,
                                        loc->Parameters.QueryInterface.InterfaceSpecificData);
                    });
                }
                if (NT_SUCCESS(s) && !qi.import && i != nullptr && i->InterfaceReference)
                    i->InterfaceReference(i->Context);
                irp->IoStatus.Status = s;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return s;
            }
        }
    }
    if (major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE) {
        NTSTATUS fs;
        if (DispatchFileIrp(d, irp, &fs))
            return fs;
    }
    Queue* q = d->dispatchQueue[major] ? d->dispatchQueue[major] : d->defaultQueue;
    bool io = major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL ||
              major == IRP_MJ_READ || major == IRP_MJ_WRITE;
    if (!io || q == nullptr || d->removed) {
        if (d->filter && d->lower && !d->removed) {
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(d->lower, irp);
        }
        NTSTATUS s = (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP)
                         ? STATUS_SUCCESS
                     : d->removed ? STATUS_NO_SUCH_DEVICE
                                  : STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Status = s;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return s;
    }
    NTSTATUS status;
    Request* r = CreateObject<Request>(d->hasRequestAttributes ? &d->requestAttributes : nullptr, d,
                                       &status);
    if (r == nullptr) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    r->irp = irp;
    r->received = true;
    r->device = d;
    IoMarkIrpPending(irp);
    q->Add(r);
    return STATUS_PENDING;
}

NTSTATUS HostDeviceDispatch(PDEVICE_OBJECT dev, PIRP irp)
{
    auto it = P().hostDevices.find(dev);
    if (it == P().hostDevices.end()) {
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    kmhost::HostDispatch fn = it->second;
    return fn(dev, irp);
}

PDEVICE_OBJECT FindDeviceByInterfaceName(const std::string& name)
{
    if (auto it = P().hostLinks.find(name); it != P().hostLinks.end())
        return it->second;
    for (auto& n : P().nodes) {
        auto* node = static_cast<DevNodeImpl*>(n.get());
        if (!node->device)
            continue;
        for (auto& [g, link] : node->device->interfaces)
            if (kmhost::Utf8((const WCHAR*)link.c_str()) == name)
                return node->pdo;
    }
    return nullptr;
}

} // namespace km

namespace kmhost {

NTSTATUS LowerDevice::DispatchDeviceIoctl(PDEVICE_OBJECT self, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS LowerDevice::QueryInterface(const GUID& type, USHORT size, USHORT version, PINTERFACE out)
{
    return STATUS_NOT_SUPPORTED;
}

Driver* LoadDriver(PDRIVER_INITIALIZE entry, const char* serviceName)
{
    auto d = std::make_unique<km::DriverImpl>();
    km::DriverImpl* drv = d.get();
    km::P().drivers.push_back(std::move(d));
    drv->service = serviceName;
    drv->path = Utf16(ServiceKeyPath(serviceName));
    drv->pathString.Buffer = (PWCH)drv->path.c_str();
    drv->pathString.Length = (USHORT)(drv->path.size() * 2);
    drv->pathString.MaximumLength = (USHORT)(drv->path.size() * 2 + 2);
    drv->wdm.Type = 4;
    drv->wdm.Size = sizeof(DRIVER_OBJECT);
    drv->wdm.DriverExtension = &drv->ext;
    drv->ext.DriverObject = &drv->wdm;
    bool done = false;
    km::SpawnCallback("DriverEntry", PASSIVE_LEVEL, [&] {
        drv->entryStatus = entry(&drv->wdm, &drv->pathString);
        done = true;
    });
    Sched().RunUntil([&] { return done; });
    if (km::P().current && km::P().current->wdm == &drv->wdm)
        drv->obj = km::P().current;
    if (!NT_SUCCESS(drv->entryStatus) && drv->obj) {
        // A failed DriverEntry: the framework deletes the driver object (its cleanup runs).
        bool cleaned = false;
        km::SpawnCallback("DriverCleanup", PASSIVE_LEVEL, [&] {
            drv->obj->Delete();
            cleaned = true;
        });
        Sched().RunUntil([&] { return cleaned; });
        drv->obj = nullptr;
        km::P().current = nullptr;
    }
    drv->loaded = NT_SUCCESS(drv->entryStatus) && drv->obj != nullptr;
    return drv;
}

void UnloadDriver(Driver* driver)
{
    auto* drv = static_cast<km::DriverImpl*>(driver);
    if (!drv->loaded)
        return;
    for (auto& n : km::P().nodes) {
        auto* node = static_cast<km::DevNodeImpl*>(n.get());
        if (node->driver == drv && !node->removed)
            node->Remove();
    }
    bool done = false;
    km::SpawnCallback("DriverUnload", PASSIVE_LEVEL, [&] {
        if (drv->obj->config.EvtDriverUnload)
            drv->obj->config.EvtDriverUnload((WDFDRIVER)drv->obj->Handle());
        drv->obj->Delete();
        done = true;
    });
    Sched().RunUntil([&] { return done; });
    const void* driverKey = drv->obj; // what the leaf services recorded as the owner
    drv->loaded = false;
    drv->obj = nullptr;
    km::P().current = nullptr;
    if (Sched().Halted())
        return;
    // Handles, providers and callbacks the driver left behind.
    for (auto& f : leaf::LeftoversOf(driverKey))
        Kernel().Report(f.rule, f.text);
    // Leak checks: framework objects still referenced and pool still allocated, per tag.
    for (km::Object* o : km::LiveObjects())
        if (o->Type() != km::ObjType::Request || !o->Deleted())
            Kernel().Report("OBJECT_LEAK_AT_UNLOAD",
                            std::string(km::TypeName(o->Type())) + " still alive at driver unload");
    for (auto& leak : Kernel().PoolLeaks())
        Kernel().Report("POOL_LEAK_AT_UNLOAD", std::to_string(leak.bytes) + " bytes of pool tag '" +
                                                   leak.tagText +
                                                   "' still allocated at driver unload");
}

DevNode* AddDevice(Driver* driver, LowerDevice* lower, const char* instanceId)
{
    auto* drv = static_cast<km::DriverImpl*>(driver);
    auto n = std::make_unique<km::DevNodeImpl>();
    km::DevNodeImpl* node = n.get();
    km::P().nodes.push_back(std::move(n));
    node->driver = drv;
    node->lower = lower;
    node->instance = instanceId ? instanceId : "";
    node->ext.lower = lower;
    km::P().busDriver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = km::PdoDispatch;
    km::P().busDriver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = km::PdoDispatch;
    km::P().busDriver.MajorFunction[IRP_MJ_PNP] = km::PdoDispatch;
    // The bus's PDO, not the driver's: outside allocation-failure injection.
    node->pdo =
        km::NewDeviceObject(&km::P().busDriver, sizeof(km::PdoExtension), FILE_DEVICE_UNKNOWN, 0);
    *static_cast<km::PdoExtension*>(node->pdo->DeviceExtension) = node->ext;
    node->pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!drv->loaded || !drv->obj->config.EvtDriverDeviceAdd) {
        node->addStatus = STATUS_INVALID_DEVICE_STATE;
        return node;
    }
    node->addStatus = node->OnPassive("EvtDriverDeviceAdd", [&] {
        auto init = std::make_unique<WDFDEVICE_INIT>();
        init->driver = drv->obj;
        init->pdo = node->pdo;
        init->ownedByAdd = true;
        NTSTATUS s = drv->obj->config.EvtDriverDeviceAdd((WDFDRIVER)drv->obj->Handle(), init.get());
        // Find the device created by this add (the newest device of the driver on this PDO).
        for (km::Object* c : drv->obj->Children())
            if (c->Type() == km::ObjType::Device && static_cast<km::Device*>(c)->pdo == node->pdo &&
                !static_cast<km::Device*>(c)->node)
                node->device = static_cast<km::Device*>(c);
        if (node->device)
            node->device->node = node;
        if (!NT_SUCCESS(s) && node->device) {
            PDEVICE_OBJECT wdm = node->device->wdm;
            node->device->Delete();
            node->device = nullptr;
            IoDetachDevice(node->pdo);
            IoDeleteDevice(wdm);
        }
        return s;
    });
    return node;
}

void InterfaceArrive(const GUID& cls, const wchar_t16* link)
{
    InterfaceArrive(cls, Utf8(link));
}
void InterfaceRemove(const GUID& cls, const wchar_t16* link)
{
    InterfaceRemove(cls, Utf8(link));
}

static void Notify(const GUID& cls, const std::string& link, const GUID& event)
{
    for (auto& [id, n] : km::P().notifications) {
        if (!(n.cls == cls) || !n.active)
            continue;
        int key = id;
        km::SpawnCallback("PnpNotification", PASSIVE_LEVEL, [key, cls, link, event] {
            auto it = km::P().notifications.find(key);
            if (it == km::P().notifications.end() || !it->second.active)
                return;
            std::u16string text = Utf16(link);
            UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2 + 2),
                                (PWCH)text.c_str()};
            DEVICE_INTERFACE_CHANGE_NOTIFICATION note{
                1, sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION), event, cls, &name};
            it->second.cb(&note, it->second.ctx);
        });
    }
}

void InterfaceArrive(const GUID& cls, const std::string& link)
{
    km::P().interfaces.push_back({cls, link});
    Notify(cls, link, GUID_DEVICE_INTERFACE_ARRIVAL);
}

void InterfaceRemove(const GUID& cls, const std::string& link)
{
    auto& v = km::P().interfaces;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->first == cls && it->second == link) {
            v.erase(it);
            break;
        }
    Notify(cls, link, GUID_DEVICE_INTERFACE_REMOVAL);
}

PDEVICE_OBJECT CreateHostDevice(HostDispatch dispatch)
{
    auto& st = km::P();
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        st.hostDriver.MajorFunction[i] = km::HostDeviceDispatch;
    PDEVICE_OBJECT d = km::NewDeviceObject(&st.hostDriver, 0, FILE_DEVICE_BLUETOOTH, 0);
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    st.hostDevices[d] = std::move(dispatch);
    return d;
}

void DeleteHostDevice(PDEVICE_OBJECT device)
{
    auto& st = km::P();
    for (auto it = st.hostLinks.begin(); it != st.hostLinks.end();)
        it = it->second == device ? st.hostLinks.erase(it) : std::next(it);
    if (st.hostDevices.erase(device) != 0)
        IoDeleteDevice(device);
}

void EnableHostInterface(const GUID& cls, const std::string& link, PDEVICE_OBJECT device)
{
    km::P().hostLinks[link] = device;
    InterfaceArrive(cls, link);
}

void DisableHostInterface(const GUID& cls, const std::string& link)
{
    if (km::P().hostLinks.erase(link) != 0)
        InterfaceRemove(cls, link);
}

std::vector<std::string> InterfacesOf(const GUID& cls)
{
    std::vector<std::string> out;
    for (auto& [g, l] : km::P().interfaces)
        if (g == cls)
            out.push_back(l);
    return out;
}

} // namespace kmhost

using namespace km;

extern "C" {

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDriverCreate");
    YieldPoint();
    if (P().current != nullptr)
        return STATUS_DRIVER_INTERNAL_ERROR;
    NTSTATUS status;
    auto* d = CreateObject<DriverObj>(DriverAttributes, nullptr, &status);
    if (!d)
        return status;
    d->wdm = DriverObject;
    d->config = *DriverConfig;
    if (RegistryPath && RegistryPath->Buffer)
        d->registryPath.assign((const char16_t*)RegistryPath->Buffer, RegistryPath->Length / 2);
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        DriverObject->MajorFunction[i] = FrameworkDispatch;
    P().current = d;
    if (Driver)
        km::Out(Driver, (WDFDRIVER)d->Handle());
    return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver(VOID)
{
    return P().current ? (WDFDRIVER)P().current->Handle() : nullptr;
}
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver)
{
    return As<DriverObj>(Driver, ObjType::Driver, "WdfDriverWdmGetDriverObject")->wdm;
}
WDFDRIVER WdfWdmDriverGetWdfDriverHandle(PDRIVER_OBJECT DriverObject)
{
    return (P().current && P().current->wdm == DriverObject) ? (WDFDRIVER)P().current->Handle()
                                                             : nullptr;
}
PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver)
{
    return (PWSTR)As<DriverObj>(Driver, ObjType::Driver, "WdfDriverGetRegistryPath")
        ->registryPath.c_str();
}
BOOLEAN WdfDriverIsVersionAvailable(WDFDRIVER Driver, PWDF_DRIVER_VERSION_AVAILABLE_PARAMS Params)
{
    return Params->MajorVersion < KMDF_VERSION_MAJOR ||
           (Params->MajorVersion == KMDF_VERSION_MAJOR &&
            Params->MinorVersion <= KMDF_VERSION_MINOR);
}

VOID WdfFdoInitSetFilter(PWDFDEVICE_INIT DeviceInit)
{
    DeviceInit->filter = true;
}
PDEVICE_OBJECT WdfFdoInitWdmGetPhysicalDevice(PWDFDEVICE_INIT DeviceInit)
{
    return DeviceInit->pdo;
}
VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks)
{
    DeviceInit->pnp = *Callbacks;
}
VOID WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                               PWDF_POWER_POLICY_EVENT_CALLBACKS Callbacks)
{
}
VOID WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner) {}
VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType)
{
    DeviceInit->type = DeviceType;
}
VOID WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT DeviceInit, ULONG DeviceCharacteristics,
                                     BOOLEAN OrInValues)
{
    DeviceInit->characteristics =
        OrInValues ? (DeviceInit->characteristics | DeviceCharacteristics) : DeviceCharacteristics;
}
VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) {}
VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) {}
VOID WdfDeviceInitSetPowerPageable(PWDFDEVICE_INIT DeviceInit) {}
VOID WdfDeviceInitSetPowerNotPageable(PWDFDEVICE_INIT DeviceInit) {}
VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit,
                                      PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes)
{
    if (FileObjectConfig)
        DeviceInit->fileConfig = *FileObjectConfig;
    if (FileObjectAttributes) {
        DeviceInit->fileAttributes = *FileObjectAttributes;
        DeviceInit->hasFileAttributes = true;
    }
}
VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit,
                                       PWDF_OBJECT_ATTRIBUTES RequestAttributes)
{
    if (RequestAttributes) {
        DeviceInit->requestAttributes = *RequestAttributes;
        DeviceInit->hasRequestAttributes = true;
    }
}
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName)
{
    return STATUS_SUCCESS;
}
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString)
{
    if (SDDLString)
        DeviceInit->sddl = km::Narrow(SDDLString);
    return STATUS_SUCCESS;
}
VOID WdfDeviceInitSetDeviceClass(PWDFDEVICE_INIT DeviceInit, const GUID* DeviceClassGuid) {}
VOID WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit)
{
    delete DeviceInit;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceCreate");
    YieldPoint();
    PWDFDEVICE_INIT init = *DeviceInit;
    NTSTATUS status;
    auto* d = CreateObject<km::Device>(
        DeviceAttributes, init->parent ? (Object*)init->parent : (Object*)init->driver, &status);
    if (!d)
        return status;
    d->driver = init->driver;
    d->filter = init->filter;
    d->isPdo = init->isPdo;
    d->pnp = init->pnp;
    d->pdo = init->pdo;
    km::AdoptChildInit(d, init);
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&d->pnpCaps);
    status = IoCreateDevice(init->driver->wdm, sizeof(km::Device*), nullptr, init->type,
                            init->characteristics, FALSE, &d->wdm);
    if (!NT_SUCCESS(status)) {
        d->Delete();
        return status;
    }
    *static_cast<km::Device**>(d->wdm->DeviceExtension) = d;
    if (init->isPdo) {
        d->pdo = d->wdm;
        km::NoteChildDeviceObject(d);
    } else if (init->pdo)
        d->lower = IoAttachDeviceToDeviceStack(d->wdm, init->pdo);
    d->wdm->Flags &= ~DO_DEVICE_INITIALIZING;
    NTSTATUS ts;
    d->defaultTarget = CreateObject<km::IoTarget>(nullptr, d, &ts);
    if (d->defaultTarget) {
        d->defaultTarget->device = d;
        d->defaultTarget->targetDevice = d->lower;
        d->defaultTarget->frameworkOwned = true;
    }
    if (!init->ownedByAdd)
        delete init;
    km::Out(DeviceInit, nullptr);
    km::Out(Device, d->H());
    return STATUS_SUCCESS;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device)
{
    return (WDFDRIVER)Dev(Device, "WdfDeviceGetDriver")->driver->Handle();
}
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device)
{
    return Dev(Device, "WdfDeviceWdmGetDeviceObject")->wdm;
}
PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device)
{
    return Dev(Device, "WdfDeviceWdmGetAttachedDevice")->lower;
}
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device)
{
    return Dev(Device, "WdfDeviceWdmGetPhysicalDevice")->pdo;
}
WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(PDEVICE_OBJECT DeviceObject)
{
    for (Object* o : LiveObjects())
        if (o->Type() == ObjType::Device && static_cast<km::Device*>(o)->wdm == DeviceObject)
            return static_cast<km::Device*>(o)->H();
    return nullptr;
}
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device)
{
    auto* d = Dev(Device, "WdfDeviceGetIoTarget");
    return d->defaultTarget ? d->defaultTarget->H() : nullptr;
}
WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device)
{
    auto* d = Dev(Device, "WdfDeviceGetDefaultQueue");
    return d->defaultQueue ? d->defaultQueue->H() : nullptr;
}
NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue,
                                              WDF_REQUEST_TYPE RequestType)
{
    auto* d = Dev(Device, "WdfDeviceConfigureRequestDispatching");
    if ((int)RequestType > IRP_MJ_MAXIMUM_FUNCTION)
        return STATUS_INVALID_PARAMETER;
    d->dispatchQueue[RequestType] =
        As<km::Queue>(Queue, ObjType::Queue, "WdfDeviceConfigureRequestDispatching");
    return STATUS_SUCCESS;
}
VOID WdfDeviceSetFailed(WDFDEVICE Device, WDF_DEVICE_FAILED_ACTION FailedAction)
{
    Dev(Device, "WdfDeviceSetFailed")->failed = true;
}
VOID WdfDeviceSetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState)
{
    auto* d = Dev(Device, "WdfDeviceSetDeviceState");
    if (DeviceState->Failed == WdfTrue)
        d->failed = true;
}
VOID WdfDeviceGetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState)
{
    auto* d = Dev(Device, "WdfDeviceGetDeviceState");
    WDF_DEVICE_STATE_INIT(DeviceState);
    DeviceState->Failed = d->failed ? WdfTrue : WdfFalse;
}
VOID WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities)
{
    Dev(Device, "WdfDeviceSetPnpCapabilities")->pnpCaps = *PnpCapabilities;
}
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceCreateDeviceInterface");
    auto* d = Dev(Device, "WdfDeviceCreateDeviceInterface");
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    std::string link = "\\??\\" + (d->node ? d->node->instance : km::ChildInstancePath(d)) + "#" +
                       kmhost::GuidText(*InterfaceClassGUID);
    if (ReferenceString)
        link += "\\" + Narrow(ReferenceString);
    d->interfaces.push_back({*InterfaceClassGUID, kmhost::Utf16(link)});
    kmhost::InterfaceArrive(*InterfaceClassGUID, link);
    return STATUS_SUCCESS;
}
VOID WdfDeviceSetDeviceInterfaceState(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                      PCUNICODE_STRING ReferenceString, BOOLEAN IsInterfaceEnabled)
{
}
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName)
{
    return STATUS_SUCCESS;
}
NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE Device,
                                       PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings)
{
    return STATUS_SUCCESS;
}
NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE Device,
                                       PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings)
{
    return STATUS_SUCCESS;
}
NTSTATUS WdfDeviceStopIdleActual(WDFDEVICE Device, BOOLEAN WaitForD0, PVOID Tag, LONG Line,
                                 PCCH File)
{
    ++Dev(Device, "WdfDeviceStopIdle")->idleStops;
    return STATUS_SUCCESS;
}
// The framework's verifier breaks on a resume that no successful stop took.
VOID WdfDeviceResumeIdleActual(WDFDEVICE Device, PVOID Tag, LONG Line, PCCH File)
{
    auto* d = Dev(Device, "WdfDeviceResumeIdle");
    if (d->idleStops == 0)
        Violation("RESUME_IDLE_WITHOUT_STOP_IDLE",
                  "WdfDeviceResumeIdle without a successful WdfDeviceStopIdle");
    --d->idleStops;
}
POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE Device)
{
    return Dev(Device, "WdfDeviceGetSystemPowerAction")->powerAction;
}
VOID WdfDeviceSetSpecialFileSupport(WDFDEVICE Device, WDF_SPECIAL_FILE_TYPE FileType,
                                    BOOLEAN FileTypeIsSupported)
{
    auto* d = Dev(Device, "WdfDeviceSetSpecialFileSupport");
    if (FileType > WdfSpecialFileUndefined && FileType < WdfSpecialFileMax)
        d->specialSupport[FileType] = FileTypeIsSupported != FALSE;
}

NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE Device, PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig)
{
    auto* d = Dev(Device, "WdfDeviceAddQueryInterface");
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    QueryInterfaceEntry e;
    e.type = *InterfaceConfig->InterfaceType;
    e.iface.assign((UCHAR*)InterfaceConfig->Interface,
                   (UCHAR*)InterfaceConfig->Interface + InterfaceConfig->Interface->Size);
    e.callback = InterfaceConfig->EvtDeviceProcessQueryInterfaceRequest;
    e.import = InterfaceConfig->ImportInterface != FALSE;
    d->queryInterfaces.push_back(std::move(e));
    return STATUS_SUCCESS;
}

static NTSTATUS QueryInterfaceDown(PDEVICE_OBJECT target, LPCGUID InterfaceType,
                                   PINTERFACE Interface, USHORT Size, USHORT Version,
                                   PVOID InterfaceSpecificData)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "query interface");
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, target, nullptr, 0, nullptr, &event, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = InterfaceType;
    next->Parameters.QueryInterface.Size = Size;
    next->Parameters.QueryInterface.Version = Version;
    next->Parameters.QueryInterface.Interface = Interface;
    next->Parameters.QueryInterface.InterfaceSpecificData = InterfaceSpecificData;
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, LPCGUID InterfaceType, PINTERFACE Interface,
                                 USHORT Size, USHORT Version, PVOID InterfaceSpecificData)
{
    auto* d = Dev(Fdo, "WdfFdoQueryForInterface");
    if (!d->lower)
        return STATUS_INVALID_DEVICE_STATE;
    return QueryInterfaceDown(d->lower, InterfaceType, Interface, Size, Version,
                              InterfaceSpecificData);
}

NTSTATUS WdfIoTargetQueryForInterface(WDFIOTARGET IoTarget, LPCGUID InterfaceType,
                                      PINTERFACE Interface, USHORT Size, USHORT Version,
                                      PVOID InterfaceSpecificData)
{
    auto* t = static_cast<km::IoTarget*>(FromHandle(IoTarget, "WdfIoTargetQueryForInterface"));
    if (!t->targetDevice)
        return STATUS_INVALID_DEVICE_STATE;
    return QueryInterfaceDown(t->targetDevice, InterfaceType, Interface, Size, Version,
                              InterfaceSpecificData);
}

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
                                        ULONG EventCategoryFlags, PVOID EventCategoryData,
                                        PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine,
                                        PVOID Context, PVOID* NotificationEntry)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterPlugPlayNotification");
    YieldPoint();
    if (EventCategory != EventCategoryDeviceInterfaceChange)
        return STATUS_NOT_SUPPORTED;
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    GUID cls = *static_cast<const GUID*>(EventCategoryData);
    int id = P().nextNotification++;
    P().notifications[id] = {cls, CallbackRoutine, Context, true};
    km::Out(NotificationEntry, (PVOID)(ULONG_PTR)id);
    // Existing interfaces are reported before the registration returns.
    if (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) {
        for (auto& link : kmhost::InterfacesOf(cls)) {
            std::u16string text = kmhost::Utf16(link);
            UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2 + 2),
                                (PWCH)text.c_str()};
            DEVICE_INTERFACE_CHANGE_NOTIFICATION note{1,
                                                      sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION),
                                                      GUID_DEVICE_INTERFACE_ARRIVAL, cls, &name};
            RunCallback("PnpNotification", PASSIVE_LEVEL, [&] { CallbackRoutine(&note, Context); });
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoUnregisterPlugPlayNotificationEx");
    auto it = P().notifications.find((int)(ULONG_PTR)NotificationEntry);
    if (it == P().notifications.end())
        Violation("INVALID_HANDLE", "IoUnregisterPlugPlayNotificationEx of an unknown entry");
    P().notifications.erase(it);
    return STATUS_SUCCESS;
}
NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry)
{
    return IoUnregisterPlugPlayNotificationEx(NotificationEntry);
}

NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                               ULONG Flags, PWSTR* SymbolicLinkList)
{
    std::u16string all;
    for (auto& l : kmhost::InterfacesOf(*InterfaceClassGuid)) {
        all += kmhost::Utf16(l);
        all += u'\0';
    }
    all += u'\0';
    auto* buf = static_cast<PWSTR>(PoolAlloc(all.size() * 2, 'IPnP', false));
    if (!buf)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buf, all.data(), all.size() * 2);
    km::Out(SymbolicLinkList, buf);
    return STATUS_SUCCESS;
}

} // extern "C"

namespace {
std::string PropertyGuidText(const GUID& g)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x", (unsigned)g.Data1,
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}
} // namespace

extern "C" NTSTATUS IoSetDeviceInterfacePropertyData(PUNICODE_STRING SymbolicLinkName,
                                                     const DEVPROPKEY* PropertyKey, LCID Lcid,
                                                     ULONG Flags, DEVPROPTYPE Type, ULONG Size,
                                                     PVOID Data)
{
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfacePropertyData");
    if (SymbolicLinkName == nullptr || PropertyKey == nullptr || (Size != 0 && Data == nullptr))
        return STATUS_INVALID_PARAMETER;
    std::string link = km::Narrow(SymbolicLinkName);
    bool known = false;
    for (auto& [g, l] : km::P().interfaces)
        known = known || l == link;
    if (!known)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto& props = km::P().interfaceProperties[link];
    auto key = std::make_pair(PropertyGuidText(PropertyKey->fmtid), PropertyKey->pid);
    if (Type == DEVPROP_TYPE_EMPTY) {
        props.erase(key);
        return STATUS_SUCCESS;
    }
    auto& prop = props[key];
    prop.type = Type;
    prop.data.assign(static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + Size);
    return STATUS_SUCCESS;
}

namespace {
std::string DevicePropertyPath(km::Device* d)
{
    return d->node ? d->node->instance : km::ChildInstancePath(d);
}
} // namespace

extern "C" NTSTATUS WdfDeviceAssignProperty(WDFDEVICE Device,
                                            PWDF_DEVICE_PROPERTY_DATA DeviceProperty,
                                            DEVPROPTYPE Type, ULONG Size, PVOID Data)
{
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceAssignProperty");
    auto* d = km::Dev(Device, "WdfDeviceAssignProperty");
    if (DeviceProperty == nullptr || DeviceProperty->Size != sizeof(WDF_DEVICE_PROPERTY_DATA) ||
        DeviceProperty->PropertyKey == nullptr || (Size != 0 && Data == nullptr))
        return STATUS_INVALID_PARAMETER;
    if (km::InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    auto& props = km::P().deviceProperties[DevicePropertyPath(d)];
    auto key = std::make_pair(PropertyGuidText(DeviceProperty->PropertyKey->fmtid),
                              DeviceProperty->PropertyKey->pid);
    if (Type == DEVPROP_TYPE_EMPTY) {
        props.erase(key);
        return STATUS_SUCCESS;
    }
    auto& prop = props[key];
    prop.type = Type;
    prop.data.assign(static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + Size);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfDeviceQueryPropertyEx(WDFDEVICE Device,
                                             PWDF_DEVICE_PROPERTY_DATA DeviceProperty,
                                             ULONG BufferLength, PVOID PropertyBuffer,
                                             PULONG RequiredSize, PDEVPROPTYPE Type)
{
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceQueryPropertyEx");
    auto* d = km::Dev(Device, "WdfDeviceQueryPropertyEx");
    if (DeviceProperty == nullptr || DeviceProperty->Size != sizeof(WDF_DEVICE_PROPERTY_DATA) ||
        DeviceProperty->PropertyKey == nullptr || RequiredSize == nullptr || Type == nullptr ||
        (BufferLength != 0 && PropertyBuffer == nullptr))
        return STATUS_INVALID_PARAMETER;
    *RequiredSize = 0;
    *Type = DEVPROP_TYPE_EMPTY;
    auto all = km::P().deviceProperties.find(DevicePropertyPath(d));
    if (all == km::P().deviceProperties.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto it = all->second.find(std::make_pair(PropertyGuidText(DeviceProperty->PropertyKey->fmtid),
                                              DeviceProperty->PropertyKey->pid));
    if (it == all->second.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *RequiredSize = ULONG(it->second.data.size());
    *Type = it->second.type;
    if (BufferLength < it->second.data.size())
        return STATUS_BUFFER_TOO_SMALL;
    if (!it->second.data.empty())
        memcpy(PropertyBuffer, it->second.data.data(), it->second.data.size());
    return STATUS_SUCCESS;
}

namespace kmhost {

namespace {
// A stored property by owner (an interface link or a device's instance path) and key.
template <typename Store>
bool FindProperty(const Store& store, const std::string& owner, const GUID& fmtid, ULONG pid,
                  ULONG* type, std::vector<uint8_t>* data)
{
    auto all = store.find(owner);
    if (all == store.end())
        return false;
    auto p = all->second.find(std::make_pair(PropertyGuidText(fmtid), pid));
    if (p == all->second.end())
        return false;
    if (type)
        *type = p->second.type;
    if (data)
        *data = p->second.data;
    return true;
}
} // namespace

bool DeviceProperty(const std::string& link, const GUID& fmtid, ULONG pid, ULONG* type,
                    std::vector<uint8_t>* data)
{
    km::Device* d = km::DeviceOfLink(link);
    if (d == nullptr)
        return false;
    return FindProperty(km::P().deviceProperties, DevicePropertyPath(d), fmtid, pid, type, data);
}

void SetNodeProperty(const std::string& instanceId, const GUID& fmtid, ULONG pid, ULONG type,
                     const std::vector<uint8_t>& data)
{
    auto& prop = km::P().deviceProperties[instanceId][std::make_pair(PropertyGuidText(fmtid), pid)];
    prop.type = type;
    prop.data = data;
}

bool InterfaceProperty(const std::string& link, const GUID& fmtid, ULONG pid, ULONG* type,
                       std::vector<uint8_t>* data)
{
    return FindProperty(km::P().interfaceProperties, link, fmtid, pid, type, data);
}

std::vector<std::string> InterfaceCapabilities(const std::string& link)
{
    // {026e516e-b814-414b-83cd-856d6fef4822}, 8: a string list of capability names.
    const GUID fmtid = {
        0x026e516e, 0xb814, 0x414b, {0x83, 0xcd, 0x85, 0x6d, 0x6f, 0xef, 0x48, 0x22}};
    ULONG type = 0;
    std::vector<uint8_t> data;
    std::vector<std::string> out;
    if (!InterfaceProperty(link, fmtid, 8, &type, &data) ||
        (type != DEVPROP_TYPE_STRING_LIST && type != DEVPROP_TYPE_STRING))
        return out;
    std::u16string cur;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = (char16_t)(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            if (!cur.empty())
                out.push_back(Utf8((const WCHAR*)cur.c_str()));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(Utf8((const WCHAR*)cur.c_str()));
    return out;
}

} // namespace kmhost
