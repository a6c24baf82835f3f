// The controller's transmit-power limits as the driver programs them: the SAR DDC items
// (0xFC8B writes of the SAR and legacy Tx-power ids) and the apply command (0xFE25). Items
// written since the last apply are pending; a successful apply puts them in force. Legacy
// Tx-power items take effect as written (that family has no apply).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

#include "sim/Bytes.h"
#include "sim/ControllerModel.h"
#include "sim/Timeline.h"

namespace sim {

class SarModel {
  public:
    SarModel(ControllerModel& controller, Timeline& log);

    // Item id -> value bytes.
    const std::map<uint16_t, Bytes>& InForce() const { return inForce_; }
    const std::map<uint16_t, Bytes>& Pending() const { return pending_; }
    int Writes() const { return writes_; }
    int Rejected() const { return rejected_; }
    int Applies() const { return applies_; }
    // {"writes", "rejected", "applies", "in_force": {"0x019E": "01", ...}, "pending": {...}}
    nlohmann::json Json() const;

    static bool IsSarItem(uint16_t id);
    static bool IsLegacyItem(uint16_t id);

  private:
    void OnCommand(ByteSpan command, int status);

    ControllerModel& controller_;
    Timeline& log_;
    std::map<uint16_t, Bytes> inForce_;
    std::map<uint16_t, Bytes> pending_;
    int writes_ = 0;
    int rejected_ = 0;
    int applies_ = 0;
};

// One model per controller, attached when the world builds it.
SarModel& InstallSarModel(ControllerModel& controller, Timeline& log);
SarModel* FindSarModel(const ControllerModel& controller);

} // namespace sim
