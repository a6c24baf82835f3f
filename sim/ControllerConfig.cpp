/*
 * Builds a ControllerConfig from JSON: ControllerConfig::Default supplies the starting values and
 * the fields of the document then replace them. FromFile reads the text and puts the path in front
 * of errors, FromJson turns exceptions of the JSON library into runtime_error, and
 * ParseControllerJson does the work with the field helpers above it. The order there matters:
 * bd_addr is read before variant, whose reply takes in the address, and version_reply comes after
 * both so that its bytes win. The firmware, config and expect objects are checked while loading
 * but kept as JSON text.
 */
#include "sim/ControllerConfig.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "sim/Hci.h"
#include "sim/InputFile.h"
#include "sim/DdcSettings.h"
#include "sim/Expectation.h"
#include "sim/Nearest.h"
#include "catalogue/FwVariants.h"

namespace sim {

const char* ToString(ControllerMode mode)
{
    return mode == ControllerMode::Bootloader ? "bootloader" : "operational";
}
const char* ToString(AclMode mode)
{
    return mode == AclMode::Loopback ? "loopback" : "sink";
}

namespace {
// Has to be a name that fwgen::FindVariant knows, since DefaultTlvVersionReply uses the pointer it
// returns directly.
constexpr const char* kDefaultVariant = "FENWRIK_A0";

std::string NearestVariantHint(const std::string& name)
{
    std::vector<std::string> names;
    for (const fwgen::Variant& v : fwgen::Variants())
        names.emplace_back(v.name);
    return NearestHint(name, names);
}
} // namespace

// The default variant is the first synthetic variant of the firmware generator, so the
// embedded images match the controller; the bootloader reply carries the configured address.
Bytes DefaultTlvVersionReply(ControllerMode mode, const std::array<uint8_t, 6>& bdAddr)
{
    const fwgen::Variant* v = fwgen::FindVariant(kDefaultVariant);
    bool op = mode == ControllerMode::Operational;
    Bytes r = fwgen::BuildVersionReply(*v, op ? fwgen::Mode::Operational : fwgen::Mode::Bootloader);
    // The address fills bytes 87 to 92, so the reply needs at least 93 bytes; a shorter one is
    // returned as built. The operational reply stays as the generator made it.
    if (!op && r.size() >= 93)
        std::copy(bdAddr.begin(), bdAddr.end(), r.begin() + 87);
    return r;
}

ControllerConfig ControllerConfig::Default()
{
    ControllerConfig c;
    c.versionReplyBootloader = DefaultTlvVersionReply(ControllerMode::Bootloader, c.bdAddr);
    c.versionReplyOperational = DefaultTlvVersionReply(ControllerMode::Operational, c.bdAddr);
    return c;
}

namespace {

using nlohmann::json;

uint16_t ParseOpcode(const std::string& key)
{
    size_t used = 0;
    unsigned long v = 0;
    try {
        // Base 0 lets the prefix choose the notation: "0xfc05" and "64517" give the same opcode,
        // and a leading zero means octal, so "010" is 8.
        v = std::stoul(key, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    // The number has to cover the whole key, so "0xfc05x" is refused for its tail although stoul
    // reads a value from it. Values above 0xFFFF would lose their upper bits in the cast below.
    if (used != key.size() || v > 0xFFFF)
        throw std::runtime_error("\"replies\": bad opcode \"" + key + "\"");
    return uint16_t(v);
}

Bytes HexField(const json& j, const std::string& what)
{
    if (!j.is_string())
        throw std::runtime_error(what + ": expected a hex string");
    try {
        return ParseHex(j.get<std::string>());
    } catch (const std::invalid_argument& e) {
        // ParseHex throws invalid_argument, which is not a runtime_error. Without this conversion
        // it would pass by the handler in FromFile, and the message would lack the field's name.
        throw std::runtime_error(what + ": " + e.what());
    }
}

template <typename T> T UintField(const json& j, const char* name, T current)
{
    if (!j.contains(name))
        return current;
    const json& v = j[name];
    // T sets the range, and the comparison is made in 64 bits before the value is narrowed: for a
    // uint8_t field 255 passes and 256 is refused instead of becoming 0. Negative numbers and
    // fractions fail the first test.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<T>::max()) {
        throw std::runtime_error(std::string("\"") + name +
                                 "\": expected an unsigned number in range");
    }
    return v.get<T>();
}

// A raw event must be whole: its length field counts exactly the bytes after the header.
Bytes EventField(const json& j, const std::string& what)
{
    Bytes b = HexField(j, what);
    // The size test comes first because b[1] is read next. With "0e 04 01 03 0c 00" the length
    // byte is 4, and 4 + 2 equals the 6 bytes given; one byte more or less is refused.
    if (b.size() < 2 || size_t(b[1]) + 2 != b.size()) {
        throw std::runtime_error(what + ": not a whole event (its length field says " +
                                 (b.size() < 2 ? std::string("nothing") : std::to_string(b[1])) +
                                 ", " + std::to_string(b.size() < 2 ? 0 : b.size() - 2) +
                                 " parameter bytes follow)");
    }
    return b;
}

// The firmware model's fields, checked here so that a bad value is an input error.
void CheckFirmwareObject(const json& f)
{
    // The limits are inclusive and the lower one is 0 for each entry. The -1 that FirmwareFaults
    // uses as a default therefore cannot be written in JSON; the field is left out instead.
    struct Range {
        const char* name;
        uint64_t max;
    } numbers[] = {{"reject_images", 1000},
                   {"hardware_error_after_fragments", 1000000},
                   {"build_id", 0xFFFFFFFFull},
                   {"patch_level", 0xFF},
                   {"reject_patch_command", 1000000},
                   {"reject_memory_patch", 1000}};
    // A name in the number or boolean table has to be listed here too, or it is refused as unknown
    // before its value is looked at.
    static const char* kKnown[] = {"reject_images",        "hardware_error_after_fragments",
                                   "silent_result",        "silent_boot",
                                   "build_id",             "driver_version",
                                   "reject_patch_command", "reject_memory_patch",
                                   "patch_level",          "dynamic_loading",
                                   "reboot_during_load",   "comment"};
    static const char* kBooleans[] = {"silent_result", "silent_boot", "dynamic_loading",
                                      "reboot_during_load"};
    for (auto it = f.begin(); it != f.end(); ++it) {
        if (std::find_if(std::begin(kKnown), std::end(kKnown),
                         [&](const char* k) { return it.key() == k; }) == std::end(kKnown))
            throw std::runtime_error("\"firmware\": unknown field \"" + it.key() + "\"" +
                                     NearestHint(it.key(), kKnown));
        for (const Range& r : numbers) {
            if (it.key() != r.name)
                continue;
            const json& v = it.value();
            // The kind is tested first, then the sign, and only then is the value read as
            // unsigned, so a negative number is not converted. A number written as 1.0 is a float
            // to the JSON library and is refused too.
            if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0) ||
                v.get<uint64_t>() > r.max) {
                throw std::runtime_error("\"firmware\".\"" + it.key() + "\": " + v.dump() +
                                         " is out of range (0 to " + std::to_string(r.max) + ")");
            }
        }
        bool boolean = std::find_if(std::begin(kBooleans), std::end(kBooleans), [&](const char* k) {
                           return it.key() == k;
                       }) != std::end(kBooleans);
        if (boolean && !it.value().is_boolean())
            throw std::runtime_error("\"firmware\".\"" + it.key() + "\": expected true or false");
        if (it.key() == "driver_version" && !it.value().is_string())
            throw std::runtime_error("\"firmware\".\"driver_version\": expected a hex string");
    }
}

// An override takes one of three forms: a hex string is the raw event, null means silence, and an
// object combines the fields listed in kFields.
ReplyOverride ParseOverride(const json& j, const std::string& what)
{
    ReplyOverride r;
    if (j.is_string()) {
        r.raw = EventField(j, what);
    } else if (j.is_object()) {
        if (j.contains("event"))
            r.raw = EventField(j["event"], what + ".event");
        if (j.contains("status"))
            r.status = UintField<uint8_t>(j, "status", 0);
        static const char* kFields[] = {"event",    "status", "silent", "before",
                                        "delay_us", "times",  "comment"};
        for (auto it = j.begin(); it != j.end(); ++it) {
            bool known = false;
            for (const char* k : kFields)
                known |= it.key() == k;
            if (!known)
                throw std::runtime_error(what + ": unknown field \"" + it.key() + "\"" +
                                         NearestHint(it.key(), kFields));
        }
        if (j.contains("silent")) {
            if (!j["silent"].is_boolean())
                throw std::runtime_error(what + ".silent: expected true or false");
            r.silent = j["silent"].get<bool>();
        }
        if (j.contains("before")) {
            if (!j["before"].is_array())
                throw std::runtime_error(what + ".before: expected a list of hex events");
            for (const json& e : j["before"])
                r.before.push_back(EventField(e, what + ".before"));
        }
        r.delayUs = UintField<uint32_t>(j, "delay_us", 0);
        // Read only when present, so that without it the default of ReplyOverride stays; delay_us
        // above falls back to 0 instead.
        if (j.contains("times"))
            r.times = UintField<uint16_t>(j, "times", 0);
    } else if (j.is_null()) {
        r.silent = true;
    } else {
        throw std::runtime_error(what + ": expected hex text, an object or null");
    }
    // An override has to give an event, a status or silence. A delay or a list of earlier events
    // alone is refused, and so is "silent": false by itself, while status 0 counts because only a
    // negative status means unset.
    if (r.raw.empty() && r.status < 0 && !r.silent)
        throw std::runtime_error(what + ": says nothing");
    return r;
}

} // namespace

static ControllerConfig ParseControllerJson(const std::string& text);

std::string CheckFirmwareJson(const std::string& text)
{
    // With exceptions turned off, malformed text gives a discarded value. That is not an object,
    // so it gets the same message as a list or a number would.
    json j = json::parse(text, nullptr, false);
    if (!j.is_object())
        return "\"firmware\": expected an object";
    try {
        CheckFirmwareObject(j);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

ControllerConfig ControllerConfig::FromJson(const std::string& text)
{
    // A value of the wrong JSON type deep inside is an input error like any other.
    try {
        return ParseControllerJson(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("controller JSON: ") + e.what());
    }
}

static ControllerConfig ParseControllerJson(const std::string& text)
{
    json j;
    try {
        j = json::parse(text);
    } catch (const json::parse_error& e) {
        throw std::runtime_error(std::string("controller JSON: ") + e.what());
    }
    if (!j.is_object())
        throw std::runtime_error("controller JSON: expected an object");
    ControllerConfig c = ControllerConfig::Default();
    static const char* kKnown[] = {"mode",
                                   "version_reply",
                                   "replies",
                                   "bd_addr",
                                   "acl",
                                   "acl_mtu",
                                   "acl_packets",
                                   "sco_mtu",
                                   "sco_packets",
                                   "le_acl_mtu",
                                   "le_acl_packets",
                                   "hci_version",
                                   "hci_revision",
                                   "manufacturer",
                                   "lmp_subversion",
                                   "command_delay_us",
                                   "comment",
                                   "firmware",
                                   "faults",
                                   "speed",
                                   "vendor_command_delay_us",
                                   "download_fragment_delay_us",
                                   "boot_time_ms",
                                   "variant",
                                   "config",
                                   "expect"};
    // Names are checked before the values are read, so a misspelt field is reported with a hint
    // instead of silently leaving its default in place.
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = false;
        for (const char* k : kKnown)
            known |= it.key() == k;
        if (!known)
            throw std::runtime_error("unknown field \"" + it.key() + "\"" +
                                     NearestHint(it.key(), kKnown));
    }
    // Without "mode" a controller is what the default run powers up: its bootloader.
    c.mode = ControllerMode::Bootloader;
    if (j.contains("expect")) {
        c.expectJson = j["expect"].dump();
        (void)ParseExpectation(j["expect"], "\"expect\"");
    }
    if (j.contains("mode")) {
        // A value of another JSON type ends in the same error as an unknown word, which names the
        // accepted ones. The acl and speed fields are read in the same way.
        std::string m = j["mode"].is_string() ? j["mode"].get<std::string>() : "";
        if (m == "bootloader") {
            c.mode = ControllerMode::Bootloader;
        } else if (m == "operational") {
            c.mode = ControllerMode::Operational;
        } else {
            throw std::runtime_error("\"mode\": expected \"bootloader\" or \"operational\"");
        }
    }
    if (j.contains("bd_addr")) {
        Bytes a = HexField(j["bd_addr"], "\"bd_addr\"");
        // The loop below reads a[5] down to a[0], so exactly six bytes are needed. The text 01 02
        // 03 04 05 06 puts 06 in bdAddr[0] and 01 in bdAddr[5].
        if (a.size() != 6)
            throw std::runtime_error("\"bd_addr\": expected 6 bytes");
        // Written most significant byte first, as people write addresses.
        for (int i = 0; i < 6; ++i)
            c.bdAddr[i] = a[5 - i];
        // Default built this reply with the default address, so it is built again with the new
        // one.
        c.versionReplyBootloader = DefaultTlvVersionReply(ControllerMode::Bootloader, c.bdAddr);
    }
    if (j.contains("variant")) {
        if (!j["variant"].is_string())
            throw std::runtime_error("\"variant\": expected a variant name");
        c.variant = j["variant"].get<std::string>();
        const fwgen::Variant* v = fwgen::FindVariant(c.variant);
        if (v == nullptr)
            throw std::runtime_error("\"variant\": unknown variant \"" + c.variant + "\"" +
                                     NearestVariantHint(c.variant) +
                                     " (avqsim --list-variants prints them)");
        // These replace both earlier replies, including the one just rebuilt for bd_addr, which is
        // why the address is copied in once more below. That copy is limited to variants marked
        // tlv, with the same offset and minimum size as in DefaultTlvVersionReply.
        c.versionReplyBootloader = fwgen::BuildVersionReply(*v, fwgen::Mode::Bootloader);
        c.versionReplyOperational = fwgen::BuildVersionReply(*v, fwgen::Mode::Operational);
        if (v->tlv && c.versionReplyBootloader.size() >= 93)
            std::copy(c.bdAddr.begin(), c.bdAddr.end(), c.versionReplyBootloader.begin() + 87);
    }
    if (j.contains("version_reply")) {
        const json& v = j["version_reply"];
        if (!v.is_object())
            throw std::runtime_error("\"version_reply\": expected an object");
        for (auto it = v.begin(); it != v.end(); ++it) {
            Bytes b = HexField(it.value(), "\"version_reply\"." + it.key());
            // Six bytes are the event code, the length, the packet count, the two opcode bytes and
            // the status. The bytes are taken as given, without copying bd_addr into them, and a
            // mode that is not listed keeps its earlier reply.
            if (b.size() < 6 || b[0] != hci::kEvtCommandComplete || size_t(b[1]) + 2 != b.size()) {
                throw std::runtime_error(
                    "\"version_reply\"." + it.key() +
                    ": expected a whole Command Complete event (code 0e, plen matching)");
            }
            if (it.key() == "bootloader") {
                c.versionReplyBootloader = b;
            } else if (it.key() == "operational") {
                c.versionReplyOperational = b;
            } else {
                throw std::runtime_error("\"version_reply\": unknown mode \"" + it.key() + "\"");
            }
        }
    }
    if (j.contains("replies")) {
        const json& r = j["replies"];
        if (!r.is_object())
            throw std::runtime_error("\"replies\": expected an object");
        for (auto it = r.begin(); it != r.end(); ++it) {
            // Two spellings of one opcode share an entry, and the one visited later replaces the
            // other.
            c.replies[ParseOpcode(it.key())] = ParseOverride(it.value(), "\"replies\"." + it.key());
        }
    }
    if (j.contains("acl")) {
        std::string a = j["acl"].is_string() ? j["acl"].get<std::string>() : "";
        if (a == "loopback") {
            c.acl = AclMode::Loopback;
        } else if (a == "sink") {
            c.acl = AclMode::Sink;
        } else {
            throw std::runtime_error("\"acl\": expected \"loopback\" or \"sink\"");
        }
    }
    // The current value serves as the fallback and also fixes T, so the type of the member decides
    // which numbers are accepted.
    c.aclMtu = UintField(j, "acl_mtu", c.aclMtu);
    c.aclPackets = UintField(j, "acl_packets", c.aclPackets);
    c.scoMtu = UintField(j, "sco_mtu", c.scoMtu);
    c.scoPackets = UintField(j, "sco_packets", c.scoPackets);
    c.leAclMtu = UintField(j, "le_acl_mtu", c.leAclMtu);
    c.leAclPackets = UintField(j, "le_acl_packets", c.leAclPackets);
    c.hciVersion = UintField(j, "hci_version", c.hciVersion);
    c.hciRevision = UintField(j, "hci_revision", c.hciRevision);
    c.manufacturer = UintField(j, "manufacturer", c.manufacturer);
    c.lmpSubversion = UintField(j, "lmp_subversion", c.lmpSubversion);
    c.commandDelayUs = UintField(j, "command_delay_us", c.commandDelayUs);
    c.vendorCommandDelayUs = UintField(j, "vendor_command_delay_us", c.vendorCommandDelayUs);
    c.fragmentDelayUs = UintField(j, "download_fragment_delay_us", c.fragmentDelayUs);
    c.bootTimeMs = UintField(j, "boot_time_ms", c.bootTimeMs);
    if (j.contains("speed")) {
        std::string v = j["speed"].is_string() ? j["speed"].get<std::string>() : "";
        if (v == "full") {
            c.speed = UsbSpeed::Full;
        } else if (v == "high") {
            c.speed = UsbSpeed::High;
        } else {
            throw std::runtime_error("\"speed\": expected \"full\" or \"high\"");
        }
    }
    if (j.contains("faults")) {
        if (!j["faults"].is_array())
            throw std::runtime_error("\"faults\": expected a list of faults");
        for (size_t i = 0; i < j["faults"].size(); ++i)
            c.faults.push_back(
                ParseTransferFault(j["faults"][i], "\"faults\"[" + std::to_string(i) + "]"));
    }
    if (j.contains("firmware")) {
        if (!j["firmware"].is_object())
            throw std::runtime_error("\"firmware\": expected an object");
        // CheckFirmwareJson runs this same check on separate text, so both ways in accept the same
        // names and ranges.
        CheckFirmwareObject(j["firmware"]);
        c.firmwareJson = j["firmware"].dump();
    }
    if (j.contains("config")) {
        if (!j["config"].is_object())
            throw std::runtime_error("\"config\": expected an object");
        c.configJson = j["config"].dump();
        (void)DdcModelSettings::FromJson(c.configJson); // checked now, read at install
    }
    return c;
}

ControllerConfig ControllerConfig::FromFile(const std::string& path)
{
    // Stays outside the try block, so the path is added only to errors from FromJson.
    std::string text = ReadInputFile(path, kMaxJsonInputBytes, "controller file");
    try {
        return FromJson(text);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

} // namespace sim
