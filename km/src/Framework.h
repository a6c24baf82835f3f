// Framework object classes shared by km's framework sources.
#pragma once
#include <deque>
#include <list>
#include <vector>

#include "Internal.h"
#include "kmhost/Pnp.h"
#include "wdfusb.h"

namespace km {

class Device;
class Queue;
class IoTarget;

class DriverObj : public Object {
  public:
    DriverObj() : Object(ObjType::Driver) {}
    PDRIVER_OBJECT wdm = nullptr;
    WDF_DRIVER_CONFIG config{};
    std::u16string registryPath;
    std::string service;
    bool DriverMayDelete() const override { return false; }
};

enum class ReqState { DriverOwned, InQueue, Sent, Completed };

class Request : public Object {
  public:
    Request() : Object(ObjType::Request) {}
    PIRP irp = nullptr;
    bool received = false; // came from an upper driver through a queue
    bool ownsIrp = false;  // km allocated the IRP (driver-created request)
    ReqState state = ReqState::DriverOwned;
    Device* device = nullptr;
    Queue* queue = nullptr;     // queue that presented or holds it
    IoTarget* target = nullptr; // where it was sent
    bool formatted = false;
    bool timedOut = false;
    bool syncDone = false;
    bool canceledOnTarget = false;
    kmhost::ThreadId timeoutThread = 0;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completion = nullptr;
    WDFCONTEXT completionContext = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS params{};
    WDF_USB_REQUEST_COMPLETION_PARAMS usbParams{};
    URB urb{}; // framework-built URB of pipe/device formats
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    PFN_WDF_REQUEST_CANCEL cancelRoutine = nullptr;
    // EvtRequestCancel: registered (Armed) or taken by a cancel of the IRP (Fired).
    enum class Cancel { None, Armed, Fired } cancel = Cancel::None;
    bool waitingOnTarget = false; // sent to a stopped target, kept there until it starts
    ULONG sendFlags = 0;
    // Snapshot of what the driver may no longer write once the request is completed.
    uint64_t completedDigest = 0;
    WDFMEMORY inputMemory = nullptr;
    WDFMEMORY outputMemory = nullptr;

    WDFREQUEST H() { return (WDFREQUEST)Handle(); }

  protected:
    bool InUse(std::string* why) const override;
    bool DriverMayDelete() const override { return !received; }
};

// Look a request up for an API that needs a live, not yet completed request.
Request* Req(WDFREQUEST h, const char* api);

class Queue : public Object {
  public:
    Queue() : Object(ObjType::Queue) {}
    Device* device = nullptr;
    WDF_IO_QUEUE_CONFIG config{};
    bool powerManaged = false;
    bool started = true;
    bool accepting = true;
    std::deque<Request*> pending;
    ULONG presented = 0; // requests presented and not yet completed/forwarded
    // Stop, purge and drain callbacks waiting for the requests they wait for.
    enum class Wait { Stop, Purge, Drain };
    struct Waiter {
        Wait kind;
        PFN_WDF_IO_QUEUE_STATE fn;
        WDFCONTEXT ctx;
    };
    std::vector<Waiter> waiters;
    bool presentUnderLock = false; // queue-level synchronisation: callbacks hold the queue's lock

    void Add(Request* r); // queue a request (forwarded or arriving)
    void Dispatch();      // present what the dispatch type allows
    void Present(Request* r);
    void Purge(NTSTATUS status);
    // Runs the waiters whose requests are all done.
    void CheckWaiters();
    void Leave(Request* r); // the request leaves the queue's list
    WDFQUEUE H() { return (WDFQUEUE)Handle(); }

  protected:
    bool InUse(std::string* why) const override;
};

class IoTarget : public Object {
  public:
    explicit IoTarget(ObjType t = ObjType::IoTarget) : Object(t) {}
    Device* device = nullptr;
    PDEVICE_OBJECT targetDevice = nullptr;
    WDF_IO_TARGET_STATE state = WdfIoTargetStarted;
    std::list<Request*> sent;
    std::list<Request*> waiting; // sent while stopped; they go down when it starts
    bool frameworkOwned = false;

    void Start();
    void Stop(WDF_IO_TARGET_SENT_IO_ACTION action);
    void Purge(bool wait);

    WDFIOTARGET H() { return (WDFIOTARGET)Handle(); }

  protected:
    bool DriverMayDelete() const override { return !frameworkOwned; }
    bool InUse(std::string* why) const override;
};

class UsbPipe;
class UsbInterface : public Object {
  public:
    UsbInterface() : Object(ObjType::UsbInterface) {}
    USB_INTERFACE_DESCRIPTOR descriptor{};
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
    std::vector<UsbPipe*> pipes;
    USBD_INTERFACE_HANDLE handle = nullptr;
    UCHAR settingIndex = 0;
    UCHAR numSettings = 1;

  protected:
    bool DriverMayDelete() const override { return false; }
};

class UsbDevice : public IoTarget {
  public:
    UsbDevice() : IoTarget(ObjType::UsbDevice) {}
    USB_DEVICE_DESCRIPTOR deviceDescriptor{};
    std::vector<UCHAR> configDescriptor;
    USBD_CONFIGURATION_HANDLE configHandle = nullptr;
    std::vector<UsbInterface*> interfaces;
};

class UsbPipe : public IoTarget {
  public:
    UsbPipe() : IoTarget(ObjType::UsbPipe) {}
    UsbDevice* usb = nullptr;
    UsbInterface* iface = nullptr;
    USBD_PIPE_INFORMATION info{};
    bool noMaxPacketCheck = false;
    // Continuous reader (ContinuousReader.cpp): configured, and reads it keeps posted.
    bool reader = false;
    WDF_USB_CONTINUOUS_READER_CONFIG readerConfig{};
    int readsPosted = 0;

  protected:
    bool DriverMayDelete() const override { return false; }
};

struct QueryInterfaceEntry {
    GUID type;
    std::vector<UCHAR> iface;
    PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST callback;
    bool import = false; // the requester's record carries input: it is not overwritten
};

class DevNodeImpl;

class Device : public Object {
  public:
    Device() : Object(ObjType::Device) {}
    DriverObj* driver = nullptr;
    DevNodeImpl* node = nullptr;
    PDEVICE_OBJECT wdm = nullptr;
    PDEVICE_OBJECT lower = nullptr; // attached-to device
    PDEVICE_OBJECT pdo = nullptr;
    bool filter = false;
    bool isPdo = false;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    Queue* defaultQueue = nullptr;
    Queue* dispatchQueue[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    IoTarget* defaultTarget = nullptr;
    bool inD0 = false;
    bool removed = false;
    bool failed = false;
    POWER_ACTION powerAction = PowerActionNone;
    int idleStops = 0; // WdfDeviceStopIdle references not yet resumed
    // Special files on the device's path, counted per WDF_SPECIAL_FILE_TYPE (usage notifications).
    int specialFiles[WdfSpecialFileMax] = {};
    bool specialSupport[WdfSpecialFileMax] = {};
    std::vector<Request*> zombies; // completed received requests, kept to catch later use
    std::vector<QueryInterfaceEntry> queryInterfaces;
    std::vector<std::pair<GUID, std::u16string>> interfaces;
    WDF_DEVICE_PNP_CAPABILITIES pnpCaps{};
    // File objects, request contexts and the security descriptor; static children (Children.cpp).
    WDF_FILEOBJECT_CONFIG fileConfig{};
    WDF_OBJECT_ATTRIBUTES fileAttributes{};
    bool hasFileAttributes = false;
    WDF_OBJECT_ATTRIBUTES requestAttributes{};
    bool hasRequestAttributes = false;
    std::string sddl;
    bool raw = false;
    std::string pdoDeviceId, pdoInstanceId, description, location;
    Device* parentDevice = nullptr;      // of a PDO
    std::vector<Device*> staticChildren; // of an FDO or filter
    bool childPresent = false;           // a static child the PnP manager has enumerated

    WDFDEVICE H() { return (WDFDEVICE)Handle(); }

  protected:
    // A PDO the driver has not yet reported as a child is the driver's to delete.
    bool DriverMayDelete() const override { return isPdo && !childPresent && !removed; }
    void OnDelete() override;
};

Device* Dev(WDFDEVICE h, const char* api);
// Dispatch entry of every framework driver object.
NTSTATUS FrameworkDispatch(PDEVICE_OBJECT device, PIRP irp);
// The framework's cancel routine of the IRPs of received requests it tracks.
void FrameworkCancelRoutine(PDEVICE_OBJECT device, PIRP irp);
// Completes a request that is sent (or waiting in a target) without the lower driver: status as
// its completion.
void FinishSent(Request* r, NTSTATUS status);
// Sends a request to a target; the core of WdfRequestSend and the synchronous helpers.
BOOLEAN SendRequest(Request* r, IoTarget* t, PWDF_REQUEST_SEND_OPTIONS options);
// Creates a driver-owned request for a target (internal helpers pass NULL attributes).
Request* NewRequest(PWDF_OBJECT_ATTRIBUTES attributes, IoTarget* target, NTSTATUS* status);
// Synchronous send of a formatted request with options; returns the completion status.
NTSTATUS SendSynchronously(Request* r, IoTarget* t, PWDF_REQUEST_SEND_OPTIONS options);
// Formats an internal I/O control with the given arguments in the request's next stack location.
void FormatInternalIoctl(Request* r, ULONG code, PVOID arg1, PVOID arg2, PVOID arg4);
Device* DeviceOfCurrentDriver();
// A framework memory object with a zeroed pool buffer of BufferSize bytes, which may be 0 (e.g. an
// empty registry value): WdfMemoryGetBuffer then reports 0. Honours failure injection.
NTSTATUS CreateMemory(PWDF_OBJECT_ATTRIBUTES Attributes, ULONG PoolTag, size_t BufferSize,
                      WDFMEMORY* Memory, PVOID* Buffer);
// The devnode's instance id ("" when unknown); for the device registry keys.
std::string InstanceIdOf(Device* device);
std::string InstanceIdOfInit(PWDFDEVICE_INIT init);
std::string InstanceIdOfPdo(PDEVICE_OBJECT pdo);
// Children.cpp: PDO settings taken over at WdfDeviceCreate; the instance path of a child's
// interfaces; create/cleanup/close of file objects (false: not the framework's to handle);
// removal of a parent's static children before the parent goes.
void AdoptChildInit(Device* d, PWDFDEVICE_INIT init);
void NoteChildDeviceObject(Device* d);
std::string ChildInstancePath(Device* d);
// The present device that owns an interface link, or nullptr.
Device* DeviceOfLink(const std::string& link);
bool DispatchFileIrp(Device* d, PIRP irp, NTSTATUS* status);
void RemoveStaticChildren(Device* parent);
WDFFILEOBJECT FileObjectOfIrp(PIRP irp);
// Sync.cpp's spin-lock core, shared by the framework's object locks.
void AcquireSpin(const void* lock, const char* what, KIRQL* oldIrql);
void ReleaseSpin(const void* lock, const char* what, const KIRQL* newIrql);
bool HoldsSpin(const void* lock);
// A pipe's continuous reader posts its reads when the pipe's target starts.
void StartContinuousReader(IoTarget* target);

} // namespace km
