// The operational firmware's configuration state: the DDC item table that 0xFC8C reads and
// 0xFC8B writes (per-variant defaults, items that do not exist), the feature query 0xFCA6 with
// a scriptable feature set, the vendor event mask 0xFC52 (only the vendor events it allows are
// sent), the audio-offload and PCM commands, the vendor parameter command, and the radio that
// 0xFC9F switches. Installed over the firmware model's handlers; it comes back to its defaults
// whenever the firmware boots again.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/Bytes.h"
#include "sim/ControllerModel.h"
#include "sim/DdcSettings.h"

namespace sim {

class DdcModel {
  public:
    DdcModel(ControllerModel& controller, std::string variant, DdcModelSettings settings);

    // The item's data, or nothing when the item does not exist.
    std::optional<Bytes> Item(uint16_t id);
    bool RadioOn() const { return radioOn_; }
    int OnCommands() const { return on_; }
    int OffCommands() const { return off_; }
    bool EventMaskSet() const { return maskSet_; }
    const Bytes& EventMask() const { return mask_; }
    int DroppedVendorEvents() const { return dropped_; }
    // Audio commands in the order received: "sync", "nhlt", "pcm1".."pcm5", each with its bytes.
    const std::vector<std::pair<std::string, Bytes>>& Audio() const { return audio_; }
    int VendorParam() const { return vendorParam_; }
    int FollowUps() const { return followUps_; }
    nlohmann::json ToJson();

  private:
    void Install();
    void Sync(); // back to the defaults after every boot of the firmware
    void Defaults();
    bool AllowEvent(const Bytes& event) const;

    ControllerModel& c_;
    std::string variant_;
    DdcModelSettings settings_;
    int seenBoots_ = -1;
    std::map<uint16_t, Bytes> items_;
    bool radioOn_ = false;
    int on_ = 0, off_ = 0;
    bool maskSet_ = false;
    Bytes mask_;
    int dropped_ = 0;
    std::vector<std::pair<std::string, Bytes>> audio_;
    int vendorParam_ = -1;
    int followUps_ = 0;
};

// Installs the model on a controller (after the firmware model; the world does both).
DdcModel& InstallDdcModel(ControllerModel& controller);
DdcModel* FindDdcModel(const ControllerModel& controller);

} // namespace sim
