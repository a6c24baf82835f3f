// The USB device of one controller as the bus driver below the filter shows it: answers URBs
// and port I/O controls, routes transfers by pipe handle to the controller model, keeps IN
// reads pending until data arrives, takes virtual time per transfer, and records every URB.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/Capture.h"
#include "sim/ControllerModel.h"
#include "sim/Timeline.h"
#include "sim/UsbDescriptors.h"

// Kit headers after the standard ones: they define names the standard headers use.
#include <ntddk.h>
#include <usb.h>
#include <usbioctl.h>
#include <kmhost/Pnp.h>

namespace sim {

enum class PipeKind { Control, InterruptIn, BulkIn, BulkOut, IsochIn, IsochOut };
const char* ToString(PipeKind kind);

// Time a transfer takes on the bus, in 100 ns units.
struct BusModel {
    int64_t perTransfer = 1250; // scheduling and handshake overhead (125 us)
    int64_t perByteNum = 20; // full speed: 12 Mbit/s, with bit stuffing and framing ~ 0.8 us/byte
    int64_t perByteDen = 3;
    int64_t Duration(size_t bytes) const
    {
        return perTransfer + int64_t(bytes) * perByteNum / perByteDen;
    }
    static BusModel FullSpeed() { return {}; }
};

// A scripted fault on transfers of one pipe kind.
struct TransferFault {
    enum class Action {
        Fail,         // complete with `status` / `usbd`
        NoCompletion, // stay pending until cancelled
        Lose,         // never complete, not cancellable: a broken bus, for accounting tests
    };
    PipeKind pipe = PipeKind::Control;
    Action action = Action::Fail;
    int opcode = -1; // control pipe only: match this HCI opcode
    int skip = 0;    // let this many matching transfers through first
    int count = 1;   // how many transfers it hits (then it is spent)
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USBD_STATUS usbd = USBD_STATUS_STALL_PID;
    bool leaveBus = false; // Fail only: the device drops off the bus as this transfer fails
};

struct UrbRecord {
    int64_t time = 0;           // submission
    int64_t done = -1;          // completion (-1 while pending)
    KIRQL irql = PASSIVE_LEVEL; // at submission
    USHORT function = 0;
    PipeKind pipe = PipeKind::Control;
    uint8_t endpoint = 0;
    size_t length = 0;      // requested
    size_t transferred = 0; // at completion
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbd = 0;
    uint64_t irpSerial = 0;
};

class UsbDevice : public kmhost::LowerDevice {
  public:
    UsbDevice(ControllerModel& controller, Capture& capture, Timeline& log, std::string instanceId,
              UsbLayout layout = UsbLayout::Bluetooth(), BusModel bus = BusModel::FullSpeed());
    ~UsbDevice() override;

    NTSTATUS DispatchInternalIoctl(PDEVICE_OBJECT self, PIRP irp) override;
    std::vector<std::string> HardwareIds() const override;
    std::string InstanceId() const override { return instanceId_; }
    // The platform device-reset interface (GUID_DEVICE_RESET_INTERFACE_STANDARD) of the port.
    NTSTATUS QueryInterface(const GUID& type, USHORT size, USHORT version, PINTERFACE out) override;
    void SetPlatformResetOffered(bool offered) { resetOffered_ = offered; }
    void SetDeviceResetStatus(NTSTATUS status) { resetStatus_ = status; }
    // Outcome of the next pipe resets (URB) and port resets (I/O control); success by default.
    void SetPipeResetResult(NTSTATUS status, USBD_STATUS usbd = USBD_STATUS_SUCCESS)
    {
        pipeResetStatus_ = status;
        pipeResetUsbd_ = usbd;
    }
    void SetPortResetStatus(NTSTATUS status) { portResetStatus_ = status; }
    // Outcome of the next port cycles; a failed cycle leaves the device where it is.
    void SetPortCycleStatus(NTSTATUS status) { portCycleStatus_ = status; }
    struct ResetCall {
        DEVICE_RESET_TYPE type;
        ULONG flags;
        KIRQL irql;
        int64_t time;
    };
    const std::vector<ResetCall>& ResetCalls() const { return resetCalls_; }
    // Device I/O controls reaching the PDO (ACPI method evaluation and the like) go to this
    // handler.
    void SetDeviceIoctlHandler(std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> handler)
    {
        deviceIoctl_ = std::move(handler);
    }
    NTSTATUS DispatchDeviceIoctl(PDEVICE_OBJECT self, PIRP irp) override;
    // Contract breaches the bus saw (e.g. a synchronous pipe reset above PASSIVE_LEVEL).
    const std::vector<std::string>& Findings() const { return findings_; }

    void AddFault(TransferFault fault) { faults_.push_back(fault); }
    // Off the bus: pending transfers fail with USBD_STATUS_DEVICE_GONE, new ones too. Back on
    // the bus the device has no half-read packet left.
    void SetConnected(bool connected);
    bool Connected() const { return connected_; }
    const std::vector<UrbRecord>& Urbs() const { return urbs_; }
    const BusModel& Bus() const { return bus_; }
    size_t PendingReads(PipeKind kind) const;
    const UsbLayout& Layout() const { return layout_; }
    const std::string& InstanceIdText() const { return instanceId_; }

    struct Counters {
        int selectConfiguration = 0, selectInterface = 0, pipeAborts = 0, pipeResets = 0,
            portResets = 0, portCycles = 0, portStatus = 0, idleRequests = 0, interfaceQueries = 0,
            interfaceReferences = 0, interfaceDereferences = 0, functionResets = 0,
            platformResets = 0;
    };
    const Counters& Count() const { return counters_; }

    // The pipe handle the bus hands out for an endpoint (stable across selections).
    USBD_PIPE_HANDLE PipeHandleOf(uint8_t endpoint, uint8_t alternate = 0) const;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle() const;

  private:
    struct Pipe {
        uint8_t interfaceNumber = 0;
        uint8_t alternate = 0;
        EndpointDesc endpoint;
        PipeKind kind = PipeKind::Control;
        bool halted = false;
    };
    struct PendingIrp {
        PIRP irp;
        PURB urb;
        Pipe* pipe;
        size_t record;
    };

    NTSTATUS SubmitUrb(PIRP irp, PURB urb);
    NTSTATUS GetDescriptor(PIRP irp, PURB urb, size_t rec);
    NTSTATUS SelectConfiguration(PIRP irp, PURB urb, size_t rec);
    NTSTATUS SelectInterface(PIRP irp, PURB urb, size_t rec);
    NTSTATUS ClassControl(PIRP irp, PURB urb, size_t rec);
    NTSTATUS BulkOrInterrupt(PIRP irp, PURB urb, size_t rec);
    NTSTATUS Isoch(PIRP irp, PURB urb, size_t rec);
    NTSTATUS PipeRequest(PIRP irp, PURB urb, size_t rec);
    NTSTATUS IdleNotification(PIRP irp);
    bool FillInterface(PUSBD_INTERFACE_INFORMATION info, const uint8_t* end);

    // Completes now (inline) with a status.
    NTSTATUS CompleteNow(PIRP irp, PURB urb, size_t rec, NTSTATUS status, USBD_STATUS usbd,
                         size_t transferred);
    // Completes after `delay` from a bus thread; returns STATUS_PENDING after marking the IRP.
    NTSTATUS CompleteLater(PIRP irp, PURB urb, size_t rec, int64_t delay, NTSTATUS status,
                           USBD_STATUS usbd, size_t transferred, std::function<void()> before = {});
    NTSTATUS Pend(PIRP irp, PURB urb, Pipe* pipe, size_t rec, bool cancellable);
    void FinishRecord(size_t rec, NTSTATUS status, USBD_STATUS usbd, size_t transferred);
    const TransferFault* MatchFault(PipeKind kind, int opcode);

    void Wire(HciType type, Direction direction, ByteSpan data);
    void OnControllerOutput();
    void ServeReads();
    bool ServeOne(PipeKind kind);
    void CompletePending(const std::function<bool(const PendingIrp&)>& which, NTSTATUS status,
                         USBD_STATUS usbd);
    void AbortPipe(Pipe* pipe);
    static VOID CancelPending(PDEVICE_OBJECT device, PIRP irp);
    void Cancelled(PIRP irp);

    Pipe* FindPipe(USBD_PIPE_HANDLE handle);
    Pipe& PipeFor(uint8_t interfaceNumber, uint8_t alternate, const EndpointDesc& ep);
    uint8_t* Buffer(PVOID buffer, PMDL mdl);
    size_t Record(PIRP irp, USHORT function, PipeKind pipe, uint8_t endpoint, size_t length);

    ControllerModel& controller_;
    Capture& capture_;
    Timeline& log_;
    std::string instanceId_;
    UsbLayout layout_;
    BusModel bus_;
    std::map<uint32_t, std::unique_ptr<Pipe>>
        pipes_; // key: interface << 16 | alternate << 8 | endpoint
    std::deque<PendingIrp> pending_;
    std::vector<PendingIrp> lost_;
    std::vector<UrbRecord> urbs_;
    std::vector<TransferFault> faults_;
    std::map<PipeKind, int64_t> busyUntil_;
    std::map<PipeKind, Bytes> partial_;
    std::map<PipeKind, HciType> partialType_; // rest of an IN packet longer than the last read
    Counters counters_;
    static VOID InterfaceReference(PVOID context);
    static VOID InterfaceDereference(PVOID context);
    static NTSTATUS DeviceReset(PVOID context, DEVICE_RESET_TYPE type, ULONG flags,
                                PVOID parameters);

    bool connected_ = true;
    bool resetOffered_ = true;
    NTSTATUS resetStatus_ = STATUS_SUCCESS;
    NTSTATUS pipeResetStatus_ = STATUS_SUCCESS;
    USBD_STATUS pipeResetUsbd_ = USBD_STATUS_SUCCESS;
    NTSTATUS portResetStatus_ = STATUS_SUCCESS;
    NTSTATUS portCycleStatus_ = STATUS_SUCCESS;
    std::vector<ResetCall> resetCalls_;
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> deviceIoctl_;
    std::vector<std::string> findings_;
    bool configured_ = false;
    [[maybe_unused]] uint8_t configHandleTag_ = 0;
    uint64_t serial_ = 0;
};

} // namespace sim
