// The controller behind the USB device: takes HCI commands from the control pipe and ACL
// data from bulk-OUT, and produces events (interrupt-IN) and data (bulk-IN).
// Behaviour is one table per mode: opcode -> handler.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/ControllerConfig.h"
#include "sim/Hci.h"

namespace sim {

class AdvertisingModel;
// Kinds of the records the controller reports of its own (`TelemetryEvent`).
const std::vector<std::string>& TelemetryKinds();
// One whole vendor event of a kind: the WEV telemetry records ("connection", "disconnection",
// "performance", "non_fatal", "system_exception", "fatal_exception", "debug_exception",
// "fseq_error") and the legacy-format exceptions ("legacy_fatal_exception",
// "legacy_system_exception"). `sequence` varies the record's contents.
Bytes TelemetryEvent(const std::string& kind, uint32_t sequence);

class ControllerModel {
  public:
    // A handler answers one command; it pushes its events with Emit().
    using Handler = std::function<void(ControllerModel&, uint16_t opcode, ByteSpan params)>;

    explicit ControllerModel(ControllerConfig config = ControllerConfig::Default());

    // One HCI command as received on the control pipe (opcode, plen, parameters).
    void OnCommand(ByteSpan packet);
    // A packet written on bulk-OUT: ACL data, or a command that the bulk-OUT handler consumed
    // (returns true then).
    bool OnAclOut(ByteSpan packet);
    // A SCO packet written on isochronous OUT; looped back with the ACL data (when the firmware
    // runs and ACL data is looped back) to the isochronous IN stream.
    void OnScoOut(ByteSpan packet);
    bool HasScoIn() const { return !scoIn_.empty(); }
    const Bytes& NextScoIn() const { return scoIn_.front(); }
    Bytes PopScoIn();
    size_t ScoPacketsReceived() const { return scoOut_; }

    bool HasEvent() const { return !events_.empty(); }
    Bytes PopEvent();
    bool HasAclIn() const { return !aclIn_.empty(); }
    Bytes PopAclIn();
    // What the next bulk-IN packet is: ACL data, or an event (replies to commands sent on
    // bulk-OUT).
    HciType NextAclInType() const { return aclIn_.empty() ? HciType::Acl : aclIn_.front().type; }

    // Called whenever something new waits on interrupt-IN or bulk-IN.
    void SetOutputListener(std::function<void()> listener) { onOutput_ = std::move(listener); }
    // Asked for every event before it is queued; false drops it (a masked vendor event).
    void SetEventFilter(std::function<bool(const Bytes&)> filter)
    {
        eventFilter_ = std::move(filter);
    }

    ControllerMode Mode() const { return mode_; }
    void SetMode(ControllerMode mode); // a reboot of the firmware forgets advertising
    AdvertisingModel& Advertising() { return *advertising_; }
    const AdvertisingModel& Advertising() const { return *advertising_; }
    const ControllerConfig& Config() const { return config_; }

    // Scripting hooks: a fixed reply (or silence) for an opcode, a new Read Version reply.
    void ReplyWith(uint16_t opcode, ReplyOverride reply)
    {
        config_.replies[opcode] = std::move(reply);
    }
    void ClearReply(uint16_t opcode) { config_.replies.erase(opcode); }
    // Processing time of the next command with this opcode, in microseconds: its class's,
    // plus a scripted reply's extra delay.
    uint64_t CommandDelayUs(uint16_t opcode) const
    {
        auto it = config_.replies.find(opcode);
        uint32_t extra =
            it != config_.replies.end() && it->second.times != 0 ? it->second.delayUs : 0;
        bool vendor = (opcode >> 10) == 0x3F;
        // both may be near 2^32
        return uint64_t(vendor ? config_.vendorCommandDelayUs : config_.commandDelayUs) + extra;
    }
    // The controller's own processing: `then` runs (a logical thread) after `us` of device
    // time, and the span is kept apart from bus time.
    void Process(uint64_t us, const char* what, std::function<void()> then);
    struct Span {
        int64_t begin;
        int64_t end;
    };
    const std::vector<Span>& ProcessingSpans() const { return processing_; }
    void SetVersionReply(ControllerMode mode, Bytes reply)
    {
        (mode == ControllerMode::Bootloader ? config_.versionReplyBootloader
                                            : config_.versionReplyOperational) = std::move(reply);
    }

    // Replaces (or adds) the handler of an opcode in one mode's table.
    void SetHandler(ControllerMode mode, uint16_t opcode, Handler handler);
    void Emit(Bytes event);
    void EmitAclIn(Bytes packet);
    void EmitBulkInEvent(Bytes event); // an event carried on bulk-IN

    // Bulk-OUT goes to this handler first; it returns true when it consumed the packet.
    void SetBulkOutHandler(std::function<bool(ControllerModel&, ByteSpan)> handler)
    {
        bulkOutHandler_ = std::move(handler);
    }
    // The controller leaves the bus and comes back (a reset that re-enumerates it).
    void SetDetachListener(std::function<void()> listener) { onDetach_ = std::move(listener); }
    void RequestDetach()
    {
        if (onDetach_)
            onDetach_();
    }
    // Back on the bus after a reset: nothing of what was queued before survives.
    void ClearOutput()
    {
        events_.clear();
        aclIn_.clear();
    }
    void Complete(uint16_t opcode, uint8_t status, ByteSpan params = {});

    // Observers of each command once it was answered: the command and the status of the
    // Command Complete it produced at once for its opcode (-1: none, e.g. silent or later).
    using CommandObserver = std::function<void(ByteSpan command, int status)>;
    void AddCommandObserver(CommandObserver observer) { observers_.push_back(std::move(observer)); }

    const std::vector<Bytes>& CommandsReceived() const { return commands_; }
    size_t AclPacketsReceived() const { return aclOut_; }

  private:
    void InstallOperationalTable();
    void InstallBootloaderTable();
    void ReadVersion(uint16_t opcode);
    void Answer(ByteSpan packet);

    ControllerConfig config_;
    ControllerMode mode_;
    std::map<uint16_t, Handler> tables_[2];
    std::deque<Bytes> events_;
    struct BulkInPacket {
        Bytes data;
        HciType type;
    };
    std::deque<BulkInPacket> aclIn_;
    std::function<bool(ControllerModel&, ByteSpan)> bulkOutHandler_;
    std::function<void()> onDetach_;
    std::vector<Bytes> commands_;
    size_t aclOut_ = 0;
    std::deque<Bytes> scoIn_;
    size_t scoOut_ = 0;
    std::function<void()> onOutput_;
    std::function<bool(const Bytes&)> eventFilter_;
    std::vector<Span> processing_;
    std::shared_ptr<AdvertisingModel> advertising_;
    std::vector<CommandObserver> observers_;
    int answering_ = -1;    // opcode of the command being answered
    int answerStatus_ = -1; // status of its Command Complete
};

} // namespace sim
