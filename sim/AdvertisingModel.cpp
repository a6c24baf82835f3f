/*
 * Simulates the advertising and scanning commands of a Bluetooth controller. Install() binds the
 * opcodes to handlers, which check the parameters, claim the legacy or extended mode where it
 * matters, look up the set concerned, change the state and answer through c_.Complete. The sets,
 * keyed by handle, are the central state: the parameters command has to create a set before data,
 * an address or an enable can refer to it. A reset or a power loss drops the sets, except a Tile
 * set re-armed before the reset. The JSON functions report the resulting state and history.
 */
#include "sim/AdvertisingModel.h"

#include <kmhost/Scheduler.h>

#include <bit>

#include "sim/Bytes.h"
#include "sim/ControllerModel.h"

namespace sim {

namespace {
// HCI status codes: kDisallowed answers a clash of modes or a change an enabled set does not
// permit, kUnknownSet a handle without a set, kNoMemory a new set beyond setLimit_.
constexpr uint8_t kDisallowed = 0x0C;
constexpr uint8_t kUnknownSet = 0x42;
constexpr uint8_t kNoMemory = 0x07;
constexpr uint8_t kInvalid = hci::kStatusInvalidParameters;

constexpr uint16_t kLeSetRandomAddress = 0x2035;
constexpr uint16_t kLeSetExtAdvParams = 0x2036;
constexpr uint16_t kLeSetExtAdvData = 0x2037;
constexpr uint16_t kLeSetExtScanResp = 0x2038;
constexpr uint16_t kLeSetExtAdvEnable = 0x2039;
constexpr uint16_t kLeRemoveAdvSet = 0x203C;
constexpr uint16_t kLeClearAdvSets = 0x203D;
constexpr uint16_t kLeSetExtScanParams = 0x2041;
constexpr uint16_t kLeSetExtScanEnable = 0x2042;
// These share one handler; beyond claiming the legacy mode, only the two enables 0x200A and 0x200C
// change state.
constexpr uint16_t kLegacyCommands[] = {0x2006, 0x2008, 0x2009, 0x200A, 0x200B, 0x200C};
constexpr uint16_t kMsft = 0xFC1E;
constexpr uint16_t kCfaAdvCmd = 0xFCB4;
constexpr uint16_t kDockConfig = 0xFE39;
constexpr size_t kDockConfigLength = 112;
// The dock's advertising data: service 0xFDF7 listed, then its service data.
const Bytes kDockData = [] {
    Bytes d = {0x03, 0x03, 0xF7, 0xFD, 0x1A, 0x16, 0xF7, 0xFD};
    // The zeros complete the second structure: 4 bytes for the first, then a length byte and the
    // 0x1A (26) bytes it announces, make 31. SetOwner() compares the whole vector, so the padding
    // counts.
    d.resize(31, 0);
    return d;
}();
// The handles of the CFA FIDs (the low byte of each).
constexpr uint8_t kCfaHandles[] = {0xEE, 0xEC, 0xE8, 0xE9, 0xEB, 0xED, 0xEF};

// Who programmed a set, as its content tells: the dock's data, a CFA FID's handle, the host.
const char* SetOwner(uint8_t handle, const AdvertisingModel::Set& set)
{
    // Content goes before the handle: a set on 0xEE that carries the dock's data is the dock's,
    // not the CFA's.
    if (set.data == kDockData)
        return "dock";
    for (uint8_t h : kCfaHandles) {
        if (h == handle)
            return "cfa";
    }
    return "host";
}
constexpr uint16_t kTilePayload = 0xFCB0;
constexpr uint16_t kTileRearm = 0xFCB1;
constexpr size_t kTilePayloadParams = 49; // handle, 40 payload bytes, the 8-byte LED tail
constexpr size_t kTileRearmAt = 16;       // payload bytes carrying the re-arm reply

// Fragment operations of the data commands.
constexpr uint8_t kOpIntermediate = 0;
constexpr uint8_t kOpFirst = 1;
constexpr uint8_t kOpLast = 2;
constexpr uint8_t kOpComplete = 3;
constexpr uint8_t kOpUnchanged = 4;

// Always two digits, 0x0A becoming "0A", so that JSON keys sort in handle order.
std::string HandleKey(uint8_t handle)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[handle >> 4], digits[handle & 0xF]};
}

// Least significant byte first: A0 00 00 gives 160. The caller must have checked that three bytes
// exist at this offset.
uint32_t Le24(ByteSpan p, size_t at)
{
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16;
}
} // namespace

void AdvertisingModel::Install()
{
    using H = ControllerModel::Handler;
    // Registers for the operational mode only. The handlers capture this, so the model has to
    // outlive their use by the controller.
    auto on = [this](uint16_t opcode, std::function<void(uint16_t, ByteSpan)> fn) {
        c_.SetHandler(ControllerMode::Operational, opcode,
                      H([fn](ControllerModel&, uint16_t op, ByteSpan p) { fn(op, p); }));
    };
    on(kLeSetExtAdvParams, [this](uint16_t op, ByteSpan p) { SetParams(op, p); });
    on(kLeSetExtAdvData, [this](uint16_t op, ByteSpan p) { SetData(op, p, false); });
    on(kLeSetExtScanResp, [this](uint16_t op, ByteSpan p) { SetData(op, p, true); });
    on(kLeSetRandomAddress, [this](uint16_t op, ByteSpan p) { SetRandomAddress(op, p); });
    on(kLeSetExtAdvEnable, [this](uint16_t op, ByteSpan p) { SetEnable(op, p); });
    on(kLeRemoveAdvSet, [this](uint16_t op, ByteSpan p) { Remove(op, p); });
    on(kLeClearAdvSets, [this](uint16_t op, ByteSpan) { ClearSets(op); });
    on(kLeSetExtScanParams, [this](uint16_t op, ByteSpan p) { ScanParams(op, p); });
    on(kLeSetExtScanEnable, [this](uint16_t op, ByteSpan p) { ScanEnable(op, p); });
    on(kMsft, [this](uint16_t op, ByteSpan p) { Msft(op, p); });
    on(kDockConfig, [this](uint16_t op, ByteSpan p) { DockConfig(op, p); });
    on(kCfaAdvCmd, [this](uint16_t op, ByteSpan p) {
        if (p.empty()) {
            c_.Complete(op, kInvalid);
            return;
        }
        // Keeps the latest command per first byte, with that byte included; a later one for the
        // same key replaces it.
        cfaAdvCmd_[p[0]] = Bytes(p.begin(), p.end());
        c_.Complete(op, hci::kStatusSuccess);
    });
    on(kTilePayload, [this](uint16_t op, ByteSpan p) { TilePayload(op, p); });
    on(kTileRearm, [this](uint16_t op, ByteSpan p) { TileRearm(op, p); });
    for (uint16_t legacy : kLegacyCommands) {
        on(legacy, [this](uint16_t op, ByteSpan p) {
            // Claimed before the enables are looked at, so a legacy command refused in extended
            // mode changes neither flag.
            uint8_t status = Claim(Mode::Legacy);
            if (status == 0 && op == 0x200A && !p.empty())
                legacyAdvertising_ = p[0] != 0;
            if (status == 0 && op == 0x200C && !p.empty())
                scanning_ = p[0] != 0;
            c_.Complete(op, status);
        });
    }
}

// Leaves the Tile's handle, payload and counters, the dock configurations and the host state
// history, which are reported across resets.
void AdvertisingModel::Clear()
{
    sets_.clear();
    mode_ = Mode::None;
    legacyAdvertising_ = false;
    scanning_ = false;
    monitors_.clear();
    nextMonitor_ = 1;
    cfaAdvCmd_.clear();
    tile_.rearmPending = false;
    // Carried on, never set back to zero: otherwise a duration timer still pending with number 1
    // could end a new set that was numbered 1 again.
    ++generation_;
}

void AdvertisingModel::HciReset()
{
    // A negative handle means that no Tile payload has been accepted yet. Without a Tile set this
    // is a plain reset, counted neither as kept nor as lost.
    auto tile = tile_.handle >= 0 ? sets_.find(uint8_t(tile_.handle)) : sets_.end();
    if (tile == sets_.end()) {
        Clear();
        tile_.rearmPending = false;
        return;
    }
    // Nobody announced this reset, so the Tile set goes with the others and counts as lost.
    if (!tile_.rearmPending) {
        Clear();
        ++tile_.lostOverResets;
        tile_.rearmed = false;
        return;
    }
    // The firmware was told the reset is the host's: its Tile set survives it.
    Set kept = tile->second;
    // Set and handle are copied out first, because Clear() erases the map entry the iterator
    // points to.
    uint8_t handle = tile->first;
    Clear();
    // The set comes back with its enabled flag and generation unchanged, so a duration timer
    // already running for it still applies.
    sets_[handle] = kept;
    // The surviving set belongs to extended advertising, so legacy commands stay refused even
    // after this reset.
    mode_ = Mode::Extended;
    // One re-arm covers one reset; the next reset needs another.
    tile_.rearmPending = false;
    tile_.rearmed = true;
    ++tile_.keptOverResets;
}

void AdvertisingModel::TilePayload(uint16_t opcode, ByteSpan p)
{
    if (p.size() != kTilePayloadParams || p[0] > kMaxHandle) {
        c_.Complete(opcode, kInvalid);
        return;
    }
    // The set must have been created by SetParams(). The payload is kept in tile_ and does not
    // touch the set's own advertising data.
    if (sets_.find(p[0]) == sets_.end()) {
        c_.Complete(opcode, kUnknownSet);
        return;
    }
    tile_.handle = p[0];
    tile_.payload.assign(p.begin() + 1, p.begin() + 41);
    tile_.ledTail.assign(p.begin() + 41, p.end());
    ++tile_.payloads;
    c_.Complete(opcode, hci::kStatusSuccess);
}

// Status 0, a reserved byte and the two re-arm bytes (event bytes 7..8), new at each re-arm.
void AdvertisingModel::TileRearm(uint16_t opcode, ByteSpan p)
{
    if (!p.empty()) {
        c_.Complete(opcode, kInvalid);
        return;
    }
    ++tile_.rearms;
    // Low byte of the count, then the next byte XORed with 0x5A: the first re-arm gives 01 5A, the
    // 256th gives 00 5B. The pair repeats only after 65536 re-arms.
    tile_.rearmBytes = {uint8_t(tile_.rearms), uint8_t(0x5A ^ (tile_.rearms >> 8))};
    tile_.rearmPending = true;
    c_.Complete(opcode, hci::kStatusSuccess, Bytes{0x00, tile_.rearmBytes[0], tile_.rearmBytes[1]});
}

nlohmann::json AdvertisingModel::TileJson() const
{
    // Looked up anew, as the set may have been removed or reset since the payload arrived; it also
    // guards the at() below, which throws on a missing handle.
    bool present = tile_.handle >= 0 && sets_.count(uint8_t(tile_.handle)) != 0;
    // True when payload bytes 16 and 17 repeat the last re-arm reply; the size check keeps both
    // reads inside the payload.
    bool latest = !tile_.rearmBytes.empty() && tile_.payload.size() >= kTileRearmAt + 2 &&
                  tile_.payload[kTileRearmAt] == tile_.rearmBytes[0] &&
                  tile_.payload[kTileRearmAt + 1] == tile_.rearmBytes[1];
    return {{"handle", tile_.handle < 0 ? nlohmann::json() : nlohmann::json(HandleKey(uint8_t(tile_.handle)))},
            {"present", present},
            {"advertising", present && sets_.at(uint8_t(tile_.handle)).enabled},
            {"payload", ToHex(tile_.payload)},
            {"led_tail", ToHex(tile_.ledTail)},
            {"payload_commands", tile_.payloads},
            {"rearms", tile_.rearms},
            {"rearm_bytes", ToHex(tile_.rearmBytes)},
            {"rearm_pending", tile_.rearmPending},
            {"rearmed", tile_.rearmed},
            {"kept_over_resets", tile_.keptOverResets},
            {"lost_over_resets", tile_.lostOverResets},
            {"payload_has_latest_rearm", latest}};
}

// Legacy and extended advertising or scanning exclude each other until the next reset.
uint8_t AdvertisingModel::Claim(Mode mode)
{
    // The first claim fixes the mode and only Clear() releases it; removing all sets does not.
    // Extended handlers claim after their parameter checks, so a malformed command cannot fix the
    // mode.
    if (mode_ != Mode::None && mode_ != mode)
        return kDisallowed;
    mode_ = mode;
    return 0;
}

void AdvertisingModel::SetParams(uint16_t opcode, ByteSpan p)
{
    // The reply carries a power byte in every case, 0 on failure.
    if (p.size() != 25 || p[0] > kMaxHandle) {
        c_.Complete(opcode, kInvalid, Bytes{0});
        return;
    }
    uint32_t min = Le24(p, 3), max = Le24(p, 6);
    uint8_t channels = p[9], ownAddress = p[10], primaryPhy = p[20], sid = p[23];
    // Intervals count 0.625 ms, so the minimum 0x20 is 20 ms. The channel map needs at least one
    // of its three bits, and the primary PHY is 1M (1) or Coded (3).
    if (min < 0x20 || max < min || channels == 0 || channels > 7 || ownAddress > 3 ||
        (primaryPhy != 1 && primaryPhy != 3) || sid > 0x0F) {
        c_.Complete(opcode, kInvalid, Bytes{0});
        return;
    }
    if (uint8_t s = Claim(Mode::Extended); s != 0) {
        c_.Complete(opcode, s, Bytes{0});
        return;
    }
    auto it = sets_.find(p[0]);
    if (it != sets_.end() && it->second.enabled) {
        c_.Complete(opcode, kDisallowed, Bytes{0});
        return;
    }
    // The limit concerns new handles only; an existing set can be reprogrammed even when the table
    // is full.
    if (it == sets_.end() && sets_.size() >= setLimit_) {
        c_.Complete(opcode, kNoMemory, Bytes{0});
        return;
    }
    // Creates the set if it is new. For an existing one only the parameters change; data, scan
    // response and address stay.
    sets_[p[0]].params.assign(p.begin() + 1, p.end());
    c_.Complete(opcode, hci::kStatusSuccess, Bytes{p[19]}); // Selected_TX_Power
}

void AdvertisingModel::SetData(uint16_t opcode, ByteSpan p, bool scanResponse)
{
    // Four header bytes, the last being the data length: 31 data bytes need exactly 35. The size
    // test comes first so that p[3] can be read.
    if (p.size() < 4 || p[0] > kMaxHandle || p.size() != size_t(p[3]) + 4 || p[3] > 251 ||
        p[1] > kOpUnchanged) {
        c_.Complete(opcode, kInvalid);
        return;
    }
    if (uint8_t s = Claim(Mode::Extended); s != 0) {
        c_.Complete(opcode, s);
        return;
    }
    auto it = sets_.find(p[0]);
    if (it == sets_.end()) {
        c_.Complete(opcode, kUnknownSet);
        return;
    }
    Set& set = it->second;
    uint8_t op = p[1];
    // An enabled set takes only a whole replacement or "unchanged", since fragments would have to
    // be assembled while it advertises.
    if (set.enabled && op != kOpComplete && op != kOpUnchanged) {
        c_.Complete(opcode, kDisallowed);
        return;
    }
    Bytes chunk(p.begin() + 4, p.end());
    Bytes& target = scanResponse ? set.scanResponse : set.data;
    switch (op) {
    case kOpComplete:
        // A complete command also discards fragments collected before it.
        target = chunk;
        set.pendingData.clear();
        break;
    case kOpFirst:
        set.pendingData = chunk;
        break;
    case kOpIntermediate:
        set.pendingData.insert(set.pendingData.end(), chunk.begin(), chunk.end());
        break;
    case kOpLast:
        set.pendingData.insert(set.pendingData.end(), chunk.begin(), chunk.end());
        // The visible data changes only with the last fragment: 200 bytes as first and 50 as last
        // appear together as 250.
        target = set.pendingData;
        set.pendingData.clear();
        break;
    default: // unchanged data, new DID
        break;
    }
    c_.Complete(opcode, hci::kStatusSuccess);
}

void AdvertisingModel::SetRandomAddress(uint16_t opcode, ByteSpan p)
{
    // The handle and six address bytes.
    if (p.size() != 7 || p[0] > kMaxHandle) {
        c_.Complete(opcode, kInvalid);
        return;
    }
    auto it = sets_.find(p[0]);
    if (it == sets_.end()) {
        c_.Complete(opcode, kUnknownSet);
        return;
    }
    it->second.randomAddress.assign(p.begin() + 1, p.end());
    c_.Complete(opcode, hci::kStatusSuccess);
}

void AdvertisingModel::SetEnable(uint16_t opcode, ByteSpan p)
{
    // Four bytes per set follow the header (handle, two-byte duration, event limit), so two sets
    // need 10 bytes. An empty list is valid only for disabling, where it means every set.
    if (p.size() < 2 || p.size() != 2 + size_t(p[1]) * 4 || p[0] > 1 || (p[0] == 1 && p[1] == 0)) {
        c_.Complete(opcode, kInvalid);
        return;
    }
    if (uint8_t s = Claim(Mode::Extended); s != 0) {
        c_.Complete(opcode, s);
        return;
    }
    bool enable = p[0] == 1;
    if (!enable && p[1] == 0) {
        for (auto& [h, set] : sets_)
            set.enabled = false;
        c_.Complete(opcode, hci::kStatusSuccess);
        return;
    }
    // All handles are checked before any set is touched, so an unknown handle in the middle of the
    // list leaves the earlier ones unchanged.
    for (size_t i = 0; i < p[1]; ++i) {
        uint8_t h = p[2 + 4 * i];
        if (h > kMaxHandle) {
            c_.Complete(opcode, kInvalid);
            return;
        }
        if (sets_.find(h) == sets_.end()) {
            c_.Complete(opcode, kUnknownSet);
            return;
        }
    }
    for (size_t i = 0; i < p[1]; ++i) {
        Set& set = sets_[p[2 + 4 * i]];
        if (!enable) {
            set.enabled = false; // disabling one not enabled passes
            continue;
        }
        set.enabled = true;
        set.duration = uint16_t(p[3 + 4 * i] | p[4 + 4 * i] << 8);
        set.maxEvents = p[5 + 4 * i];
        // A new number per enable ties a timer to its own enable: if a set enabled as 7 is enabled
        // again as 8, the timer of 7 finds 8 and does nothing.
        set.generation = ++generation_;
        if (set.duration != 0) {
            uint8_t handle = p[2 + 4 * i];
            uint64_t generation = set.generation;
            // Duration counts 10 ms units, turned here into 100 ns ticks: 500 gives 50,000,000
            // ticks, or 5 seconds. Duration 0 sets no timer and the set runs until disabled.
            kmhost::Sched().SpawnAt(kmhost::Sched().Now() + int64_t(set.duration) * 100000,
                                    "adv-duration", DISPATCH_LEVEL,
                                    [self = weak_from_this(), handle, generation] {
                                        // The controller may be gone with its world.
                                        auto model = self.lock();
                                        if (!model)
                                            return;
                                        // Found again by handle, because the set may have been
                                        // removed in the meantime and a kept reference would
                                        // dangle.
                                        auto it = model->sets_.find(handle);
                                        if (it != model->sets_.end() && it->second.enabled &&
                                            it->second.generation == generation)
                                            it->second.enabled = false;
                                    });
        }
    }
    c_.Complete(opcode, hci::kStatusSuccess);
}

void AdvertisingModel::Remove(uint16_t opcode, ByteSpan p)
{
    if (p.size() != 1 || p[0] > kMaxHandle) {
        c_.Complete(opcode, kInvalid);
        return;
    }
    auto it = sets_.find(p[0]);
    if (it == sets_.end()) {
        c_.Complete(opcode, kUnknownSet);
        return;
    }
    // A set has to be disabled before it can be removed.
    if (it->second.enabled) {
        c_.Complete(opcode, kDisallowed);
        return;
    }
    sets_.erase(it);
    c_.Complete(opcode, hci::kStatusSuccess);
}

void AdvertisingModel::ClearSets(uint16_t opcode)
{
    // One enabled set refuses the whole command; checking first means that no set is lost in that
    // case.
    for (const auto& [h, set] : sets_) {
        if (set.enabled) {
            c_.Complete(opcode, kDisallowed);
            return;
        }
    }
    sets_.clear();
    c_.Complete(opcode, hci::kStatusSuccess);
}

// DOCK_CONFIG_CMD: 0x024C, 0x003C, the controller flags, the power-state bits, then each set's
// handle and 52-byte entry.
void AdvertisingModel::DockConfig(uint16_t opcode, ByteSpan p)
{
    // 112 is 6 header bytes plus two entries of 1 + 52, which puts the handles at 6 and 6 + 53 =
    // 59.
    if (p.size() != kDockConfigLength || p[6] != 0xEE || p[59] != 0xEF) {
        c_.Complete(opcode, kInvalid);
        return;
    }
    // Appended, not replaced, so DockJson() can show the state bits of each accepted command in
    // order.
    dockConfigs_.emplace_back(p.begin(), p.end());
    c_.Complete(opcode, hci::kStatusSuccess);
}

nlohmann::json AdvertisingModel::DockJson() const
{
    nlohmann::json bits = nlohmann::json::array();
    for (const Bytes& d : dockConfigs_)
        bits.push_back(d[5]);
    nlohmann::json out = {{"count", dockConfigs_.size()}, {"state_bits", bits}};
    if (!dockConfigs_.empty()) {
        const Bytes& last = dockConfigs_.back();
        out["last"] = ToHex(last);
        out["controller_flags"] = last[4];
        // Two little-endian bytes, 3 past each entry's handle: 6 + 3 = 9 and 59 + 3 = 62.
        // DockConfig() stores only full-length commands, so the offsets exist.
        out["intervals"] = {last[9] | last[10] << 8, last[62] | last[63] << 8};
    }
    return out;
}

void AdvertisingModel::ScanParams(uint16_t opcode, ByteSpan p)
{
    if (p.size() < 3) {
        c_.Complete(opcode, kInvalid);
        return;
    }
    // One bit per scanned PHY, each with five parameter bytes: mask 0x01 needs 8 bytes, 0x05 needs
    // 13, and 0x02 is refused because only bits 0 and 2 may be set.
    size_t phys = size_t(std::popcount(unsigned(p[2])));
    if (phys == 0 || (p[2] & ~0x05u) != 0 || p.size() != 3 + 5 * phys) {
        c_.Complete(opcode, kInvalid);
        return;
    }
    // The values are not stored, but valid scan parameters already fix the extended mode.
    c_.Complete(opcode, Claim(Mode::Extended));
}

void AdvertisingModel::ScanEnable(uint16_t opcode, ByteSpan p)
{
    if (p.size() != 6 || p[0] > 1) {
        c_.Complete(opcode, kInvalid);
        return;
    }
    uint8_t s = Claim(Mode::Extended);
    // A refused claim leaves the scanning flag as it was.
    if (s == 0)
        scanning_ = p[0] == 1;
    c_.Complete(opcode, s);
}

void AdvertisingModel::Msft(uint16_t opcode, ByteSpan p)
{
    if (p.empty()) {
        c_.Complete(opcode, kInvalid);
        return;
    }
    uint8_t sub = p[0];
    switch (sub) {
    case 0x03: { // LE Monitor Advertisement: the reply echoes the sub-command with the handle
        uint8_t handle = nextMonitor_++;
        // Stored without the sub-command byte, under the handle that a later cancel has to name.
        monitors_[handle] = Bytes(p.begin() + 1, p.end());
        c_.Complete(opcode, hci::kStatusSuccess, Bytes{sub, handle});
        return;
    }
    case 0x04: // LE Cancel Monitor Advertisement
        // The length is tested first so p[1] is read only if present; an unknown handle gets the
        // same error as a missing one.
        if (p.size() < 2 || monitors_.erase(p[1]) == 0) {
            c_.Complete(opcode, kInvalid, Bytes{sub});
            return;
        }
        c_.Complete(opcode, hci::kStatusSuccess, Bytes{sub});
        return;
    // Other sub-commands are acknowledged with their echo and change nothing.
    default:
        c_.Complete(opcode, hci::kStatusSuccess, Bytes{sub});
        return;
    }
}

void AdvertisingModel::EnterHostState(int systemState, bool powered)
{
    hostState_ = systemState;
    // Cleared before the entry below is recorded, so a state without controller power shows no
    // advertising sets.
    if (!powered)
        Clear();
    hostStates_.push_back({{"state", "S" + std::to_string(systemState)},
                           {"controller_powered", powered},
                           {"advertising", Advertising()}});
}

// Which enabled sets advertise what: handle -> data.
nlohmann::json AdvertisingModel::Advertising() const
{
    // Starts as an object so that no enabled set yields {} and not null.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [h, set] : sets_) {
        if (set.enabled)
            out[HandleKey(h)] = ToHex(set.data);
    }
    return out;
}

nlohmann::json AdvertisingModel::ToJson() const
{
    nlohmann::json sets = nlohmann::json::object();
    for (const auto& [h, set] : sets_) {
        // The owner under "by" is worked out at each report, so it can change when the set's data
        // is replaced.
        sets[HandleKey(h)] = {{"enabled", set.enabled},
                              {"params", ToHex(set.params)},
                              {"data", ToHex(set.data)},
                              {"scan_response", ToHex(set.scanResponse)},
                              {"random_address", ToHex(set.randomAddress)},
                              {"duration", set.duration},
                              {"by", SetOwner(h, set)}};
    }
    nlohmann::json cfa = nlohmann::json::object();
    for (const auto& [h, bytes] : cfaAdvCmd_)
        cfa[HandleKey(h)] = ToHex(bytes);
    return {{"sets", sets},
            {"advertising", Advertising()},
            {"mode", mode_ == Mode::None     ? "none"
                     : mode_ == Mode::Legacy ? "legacy"
                                             : "extended"},
            {"scanning", scanning_},
            {"monitors", monitors_.size()},
            {"cfa_adv_cmd", cfa},
            {"dock_config", DockJson()},
            {"host_state", hostState_ == 0 ? "S0" : "S" + std::to_string(hostState_)},
            {"host_states", hostStates_},
            {"tile", TileJson()}};
}

} // namespace sim
