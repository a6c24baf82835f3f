// Devices, drivers and PnP/power transitions of the simulated machine.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "../wdfusb.h"
#include "Types.h"

namespace kmhost {

// The device below the driver's stack (the sim's USB device); km makes it the PDO.
class LowerDevice {
 public:
  virtual ~LowerDevice() = default;
  // URB submission and port I/O controls. Complete with IoCompleteRequest now, or later from a scheduled thread
  // after IoMarkIrpPending, returning STATUS_PENDING. The IRP's cancel routine sees IoCancelIrp.
  virtual NTSTATUS DispatchInternalIoctl(PDEVICE_OBJECT self, PIRP irp) = 0;
  // Device I/O controls (ACPI method evaluation and the like). Default: invalid request.
  virtual NTSTATUS DispatchDeviceIoctl(PDEVICE_OBJECT self, PIRP irp);
  // IRP_MN_QUERY_INTERFACE; default STATUS_NOT_SUPPORTED.
  virtual NTSTATUS QueryInterface(const GUID& type, USHORT size, USHORT version, PINTERFACE out);
  virtual std::vector<std::string> HardwareIds() const { return {"USB\\VID_0000&PID_0000"}; }
  virtual std::string InstanceId() const { return ""; }
};

class DevNode;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual WDFDRIVER Handle() const = 0;         // NULL until WdfDriverCreate succeeded
  virtual PDRIVER_OBJECT Object() const = 0;
  virtual NTSTATUS EntryStatus() const = 0;     // what DriverEntry returned
  virtual bool Loaded() const = 0;              // DriverEntry succeeded and not unloaded
  virtual std::string ServiceName() const = 0;
};

// Runs DriverEntry on a PASSIVE thread with the service key (ServiceKeyPath) as registry path. Returns the
// driver also when DriverEntry failed (see EntryStatus).
Driver* LoadDriver(PDRIVER_INITIALIZE entry, const char* serviceName = "avqdrv");
void UnloadDriver(Driver* driver);  // EvtDriverUnload, driver object cleanup, then leak checks

DevNode* AddDevice(Driver* driver, LowerDevice* lower, const char* instanceId);

class DevNode {
 public:
  virtual ~DevNode() = default;
  virtual PDEVICE_OBJECT Top() const = 0;    // where upper drivers send IRPs
  virtual PDEVICE_OBJECT Pdo() const = 0;
  virtual WDFDEVICE Device() const = 0;      // the driver's framework device (NULL when the add failed)
  virtual NTSTATUS AddStatus() const = 0;
  virtual std::string InstanceId() const = 0;

  // Each runs the framework's callbacks in order on PASSIVE threads and drives the world until they are done.
  virtual NTSTATUS Start() = 0;  // prepare hardware, D0 entry, self-managed I/O init (first start only)
  virtual NTSTATUS SetPower(DEVICE_POWER_STATE target, POWER_ACTION action) = 0;
  virtual NTSTATUS Stop() = 0;  // PnP rebalance stop: D0 exit to D3Final, release hardware
  // IRP_MN_DEVICE_USAGE_NOTIFICATION: a special file (paging, hibernation, dump) goes on or off the device's path.
  // A device on the hibernation path leaves D0 for hibernation with the target PrepareForHibernation.
  virtual NTSTATUS UsageNotification(WDF_SPECIAL_FILE_TYPE type, bool inPath) = 0;
  virtual void SurpriseRemove() = 0;
  virtual void Remove() = 0;  // D0 exit if in D0, self-managed I/O cleanup, device cleanup; ownership checks
  virtual bool Started() const = 0;
  virtual bool InD0() const = 0;
  virtual bool Removed() const = 0;
  virtual bool Failed() const = 0;  // WdfDeviceSetFailed was called
};

// Device-interface notifications to every IoRegisterPlugPlayNotification registration of the class.
void InterfaceArrive(const GUID& interfaceClass, const wchar_t16* symbolicLink);
void InterfaceRemove(const GUID& interfaceClass, const wchar_t16* symbolicLink);
void InterfaceArrive(const GUID& interfaceClass, const std::string& symbolicLink);
void InterfaceRemove(const GUID& interfaceClass, const std::string& symbolicLink);
// Interfaces currently present (reported at registration with PNPNOTIFY_..._INCLUDE_EXISTING_INTERFACES).
std::vector<std::string> InterfacesOf(const GUID& interfaceClass);

// A device object of another driver in the machine (the Bluetooth stack's radio): every IRP sent to it goes to
// `dispatch`, which completes it now or later. Gone with the world, or with DeleteHostDevice.
using HostDispatch = std::function<NTSTATUS(PDEVICE_OBJECT device, PIRP irp)>;
PDEVICE_OBJECT CreateHostDevice(HostDispatch dispatch);
void DeleteHostDevice(PDEVICE_OBJECT device);
// A device interface of such a device: listed, notified, and opened by IoGetDeviceObjectPointer until disabled.
void EnableHostInterface(const GUID& interfaceClass, const std::string& symbolicLink, PDEVICE_OBJECT device);
void DisableHostInterface(const GUID& interfaceClass, const std::string& symbolicLink);

}  // namespace kmhost
