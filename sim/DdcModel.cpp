/*
 * Simulates the configuration commands of an operational controller: Install registers one handler
 * per opcode and an event filter on the ControllerModel, and they share the state of a single
 * DdcModel. Commands change the item table, the event mask and the radio flag; AllowEvent applies
 * the mask to events, and Item and ToJson read state back. A boot is noticed lazily, when a
 * handler, Item or ToJson calls Sync, not at the moment it happens. InstallDdcModel builds the
 * model from the controller's own configuration and keeps it in a registry keyed by the
 * controller's address, where FindDdcModel looks it up.
 */
#include "sim/DdcModel.h"

#include <memory>
#include <stdexcept>

#include "sim/Bootloader.h"

namespace sim {

namespace {

constexpr uint16_t kDdcWrite = 0xFC8B;
constexpr uint16_t kDdcRead = 0xFC8C;
constexpr uint16_t kFeatureQuery = 0xFCA6;
constexpr uint16_t kEventMask = 0xFC52;
constexpr uint16_t kEventMaskFollowUp = 0xFC53;
constexpr uint16_t kNewGenOnOff = 0xFC9F;
constexpr uint16_t kSyncInterface = 0xFC39;
constexpr uint16_t kPcmConfig = 0xFC3C;
constexpr uint16_t kNhltAudio = 0xFC3D;
constexpr uint16_t kVendorParam = 0xFC59;
constexpr uint8_t kStatusUnsupported = 0x11;
constexpr unsigned kFirstMaskedVendorEvent = 0x20;

// Rows are applied from top to bottom and a later row with the same id replaces an earlier one, so
// a variant's row has to stand below the common row it overrides. For FENWRIK_A0_KRD_C0, item
// 0x018A is first set to 00 and then to 01.
struct VariantDefaults {
    const char* variant; // nullptr: every variant
    uint16_t id;
    Bytes data;
};

// Items every firmware keeps, then the variants' own. The antenna-diversity item says whether
// the radio module has two antennas; the newer modules (hardware id B 0xA10) do.
const std::vector<VariantDefaults>& Defaults()
{
    static const std::vector<VariantDefaults> table = {
        {nullptr, 0x0119, {0x0A}},
        {nullptr, 0x011B, {0x0B}},
        {nullptr, 0x011C, {0x0C}},
        {nullptr, 0x0149, {0x14}},
        {nullptr, 0x0168, {0x16}},
        {nullptr, 0x018A, {0x00}},
        {nullptr, 0x027F, {0x00}},
        {nullptr, 0x023C, {0x00}},                                           // biquad filter bypass
        {nullptr, 0x0250, {0x00}},                                           // DCL enable
        {nullptr, 0x02A5, {0x3F, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, // MSFT features
        {"FENWRIK_A0_KRD_C0", 0x018A, {0x01}},
    };
    return table;
}

// Feature bytes per query selector, per variant; the settings replace them.
uint8_t DefaultFeatures(const std::string& variant, uint8_t selector)
{
    if (variant == "FENWRIK_A0_KRD_C0")
        return selector == 1 ? 0x01 : 0x07;
    return 0x00;
}

// Models are held by pointer because their handlers capture the model's address: the map may gain
// entries, but a model itself must not move.
std::map<const ControllerModel*, std::unique_ptr<DdcModel>>& Registry()
{
    static std::map<const ControllerModel*, std::unique_ptr<DdcModel>> models;
    return models;
}

std::string IdText(uint16_t id)
{
    // Six characters and the terminator fit, since a 16-bit id has at most four hex digits.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", id);
    return text;
}

} // namespace

DdcModel::DdcModel(ControllerModel& controller, std::string variant, DdcModelSettings settings)
    : c_(controller), variant_(std::move(variant)), settings_(std::move(settings))
{
    Defaults();
    Install();
}

// Builds the table in layers, and the order decides who wins: common and variant rows, then the
// controller's own address as item 0x0122, then the settings, which can therefore replace or
// remove anything set before them. The command counters, the audio list and the vendor parameter
// are left alone, so they add up over the whole run and not per boot.
void DdcModel::Defaults()
{
    items_.clear();
    // The qualifier is needed: inside the class, plain Defaults() would name this member and not
    // the table.
    for (const VariantDefaults& d : sim::Defaults()) {
        if (d.variant == nullptr || variant_ == d.variant)
            items_[d.id] = d.data;
    }
    const auto& a = c_.Config().bdAddr;
    items_[0x0122] = Bytes(a.begin(), a.end());
    // An entry without data removes the item, so reads of it answer "unsupported"; an entry with
    // empty data would keep the item with no bytes.
    for (const auto& [id, data] : settings_.ddc) {
        if (data)
            items_[id] = *data;
        else
            items_.erase(id);
    }
    radioOn_ = false;
    maskSet_ = false;
    mask_.clear();
}

// Has to run before the items, the mask or the radio flag are touched. If a write skipped it after
// a boot, the next Sync would see the new boot count and throw the written value away. seenBoots_
// starts at -1, so the first call reloads the defaults even when the count is 0, as it is without
// a firmware model.
void DdcModel::Sync()
{
    const FirmwareModel* fw = FindBringUpModel(c_);
    int boots = fw ? fw->Boots() : 0;
    if (boots != seenBoots_) {
        seenBoots_ = boots;
        Defaults();
    }
}

std::optional<Bytes> DdcModel::Item(uint16_t id)
{
    Sync();
    auto it = items_.find(id);
    if (it == items_.end())
        return std::nullopt;
    return it->second;
}

// The mask covers run-time vendor events (0xFF, sub-code in the first parameter byte) of
// sub-codes 0x20 to 0x27: sub-code 0x20 + n passes while bit n of the mask's first byte is set.
// The firmware's own protocol events below 0x20 (download result, boot, resets), exceptions and
// telemetry records are never masked, and before any mask everything passes.
bool DdcModel::AllowEvent(const Bytes& event) const
{
    // The size test comes before event[2] is read. The range test keeps bit within 0 to 7, so only
    // the first mask byte is consulted: with 0x05 there, sub-codes 0x20 and 0x22 pass and 0x21 is
    // dropped.
    if (!maskSet_ || c_.Mode() != ControllerMode::Operational || event.size() < 3 ||
        event[0] != 0xFF || event[2] < kFirstMaskedVendorEvent ||
        event[2] >= kFirstMaskedVendorEvent + 8)
        return true;
    unsigned bit = event[2] - kFirstMaskedVendorEvent;
    return (mask_[bit / 8] >> (bit % 8)) & 1;
}

// The handlers capture this, so the model must stay alive and in place for as long as the
// controller may call them. Those that touch state a boot resets call Sync first; the others only
// append to, count or store values that outlive a boot.
void DdcModel::Install()
{
    using M = ControllerMode;
    c_.SetEventFilter([this](const Bytes& event) {
        if (AllowEvent(event))
            return true;
        ++dropped_;
        return false;
    });
    c_.SetHandler(M::Operational, kDdcRead, [this](ControllerModel& c, uint16_t op, ByteSpan p) {
        Sync();
        if (p.size() != 2)
            return c.Complete(op, hci::kStatusInvalidParameters);
        // The id travels low byte first: 8A 01 is item 0x018A. The answer repeats these two bytes
        // ahead of the data.
        uint16_t id = uint16_t(p[0] | p[1] << 8);
        auto it = items_.find(id);
        if (it == items_.end())
            return c.Complete(op, kStatusUnsupported);
        Bytes r{p[0], p[1]};
        r.insert(r.end(), it->second.begin(), it->second.end());
        c.Complete(op, hci::kStatusSuccess, r);
    });
    c_.SetHandler(M::Operational, kDdcWrite, [this](ControllerModel& c, uint16_t op, ByteSpan p) {
        Sync();
        // One entry: its length byte counts the id and the data. The MSFT mask write carries
        // more bytes than its length byte counts; the surplus is not part of the item.
        if (p.size() < 3 || p[0] < 2 || size_t(p[0]) + 1 > p.size())
            return c.Complete(op, hci::kStatusInvalidParameters);
        // Example: 03 8A 01 01 has length 3, which is two id bytes and one data byte, so item
        // 0x018A becomes 01. A length of 2 stores an empty item.
        uint16_t id = uint16_t(p[1] | p[2] << 8);
        // An item the settings declare absent stays absent: the write is refused instead of
        // creating it. Any other id is accepted, even one that was not in the table before.
        auto absent = settings_.ddc.find(id);
        if (absent != settings_.ddc.end() && !absent->second)
            return c.Complete(op, kStatusUnsupported);
        items_[id] = Bytes(p.begin() + 3, p.begin() + 1 + p[0]);
        c.Complete(op, hci::kStatusSuccess);
    });
    c_.SetHandler(
        M::Operational, kFeatureQuery, [this](ControllerModel& c, uint16_t op, ByteSpan p) {
            if (p.size() != 1 || (p[0] != 1 && p[0] != 2))
                return c.Complete(op, hci::kStatusInvalidParameters);
            // The settings win per selector: giving only selector 1 leaves selector 2 at the
            // variant's default.
            auto f = settings_.features.find(p[0]);
            uint8_t bits =
                f != settings_.features.end() ? f->second : DefaultFeatures(variant_, p[0]);
            Bytes r{p[0], 0x00, bits};
            c.Complete(op, hci::kStatusSuccess, r);
        });
    c_.SetHandler(M::Operational, kEventMask, [this](ControllerModel& c, uint16_t op, ByteSpan p) {
        Sync();
        if (p.size() != 8)
            return c.Complete(op, hci::kStatusInvalidParameters);
        // The exact length checked above is what lets AllowEvent index the mask without a check of
        // its own.
        mask_.assign(p.begin(), p.end());
        maskSet_ = true;
        c.Complete(op, hci::kStatusSuccess);
    });
    c_.SetHandler(M::Operational, kEventMaskFollowUp,
                  [this](ControllerModel& c, uint16_t op, ByteSpan p) {
                      if (p.size() != 11)
                          return c.Complete(op, hci::kStatusInvalidParameters);
                      // Only counted; the bytes have no effect on the mask.
                      ++followUps_;
                      c.Complete(op, hci::kStatusSuccess);
                  });
    // Sync comes first because a later one would otherwise reset the flag set here. The counters
    // count commands, not changes, so switching on twice adds two to on_.
    auto onOff = [this](ControllerModel& c, uint16_t op, ByteSpan p) {
        Sync();
        if (p.size() != 1 || p[0] > 1)
            return c.Complete(op, hci::kStatusInvalidParameters);
        // Only the radio: advertising sets enabled later are neither stopped nor refused.
        radioOn_ = p[0] == 1;
        ++(radioOn_ ? on_ : off_);
        c.Complete(op, hci::kStatusSuccess);
    };
    c_.SetHandler(M::Operational, kNewGenOnOff, onOff);
    c_.SetHandler(M::Operational, kSyncInterface,
                  [this](ControllerModel& c, uint16_t op, ByteSpan p) {
                      if (p.size() != 3)
                          return c.Complete(op, hci::kStatusInvalidParameters);
                      audio_.push_back({"sync", Bytes(p.begin(), p.end())});
                      c.Complete(op, hci::kStatusSuccess);
                  });
    c_.SetHandler(M::Operational, kPcmConfig, [this](ControllerModel& c, uint16_t op, ByteSpan p) {
        if (p.size() != 20 || p[0] < 1 || p[0] > 5)
            return c.Complete(op, hci::kStatusInvalidParameters);
        // The first byte, limited to 1 to 5 above, becomes part of the name and also stays in the
        // recorded bytes.
        audio_.push_back({"pcm" + std::to_string(p[0]), Bytes(p.begin(), p.end())});
        c.Complete(op, hci::kStatusSuccess);
    });
    c_.SetHandler(M::Operational, kNhltAudio, [this](ControllerModel& c, uint16_t op, ByteSpan p) {
        if (p.size() != 4)
            return c.Complete(op, hci::kStatusInvalidParameters);
        audio_.push_back({"nhlt", Bytes(p.begin(), p.end())});
        c.Complete(op, hci::kStatusSuccess);
    });
    c_.SetHandler(M::Operational, kVendorParam,
                  [this](ControllerModel& c, uint16_t op, ByteSpan p) {
                      if (p.size() != 4)
                          return c.Complete(op, hci::kStatusInvalidParameters);
                      // Only the last of the four bytes is kept, and a later command overwrites
                      // it; -1 means no such command has arrived.
                      vendorParam_ = p[3];
                      c.Complete(op, hci::kStatusSuccess);
                  });
}

// Syncs first, so a boot after the last command shows the defaults here and not the values from
// before it. A mask that was never set since the boot is reported as null, which keeps it distinct
// from a mask of zeros.
nlohmann::json DdcModel::ToJson()
{
    Sync();
    nlohmann::json ddc = nlohmann::json::object();
    for (const auto& [id, data] : items_)
        ddc[IdText(id)] = ToHex(data);
    nlohmann::json audio = nlohmann::json::array();
    for (const auto& [name, bytes] : audio_)
        audio.push_back({{"command", name}, {"params", ToHex(bytes)}});
    return {{"ddc", ddc},
            {"radio", radioOn_ ? "on" : "off"},
            {"on_commands", on_},
            {"off_commands", off_},
            {"vendor_event_mask", maskSet_ ? nlohmann::json(ToHex(mask_)) : nlohmann::json()},
            {"event_mask_follow_ups", followUps_},
            {"vendor_events_dropped", dropped_},
            {"audio", audio},
            {"vendor_param", vendorParam_}};
}

// The new model registers its handlers in its constructor before the map assignment destroys any
// earlier model of the same controller. If the settings do not parse, the exception leaves the
// registry as it was.
DdcModel& InstallDdcModel(ControllerModel& controller)
{
    auto& models = Registry();
    auto model =
        std::make_unique<DdcModel>(controller, controller.Config().variant,
                                   DdcModelSettings::FromJson(controller.Config().configJson));
    DdcModel& ref = *model;
    models[&controller] = std::move(model);
    return ref;
}

// Looks up by address only, and returns null for a controller on which no model was installed. The
// registry keeps ownership.
DdcModel* FindDdcModel(const ControllerModel& controller)
{
    auto& models = Registry();
    auto it = models.find(&controller);
    return it == models.end() ? nullptr : it->second.get();
}

} // namespace sim
