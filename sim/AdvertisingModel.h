// The controller's LE advertising state, one table for every user (the host stack, CFA, the
// dock, Tile): extended advertising sets 0x00-0xEF with their parameters, data (fragments
// too), scan response, random address and enable state; legacy advertising and scanning
// against extended ones until the next reset; extended scanning; the MSFT advertisement
// monitors; the vendor CFA command 0xFCB4 as received. HCI_Reset and a power loss clear it.
// The dock's vendor command 0xFE39 is kept as received across resets (the controller's record
// of what the host told it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/Hci.h"

namespace sim {

class ControllerModel;

class AdvertisingModel : public std::enable_shared_from_this<AdvertisingModel> {
  public:
    struct Set {
        Bytes params; // the 24 bytes after the handle
        Bytes data;
        Bytes scanResponse;
        Bytes randomAddress;
        Bytes pendingData; // fragments not yet complete
        bool enabled = false;
        uint16_t duration = 0; // 10 ms units, 0 = until disabled
        uint8_t maxEvents = 0;
        uint64_t generation = 0; // of the enabling, for the duration's end
    };
    static constexpr uint8_t kMaxHandle = 0xEF;
    static constexpr size_t kDefaultSetLimit = 12;

    explicit AdvertisingModel(ControllerModel& controller) : c_(controller) {}
    // Adds the handlers to the operational table.
    void Install();
    // The controller lost its power or rebooted its firmware: everything goes.
    void Clear();
    // HCI_Reset, whoever sends it: everything goes, except a Tile set re-armed since the last
    // reset (TILE_REARM_CMD), which keeps advertising and is marked re-armed.
    void HciReset();

    // What the firmware keeps of Tile: the set its payload command named, the payload and LED
    // tail of the last TILE_PAYLOAD_CMD, the re-arms and their reply bytes.
    struct TileState {
        int handle = -1;  // -1: no payload command yet
        Bytes payload;    // the 40 payload bytes of the last TILE_PAYLOAD_CMD
        Bytes ledTail;    // its bytes 44..51
        size_t payloads = 0;
        size_t rearms = 0;
        Bytes rearmBytes; // of the latest re-arm reply
        bool rearmPending = false;
        bool rearmed = false; // the set was kept over a reset
        size_t keptOverResets = 0;
        size_t lostOverResets = 0;
    };
    const TileState& Tile() const { return tile_; }

    // The host went to sleep (3, 4, 5); `powered` tells whether the controller keeps its power
    // there. Unpowered, every set is gone.
    void EnterHostState(int systemState, bool powered);
    void LeaveHostState() { hostState_ = 0; }

    const std::map<uint8_t, Set>& Sets() const { return sets_; }
    bool Scanning() const { return scanning_; }
    size_t Monitors() const { return monitors_.size(); }
    void SetLimit(size_t limit) { setLimit_ = limit; }
    nlohmann::json ToJson() const;

  private:
    enum class Mode { None, Legacy, Extended };
    uint8_t Claim(Mode mode); // 0 or 0x0C
    void SetParams(uint16_t opcode, ByteSpan p);
    void SetData(uint16_t opcode, ByteSpan p, bool scanResponse);
    void SetRandomAddress(uint16_t opcode, ByteSpan p);
    void SetEnable(uint16_t opcode, ByteSpan p);
    void Remove(uint16_t opcode, ByteSpan p);
    void ClearSets(uint16_t opcode);
    void ScanParams(uint16_t opcode, ByteSpan p);
    void ScanEnable(uint16_t opcode, ByteSpan p);
    void Msft(uint16_t opcode, ByteSpan p);
    void TilePayload(uint16_t opcode, ByteSpan p);
    void TileRearm(uint16_t opcode, ByteSpan p);
    nlohmann::json TileJson() const;
    nlohmann::json Advertising() const;

    ControllerModel& c_;
    std::map<uint8_t, Set> sets_;
    Mode mode_ = Mode::None;
    bool legacyAdvertising_ = false;
    bool scanning_ = false;
    std::map<uint8_t, Bytes> monitors_;
    uint8_t nextMonitor_ = 1;
    std::map<uint8_t, Bytes> cfaAdvCmd_; // by handle, parameters as received
    std::vector<Bytes> dockConfigs_;     // 0xFE39 parameters, in order
    void DockConfig(uint16_t opcode, ByteSpan p);
    nlohmann::json DockJson() const;
    size_t setLimit_ = kDefaultSetLimit;
    uint64_t generation_ = 0;
    int hostState_ = 0;
    nlohmann::json hostStates_ = nlohmann::json::array();
    TileState tile_;
};

} // namespace sim
