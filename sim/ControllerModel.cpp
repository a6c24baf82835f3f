/*
 * Answers simulated HCI traffic by turning each incoming packet into queued output that the USB
 * side pops later. OnCommand logs a command and hands it to Answer, which tries a scripted
 * override first and then the handler table of the current mode; handlers reply through Complete
 * and Emit. ACL and SCO packets are counted and, in loopback, queued for the way back. Events and
 * bulk-IN packets are queued before the output listener runs, and a pop needs a non-empty queue.
 * The last part builds vendor telemetry events byte by byte from a kind and a sequence number.
 */
#include "sim/ControllerModel.h"

#include <kmhost/Scheduler.h>

#include "sim/AdvertisingModel.h"

namespace sim {

namespace {
size_t TableIndex(ControllerMode m)
{
    return m == ControllerMode::Bootloader ? 0 : 1;
}

// Commands whose whole answer is a success status.
constexpr uint16_t kStatusOnlyCommands[] = {
    hci::kSetEventMask,
    hci::kReset,
    hci::kLeSetEventMask,
    0x0C05 /* Set Event Filter */,
    0x0C13 /* Write Local Name */,
    0x0C16 /* Write Connection Accept Timeout */,
    0x0C1A /* Write Scan Enable */,
    0x0C24 /* Write Class of Device */,
    0x0C45 /* Write Inquiry Mode */,
    0x0C56 /* Write Simple Pairing Mode */,
    0x0C63 /* Set Event Mask Page 2 */,
    0x0C6D /* Write LE Host Supported */,
};
} // namespace

// mode_ is read from config_, not from the moved-from parameter, which works because config_ is
// declared before mode_. The advertising model installs last, so a handler it sets for an opcode
// already in a table replaces that entry.
ControllerModel::ControllerModel(ControllerConfig config)
    : config_(std::move(config)), mode_(config_.mode)
{
    InstallOperationalTable();
    InstallBootloaderTable();
    advertising_ = std::make_shared<AdvertisingModel>(*this);
    advertising_->Install();
}

void ControllerModel::SetMode(ControllerMode mode)
{
    // Setting the mode already in force keeps the advertising state. On a real change, Clear still
    // sees the old mode.
    if (mode != mode_)
        advertising_->Clear();
    mode_ = mode;
}

void ControllerModel::Process(uint64_t us, const char* what, std::function<void()> then)
{
    int64_t now = kmhost::Sched().Now();
    // Scheduler time runs in units of 100 ns, so 150 us ends 1500 ticks from now. A zero delay
    // still goes through the scheduler instead of running `then` inline, but leaves no span.
    int64_t end = now + int64_t(us) * 10;
    if (us != 0)
        processing_.push_back({now, end});
    kmhost::Sched().SpawnAt(end, what, DISPATCH_LEVEL, std::move(then));
}

void ControllerModel::SetHandler(ControllerMode mode, uint16_t opcode, Handler handler)
{
    tables_[TableIndex(mode)][opcode] = std::move(handler);
}

void ControllerModel::Emit(Bytes event)
{
    // A dropped event is neither queued nor announced, and its status isn't recorded, so command
    // observers see -1 for it.
    if (eventFilter_ && !eventFilter_(event))
        return;
    // Command Complete holds the opcode low byte first at bytes 3 and 4 and the status at byte 5,
    // hence the minimum of 6 bytes. For 0x0C03 the bytes are 03 0C. Unrelated events sent during
    // the same command fail the opcode match and leave the status alone.
    if (answering_ >= 0 && event.size() >= 6 && event[0] == hci::kEvtCommandComplete &&
        (event[3] | event[4] << 8) == answering_)
        answerStatus_ = event[5];
    events_.push_back(std::move(event));
    if (onOutput_)
        onOutput_();
}

void ControllerModel::EmitAclIn(Bytes packet)
{
    aclIn_.push_back({std::move(packet), HciType::Acl});
    if (onOutput_)
        onOutput_();
}

void ControllerModel::EmitBulkInEvent(Bytes event)
{
    // Sharing the queue with ACL data keeps the order in which packets were produced. This path
    // skips the event filter and the status capture in Emit.
    aclIn_.push_back({std::move(event), HciType::Event});
    if (onOutput_)
        onOutput_();
}

void ControllerModel::Complete(uint16_t opcode, uint8_t status, ByteSpan params)
{
    Emit(hci::CommandComplete(opcode, status, params));
}

Bytes ControllerModel::PopEvent()
{
    Bytes e = std::move(events_.front());
    events_.pop_front();
    return e;
}

Bytes ControllerModel::PopAclIn()
{
    // The packet's type is lost here, so NextAclInType has to be asked before popping.
    Bytes p = std::move(aclIn_.front().data);
    aclIn_.pop_front();
    return p;
}

void ControllerModel::OnCommand(ByteSpan packet)
{
    commands_.emplace_back(packet.begin(), packet.end());
    // answering_ is set only while Answer runs. A reply that a handler emits later finds it at -1,
    // and the observers have by then been told -1.
    answering_ = packet.size() >= 2 ? hci::OpcodeOf(packet) : -1;
    answerStatus_ = -1;
    Answer(packet);
    int status = answerStatus_;
    answering_ = -1;
    for (const CommandObserver& o : observers_)
        o(packet, status);
}

void ControllerModel::Answer(ByteSpan packet)
{
    if (packet.size() < 3) {
        // Not even a header: nothing sensible to answer to but the opcode we may have.
        Complete(hci::OpcodeOf(packet), hci::kStatusInvalidParameters);
        return;
    }
    uint16_t opcode = hci::OpcodeOf(packet);
    // The length byte must match exactly: 03 0C 00 passes as 0 + 3 == 3, while one trailing byte
    // more is refused. This comes before the override lookup, so a malformed command uses up none
    // of an override's `times`.
    if (size_t(packet[2]) + 3 != packet.size()) {
        Complete(opcode, hci::kStatusInvalidParameters);
        return;
    }
    // Placed ahead of the overrides so that a scripted or silent Reset still resets advertising.
    if (opcode == hci::kReset)
        advertising_->HciReset(); // whoever sends it: every set but a re-armed Tile set goes
    auto over = config_.replies.find(opcode);
    // With times = 2, two commands get the override, then the count stays at 0 and the normal
    // handler answers. The spent entry remains in the map, and CommandDelayUs makes the same test,
    // so the extra delay ends with it.
    if (over != config_.replies.end() && over->second.times != 0) {
        ReplyOverride& r = over->second;
        if (r.times > 0)
            --r.times;
        for (const Bytes& e : r.before)
            Emit(e);
        // Silence covers only the reply itself; the events in `before` have already gone out.
        if (r.silent)
            return;
        if (!r.raw.empty()) {
            Emit(r.raw);
        } else {
            Complete(opcode, uint8_t(r.status));
        }
        return;
    }
    auto& table = tables_[TableIndex(mode_)];
    auto it = table.find(opcode);
    if (it == table.end()) {
        Complete(opcode, hci::kStatusUnknownCommand);
        return;
    }
    // The handler gets the bytes after the 3-byte header as a view into the packet, so one that
    // answers later must copy what it needs.
    it->second(*this, opcode, packet.subspan(3));
}

bool ControllerModel::OnAclOut(ByteSpan packet)
{
    // A packet the handler consumes is not counted as ACL data and never looped back.
    if (bulkOutHandler_ && bulkOutHandler_(*this, packet))
        return true;
    ++aclOut_;
    // In bootloader mode the packet is counted but not returned.
    if (config_.acl == AclMode::Loopback && mode_ == ControllerMode::Operational) {
        EmitAclIn(Bytes(packet.begin(), packet.end()));
    }
    return false;
}

void ControllerModel::OnScoOut(ByteSpan packet)
{
    ++scoOut_;
    // Bounded like a controller's voice buffers: the oldest packet goes when no one reads.
    constexpr size_t kScoBacklog = 64;
    if (config_.acl == AclMode::Loopback && mode_ == ControllerMode::Operational) {
        // Making room before the append keeps the backlog at 64 packets at most. scoOut_ still
        // counts the discarded ones, and the output listener isn't called for SCO.
        if (scoIn_.size() == kScoBacklog)
            scoIn_.pop_front();
        scoIn_.emplace_back(packet.begin(), packet.end());
    }
}

Bytes ControllerModel::PopScoIn()
{
    Bytes b = std::move(scoIn_.front());
    scoIn_.pop_front();
    return b;
}

void ControllerModel::ReadVersion(uint16_t opcode)
{
    // The stored reply is a whole event and goes out unchanged. It is looked up on each call, so
    // SetVersionReply takes effect from the next command.
    const Bytes& reply = config_.VersionReply(mode_);
    if (reply.empty()) {
        Complete(opcode, hci::kStatusUnknownCommand);
    } else {
        Emit(reply);
    }
}

void ControllerModel::InstallOperationalTable()
{
    auto& t = tables_[TableIndex(ControllerMode::Operational)];
    for (uint16_t op : kStatusOnlyCommands) {
        t[op] = [](ControllerModel& c, uint16_t opcode, ByteSpan) {
            c.Complete(opcode, hci::kStatusSuccess);
        };
    }
    t[hci::kVendorReadVersion] = [](ControllerModel& c, uint16_t opcode, ByteSpan) {
        c.ReadVersion(opcode);
    };
    t[hci::kReadLocalVersion] = [](ControllerModel& c, uint16_t opcode, ByteSpan) {
        const ControllerConfig& k = c.Config();
        // Eight bytes follow the status; the config defaults give 0C 01 22 0C FF FF 01 22.
        Bytes p{k.hciVersion};
        PutLe16(p, k.hciRevision);
        p.push_back(k.hciVersion); // LMP version follows the HCI version
        PutLe16(p, k.manufacturer);
        PutLe16(p, k.lmpSubversion);
        c.Complete(opcode, hci::kStatusSuccess, p);
    };
    t[hci::kReadLocalCommands] = [](ControllerModel& c, uint16_t opcode, ByteSpan) {
        c.Complete(opcode, hci::kStatusSuccess, Bytes(64, 0xFF));
    };
    t[hci::kReadLocalFeatures] = [](ControllerModel& c, uint16_t opcode, ByteSpan) {
        c.Complete(opcode, hci::kStatusSuccess,
                   Bytes{0xBF, 0xFE, 0x0F, 0xFE, 0xDB, 0xFF, 0x7B, 0x87});
    };
    t[hci::kReadLocalExtFeatures] = [](ControllerModel& c, uint16_t opcode, ByteSpan params) {
        if (params.size() != 1)
            return c.Complete(opcode, hci::kStatusInvalidParameters);
        // The page number is echoed, followed by 2 as the highest page. Page 0 repeats the bytes
        // of the Read Local Features reply above, so the two must change together; other pages are
        // all zero.
        Bytes p{params[0], 2};
        Bytes page =
            params[0] == 0 ? Bytes{0xBF, 0xFE, 0x0F, 0xFE, 0xDB, 0xFF, 0x7B, 0x87} : Bytes(8, 0);
        p.insert(p.end(), page.begin(), page.end());
        c.Complete(opcode, hci::kStatusSuccess, p);
    };
    t[hci::kReadBufferSize] = [](ControllerModel& c, uint16_t opcode, ByteSpan) {
        const ControllerConfig& k = c.Config();
        // The field order is fixed: ACL length, SCO length (one byte), ACL count, SCO count. The
        // defaults 1021, 96, 8 and 6 give FD 03 60 08 00 06 00.
        Bytes p;
        PutLe16(p, k.aclMtu);
        p.push_back(k.scoMtu);
        PutLe16(p, k.aclPackets);
        PutLe16(p, k.scoPackets);
        c.Complete(opcode, hci::kStatusSuccess, p);
    };
    t[hci::kReadBdAddr] = [](ControllerModel& c, uint16_t opcode, ByteSpan) {
        c.Complete(opcode, hci::kStatusSuccess, ByteSpan(c.Config().bdAddr));
    };
    t[hci::kLeReadBufferSize] = [](ControllerModel& c, uint16_t opcode, ByteSpan) {
        Bytes p;
        PutLe16(p, c.Config().leAclMtu);
        p.push_back(c.Config().leAclPackets);
        c.Complete(opcode, hci::kStatusSuccess, p);
    };
    t[hci::kLeReadLocalFeatures] = [](ControllerModel& c, uint16_t opcode, ByteSpan) {
        c.Complete(opcode, hci::kStatusSuccess, Bytes{0xFF, 0x49, 0x01, 0, 0, 0, 0, 0});
    };
}

// The bootloader knows only what a host needs to find out where it is; firmware download
// commands join this table when the download path is modelled.
void ControllerModel::InstallBootloaderTable()
{
    auto& t = tables_[TableIndex(ControllerMode::Bootloader)];
    t[hci::kReset] = [](ControllerModel& c, uint16_t opcode, ByteSpan) {
        c.Complete(opcode, hci::kStatusSuccess);
    };
    t[hci::kVendorReadVersion] = [](ControllerModel& c, uint16_t opcode, ByteSpan) {
        c.ReadVersion(opcode);
    };
}

} // namespace sim

namespace sim {

const std::vector<std::string>& TelemetryKinds()
{
    // Each name here has its branch in TelemetryEvent; a new kind needs both.
    static const std::vector<std::string> kinds = {"system_exception",
                                                   "fatal_exception",
                                                   "debug_exception",
                                                   "connection",
                                                   "disconnection",
                                                   "performance",
                                                   "non_fatal",
                                                   "fseq_error",
                                                   "legacy_fatal_exception",
                                                   "legacy_system_exception"};
    return kinds;
}

namespace {

void PutElement(Bytes& p, uint8_t tag, const Bytes& value)
{
    p.push_back(tag);
    // The length is one byte, so a value may hold at most 255 bytes.
    p.push_back(uint8_t(value.size()));
    p.insert(p.end(), value.begin(), value.end());
}

Bytes Le32Bytes(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A WEV record: the marker, the type element, then the kind's elements.
Bytes WevPayload(uint8_t marker, uint8_t type)
{
    // The result is six bytes, 87 80 marker 01 01 type, so the next element starts at payload byte
    // 6.
    Bytes p = {0x87, 0x80, marker};
    PutElement(p, 0x01, {type});
    return p;
}

} // namespace

Bytes TelemetryEvent(const std::string& kind, uint32_t seq)
{
    Bytes p;
    if (kind == "system_exception") {
        p = WevPayload(0x03, 0);
        PutElement(p, 0x41, {0xAA, 0xBB}); // left out of the event-log rendering
        PutElement(p, 0x42, Le32Bytes(0xE0000000u | seq));
    } else if (kind == "fatal_exception") {
        p = WevPayload(0x03, 1);
        PutElement(p, 0x42, Le32Bytes(0xF0000000u | seq));
    } else if (kind == "debug_exception") {
        p = WevPayload(0x03, 2);
        PutElement(p, 0x42, Le32Bytes(seq));
    } else if (kind == "connection") {
        p = WevPayload(0x03, 3);
        PutElement(p, 0x10, Le32Bytes(seq));
        PutElement(p, 0x11, {0x01, 0x00});
    } else if (kind == "disconnection") {
        p = WevPayload(0x04, 4);
        PutElement(p, 0x10, Le32Bytes(seq));
        PutElement(p, 0x12, {0x13});
    } else if (kind == "performance") {
        p = WevPayload(0x03, 5);
        PutElement(p, 0x6F, {0x01, 0x02}); // left out of the event-log rendering
        PutElement(p, 0x20, Le32Bytes(seq));
    } else if (kind == "non_fatal") {
        // Type element of 6 value bytes, then at byte 11 the 03 0F element: flags at 15..18.
        p = {0x87, 0x80, 0x03};
        PutElement(p, 0x01, {0x06, 0x00, 0x00, 0x00, 0x00, 0x00});
        Bytes v = {0x00, 0x00};
        // An odd seq gives 0x10004, sent as 04 00 01 00; an even one gives 0x44, sent as 44 00 00
        // 00.
        Bytes flags = Le32Bytes(0x04 | ((seq & 1) ? 0x10000u : 0x40u));
        v.insert(v.end(), flags.begin(), flags.end());
        Bytes second = Le32Bytes(seq);
        v.insert(v.end(), second.begin(), second.end());
        // Zero padding brings the value to 15 bytes, which yields the 0F length byte.
        v.resize(15, 0);
        PutElement(p, 0x03, v);
    } else if (kind == "fseq_error") {
        // Byte 6: the 0F 4A element, one byte and the 73-byte exception record.
        p = WevPayload(0x03, 9);
        // v[0] is the single leading byte and the record starts at v[1]: type, then status at
        // v[2..5] and seq at v[6..9], the rest zero.
        Bytes v(74, 0);
        v[1] = 1; // exception type 1
        Bytes status = Le32Bytes(0x00000003u);
        std::copy(status.begin(), status.end(), v.begin() + 2);
        Bytes s = Le32Bytes(seq);
        std::copy(s.begin(), s.end(), v.begin() + 6);
        PutElement(p, 0x0F, v);
    } else if (kind == "legacy_fatal_exception") {
        // The legacy formats carry no tagged elements. Only the low 16 bits of seq fit here, and
        // the low 8 in the next kind, so contents repeat sooner.
        p = {0x01, uint8_t(seq), uint8_t(seq >> 8), 0x05, 0x07};
    } else if (kind == "legacy_system_exception") {
        p = {0x29, 0x0B, uint8_t(seq), 0x00, 0x00};
    } else {
        // An unknown kind gives an empty result, without even an event header.
        return {};
    }
    // The length byte counts the payload only. The longest, fseq_error, is 6 + 2 + 74 = 82 bytes,
    // well within one byte.
    Bytes e = {hci::kEvtVendor, uint8_t(p.size())};
    e.insert(e.end(), p.begin(), p.end());
    return e;
}

} // namespace sim
