/*
 * Follows the controller's transmit-power limits by watching the commands sent to it and the
 * status each one got. The constructor registers an observer, and OnCommand sorts the DDC writes:
 * accepted SAR items wait in a pending map until an accepted apply merges them into the map in
 * force, while legacy items go there at once. The models sit in a process-wide map keyed by
 * controller address, which InstallSarModel fills and FindSarModel searches.
 */
#include "sim/SarModel.h"

#include <cstdio>
#include <memory>

#include <kmhost/Scheduler.h>

#include "sim/Hci.h"

namespace sim {

namespace {

constexpr uint16_t kDdcWrite = 0xFC8B;
constexpr uint16_t kSarApply = 0xFE25;

// Holds the models by pointer because the observer captures the model's address, which must not
// change when the map does.
std::map<const ControllerModel*, std::unique_ptr<SarModel>>& Registry()
{
    static std::map<const ControllerModel*, std::unique_ptr<SarModel>> models;
    return models;
}

std::string IdText(uint16_t id)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", id);
    return buf;
}

nlohmann::json ItemsJson(const std::map<uint16_t, Bytes>& items)
{
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [id, value] : items)
        j[IdText(id)] = ToHex(value);
    return j;
}

std::string ItemsText(const std::map<uint16_t, Bytes>& items)
{
    std::string t;
    for (const auto& [id, value] : items)
        t += (t.empty() ? "" : " ") + IdText(id) + "=" + ToHex(value);
    return t;
}

} // namespace

SarModel::SarModel(ControllerModel& controller, Timeline& log) : controller_(controller), log_(log)
{
    // The observer keeps this, so the model has to outlive the commands the controller reports.
    controller_.AddCommandObserver(
        [this](ByteSpan command, int status) { OnCommand(command, status); });
}

bool SarModel::IsSarItem(uint16_t id)
{
    return (id >= 0x019E && id <= 0x01A3) || (id >= 0x0311 && id <= 0x0316);
}

bool SarModel::IsLegacyItem(uint16_t id)
{
    return id >= 0x0131 && id <= 0x013C;
}

// Only the SAR and legacy Tx-power ids are read here; other DDC items belong to others.
void SarModel::OnCommand(ByteSpan command, int status)
{
    // Three bytes are the opcode and the length, the least an HCI command can have. Commands seen
    // outside operational mode leave the counters and both maps alone.
    if (command.size() < 3 || controller_.Mode() != ControllerMode::Operational)
        return;
    uint16_t opcode = hci::OpcodeOf(command);
    int64_t now = kmhost::Sched().Now();
    if (opcode == kDdcWrite && command.size() >= 6) {
        // The entry's length byte counts the id and the value, and one entry must fill the
        // command. In 8B FC 04 03 9E 01 01 the length is 3, 4 + 3 matches the 7 bytes, the id is
        // 0x019E and the value 01.
        size_t entry = command[3];
        uint16_t id = uint16_t(command[4] | command[5] << 8);
        if (!IsSarItem(id) && !IsLegacyItem(id))
            return;
        if (entry < 2 || 4 + entry != command.size())
            return;
        Bytes value(command.begin() + 6, command.end());
        // Counted before the status check, so writes_ includes the refused ones that rejected_
        // counts too. A refused item changes neither map.
        ++writes_;
        if (status != 0) {
            ++rejected_;
            log_.Add(now, "sar",
                     "item " + IdText(id) + " refused (status " + std::to_string(status) + ")");
            return;
        }
        if (IsLegacyItem(id)) {
            inForce_[id] = value;
            log_.Add(now, "sar", "legacy item " + IdText(id) + " = " + ToHex(value));
        } else {
            pending_[id] = value;
        }
        return;
    }
    if (opcode == kSarApply) {
        // A refused apply leaves pending_ as it was, so a later apply can still put those items in
        // force.
        if (status != 0) {
            log_.Add(now, "sar", "apply refused (status " + std::to_string(status) + ")");
            return;
        }
        ++applies_;
        // Merges rather than replaces: an item that was not written again keeps the value from an
        // earlier apply.
        for (const auto& [id, value] : pending_)
            inForce_[id] = value;
        pending_.clear();
        log_.Add(now, "sar", "applied; in force: " + ItemsText(inForce_));
    }
}

nlohmann::json SarModel::Json() const
{
    return {{"writes", writes_},
            {"rejected", rejected_},
            {"applies", applies_},
            {"in_force", ItemsJson(inForce_)},
            {"pending", ItemsJson(pending_)}};
}

SarModel& InstallSarModel(ControllerModel& controller, Timeline& log)
{
    auto& models = Registry();
    auto model = std::make_unique<SarModel>(controller, log);
    SarModel& ref = *model;
    models[&controller] = std::move(model);
    return ref;
}

SarModel* FindSarModel(const ControllerModel& controller)
{
    auto& models = Registry();
    // Uses find, so asking about a controller without a model adds no entry to the map.
    auto it = models.find(&controller);
    return it == models.end() ? nullptr : it->second.get();
}

} // namespace sim
