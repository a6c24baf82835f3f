// The operating system's Bluetooth USB transport as the filter sees it from above: it reads
// the descriptors, selects the configuration, keeps interrupt-IN and bulk-IN reads posted,
// sends HCI commands as class control transfers within its command credits, writes ACL data
// on bulk-OUT, and accounts for every request it sent.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/Capture.h"
#include "sim/Hci.h"
#include "sim/Timeline.h"

// Kit headers after the standard ones: they define names the standard headers use.
#include <ntddk.h>
#include <usb.h>
#include <usbioctl.h>

namespace sim {

struct CommandResult {
    uint16_t opcode = 0;
    bool answered = false;
    uint8_t status = 0xFF;
    Bytes event;
};

struct HostRequestInfo {
    uint64_t serial = 0;
    std::string
        kind; // "descriptor", "select-config", "command", "interrupt-in", "bulk-in", "bulk-out"
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbd = 0;
};

struct HostRawOptions {
    bool atDispatch = false; // send from DISPATCH_LEVEL (KeRaiseIrql around IoCallDriver)
    bool mdlOnly = false;    // describe the buffer with an MDL only (TransferBuffer NULL)
};
struct HostRawOutcome {
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbd = 0;
    ULONG transferred = 0;
    Bytes data;
};

class HostTransport {
  public:
    HostTransport(Capture& capture, Timeline& log, std::string name);
    ~HostTransport();

    // The top of the device stack the host sits on; nullptr when the devnode is gone.
    void Attach(PDEVICE_OBJECT top) { top_ = top; }
    // Calls into the stack still on their way down: the stack must stay until they are back.
    int CallsInFlight() const { return callsInFlight_; }

    // Starts the initialisation on its own thread: descriptors, configuration, reads, commands.
    void StartInit(std::vector<Bytes> commands = StandardInitCommands());
    bool InitFinished() const { return initFinished_; }
    bool InitSucceeded() const { return initOk_; }
    const std::string& InitError() const { return initError_; }
    const std::vector<CommandResult>& Results() const { return results_; }

    // Writes one ACL packet on bulk-OUT (after the configuration).
    void StartAclWrite(Bytes packet);
    bool AclWriteFinished() const { return aclFinished_; }
    bool AclWriteOk() const { return aclOk_; }
    size_t AclReceived() const { return aclIn_.size(); }

    // Stops reposting and cancels every outstanding request (before removal).
    void Stop();
    // Power-down as the transport does it before the device below leaves D0: its reads are
    // cancelled and not reposted; Resume() posts them again after D0 entry.
    void Suspend();
    void Resume();
    // Forgets the configuration for a new devnode of the same device (requests stay accounted).
    void Reset();

    static std::vector<Bytes> StandardInitCommands();

    // After a wake from D3 the radio lost its state: the reads are posted again and the
    // initialisation commands resent over the configuration the bus kept.
    void StartReinit(std::vector<Bytes> commands = StandardInitCommands());
    // One command of the stack's own, sent within the credits on a thread of its own; its
    // outcome is logged. Commands() counts those started and those finished.
    void StartCommand(Bytes command);
    size_t CommandsStarted() const { return commandsStarted_; }
    size_t CommandsFinished() const { return commandsFinished_; }
    // `count` ACL packets of `size` payload bytes on `handle`, one after the other; the burst
    // ends early when a write fails or the transport stops.
    void StartAclBurst(uint16_t count, uint16_t size, uint16_t handle);
    bool AclBurstRunning() const { return aclBursts_ > 0; }
    // `count` SCO packets of `size` bytes on `handle` over the isochronous OUT pipe (the voice
    // interface at alternate setting kVoiceAlternate, selected first), while the host reads the
    // isochronous IN pipe until as many come back or it stays empty for a while.
    void StartScoBurst(uint16_t count, uint8_t size, uint16_t handle);
    bool ScoBurstRunning() const { return scoBursts_ > 0 || scoReaders_ > 0; }
    size_t ScoReceived() const { return scoReceived_; }
    static constexpr uint8_t kVoiceAlternate = 2;
    // Selective suspend: the idle notification goes down; IdleCallbackCalled() once the bus
    // is ready to suspend. CancelIdle() takes the request back before the device wakes.
    size_t SendIdleNotification();
    bool IdleCallbackCalled() const { return idleCalled_; }
    void CancelIdle();
    bool Suspended() const { return suspended_; }

    // Single requests for tests, each accounted like the others. They return the request's index
    // in Requests(); Raw(index) gives its outcome once Requests()[index].completions > 0.
    using RawOptions = HostRawOptions;
    using RawOutcome = HostRawOutcome;
    size_t SendRawCommand(Bytes command, RawOptions options = {}); // no credit check, no reply wait
    size_t SendRawAcl(Bytes packet, RawOptions options = {});
    size_t SendRawRead(bool interrupt, ULONG length, RawOptions options = {});
    size_t SendPipeUrb(USHORT function, USBD_PIPE_HANDLE pipe, RawOptions options = {});
    size_t SendIoctl(ULONG ioControlCode, PVOID argument1 = nullptr, RawOptions options = {});
    RawOutcome Raw(size_t index) const;
    // The host gives up one request: its IRP is cancelled from a thread of the host's.
    void CancelRaw(size_t index);
    USBD_PIPE_HANDLE InterruptInPipe() const { return interruptIn_; }
    USBD_PIPE_HANDLE BulkInPipe() const { return bulkIn_; }
    USBD_PIPE_HANDLE BulkOutPipe() const { return bulkOut_; }
    // Descriptors and configuration only, no reads posted and no commands (for raw tests).
    void StartConfigureOnly();

    // The Bluetooth stack's radio interface: IOCTL_BTH_HCI_VENDOR_COMMAND sends the vendor
    // command through the filter like the stack's own commands and completes with its event.
    // `wake` brings a selectively suspended device back first; the stack holds the request for
    // `delay` (100 ns units) before it sends, and it cannot be taken back meanwhile. Only a
    // command for the radio's manufacturer is sent.
    NTSTATUS DispatchRadio(PDEVICE_OBJECT device, PIRP irp);
    void SetRadioWake(std::function<void()> wake) { radioWake_ = std::move(wake); }
    void SetRadioDelay(int64_t delay) { radioDelay_ = delay; }
    void SetRadioManufacturer(uint16_t id) { radioManufacturer_ = id; }
    size_t RadioRequests() const { return radioRequests_; }
    size_t RadioCompleted() const { return radioCompleted_; }

    const std::vector<HostRequestInfo>& Requests() const { return requests_; }
    size_t Outstanding() const;
    int Credits() const { return credits_; }
    int64_t CommandTimeout() const { return commandTimeout_; }
    void SetCommandTimeout(int64_t t) { commandTimeout_ = t; }

  private:
    struct Request;
    void InitSequence(std::vector<Bytes> commands, bool configure);
    bool ReadDescriptors();
    bool SelectConfiguration();
    bool SendCommandAndWait(const Bytes& command);
    void PostRead(bool interrupt);
    Request* Submit(std::string kind, size_t urbSize);
    void Call(Request* r, RawOptions options = {});
    void CallIoctl(Request* r, RawOptions options, ULONG ioControlCode, PVOID argument1);
    void FinishUnsent(Request* r, NTSTATUS status);
    size_t SpawnRaw(Request* r, RawOptions options);
    void AttachMdl(Request* r, PVOID& buffer, PMDL& mdl, RawOptions options);
    bool WaitFor(Request* r, int64_t timeout);
    static NTSTATUS OnCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    void Completed(Request* r);
    void OnEvent(const Bytes& event);
    bool SelectVoice(uint8_t alternate);
    bool CallAndWait(Request* r);
    void LogBurst(const char* what, uint16_t sent, uint16_t count);
    void FormatIsoch(Request* r, USBD_PIPE_HANDLE pipe, ULONG flags, ULONG frames);
    void ReadSco(uint64_t generation);

    Capture& capture_;
    Timeline& log_;
    std::string name_;
    PDEVICE_OBJECT top_ = nullptr;
    int callsInFlight_ = 0;
    std::vector<std::unique_ptr<Request>> live_;
    std::vector<HostRequestInfo> requests_;
    Bytes configDescriptor_;
    USBD_CONFIGURATION_HANDLE configHandle_ = nullptr;
    USBD_PIPE_HANDLE interruptIn_ = nullptr, bulkIn_ = nullptr, bulkOut_ = nullptr;
    int credits_ = 1;
    std::map<uint16_t, size_t> awaited_; // opcode -> index in results_
    std::vector<CommandResult> results_;
    std::vector<Bytes> aclIn_;
    bool stopping_ = false;
    bool suspended_ = false;
    bool initFinished_ = false, initOk_ = false;
    bool aclFinished_ = false, aclOk_ = false;
    std::string initError_;
    int64_t commandTimeout_ = 2 * 10000000LL; // 2 s of virtual time
    uint64_t generation_ = 0; // a new devnode or a stop ends what ran for the old one
    size_t commandsStarted_ = 0, commandsFinished_ = 0;
    int aclBursts_ = 0;
    USBD_PIPE_HANDLE isoIn_ = nullptr, isoOut_ = nullptr;
    size_t isoMax_ = 0;
    int voiceAlternate_ = -1;
    int scoBursts_ = 0, scoReaders_ = 0;
    size_t scoExpected_ = 0, scoReceived_ = 0;
    Bytes scoStream_; // isochronous IN bytes not yet a whole SCO packet
    USB_IDLE_CALLBACK_INFO idleInfo_{};
    bool idleCalled_ = false;
    size_t idleRequest_ = SIZE_MAX;
    std::function<void()> radioWake_;
    int64_t radioDelay_ = 0;
    uint16_t radioManufacturer_ = 0;
    size_t radioRequests_ = 0, radioCompleted_ = 0;
};

} // namespace sim
