/*
 * Reads a JSON scenario into a Script of timed steps and checks it fully before anything runs, so
 * a mistake is reported with the path of the bad field. ScriptParser checks the optional machine
 * settings, then turns each step into a ScriptStep whose action decides which fields are read and
 * allowed. Registry steps and controller replies are handed to the parsers that read those formats
 * elsewhere, so both places accept the same input. LoadScript supplies the script's folder for
 * relative file names, and UseScriptMachine copies the machine settings into the world options
 * unless the caller already has its own. FindJsonPath looks up a dotted path inside a JSON
 * document.
 */
#include "sim/Script.h"

#include "sim/World.h"
#include <algorithm>

#include "sim/AppClient.h"
#include "sim/Bootloader.h"
#include "sim/ControllerModel.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim {

using nlohmann::json;

namespace {

// Ties a step's "do" text to its action. A new action needs a row here and a case in
// ScriptParser::Step, which reads its fields.
struct ActionName {
    const char* name;
    ScriptAction action;
};
constexpr ActionName kActions[] = {
    {"sleep", ScriptAction::Sleep},
    {"wake", ScriptAction::Wake},
    {"idle", ScriptAction::Idle},
    {"pnp_stop_start", ScriptAction::PnpStopStart},
    {"surprise_remove", ScriptAction::SurpriseRemove},
    {"replug", ScriptAction::Replug},
    {"unload", ScriptAction::Unload},
    {"host_command", ScriptAction::HostCommand},
    {"acl", ScriptAction::Acl},
    {"host_reset", ScriptAction::HostReset},
    {"controller", ScriptAction::Controller},
    {"controller_event", ScriptAction::ControllerEvent},
    {"detach", ScriptAction::Detach},
    {"reg_set", ScriptAction::RegSet},
    {"reg_delete", ScriptAction::RegDelete},
    {"expect", ScriptAction::Expect},
    {"ddc", ScriptAction::Ddc},
    {"peer", ScriptAction::Peer},
    {"vanish", ScriptAction::Vanish},
    {"etw_enable", ScriptAction::EtwEnable},
    {"etw_disable", ScriptAction::EtwDisable},
    {"radio", ScriptAction::Radio},
    {"controller_power", ScriptAction::ControllerPower},
    {"controller_telemetry", ScriptAction::ControllerTelemetry},
    {"firmware", ScriptAction::Firmware},
    {"image_reload", ScriptAction::ImageReload},
    {"dbg_open", ScriptAction::DbgOpen},
    {"dbg_write", ScriptAction::DbgWrite},
    {"dbg_read", ScriptAction::DbgRead},
    {"dbg_ioctl", ScriptAction::DbgIoctl},
    {"dbg_close", ScriptAction::DbgClose},
    {"add_device", ScriptAction::AddDevice},
    {"remove_device", ScriptAction::RemoveDevice},
    {"sensor", ScriptAction::Sensor},
    {"app_open", ScriptAction::AppOpen},
    {"app_ioctl", ScriptAction::AppIoctl},
    {"app_close", ScriptAction::AppClose},
    {"hub_arrival", ScriptAction::HubArrival},
    {"tile_open", ScriptAction::TileOpen},
    {"tile_ioctl", ScriptAction::TileIoctl},
    {"tile_close", ScriptAction::TileClose},
    {"sco", ScriptAction::Sco},
};

// A tool's read or write of one packet, and an I/O-control buffer, are bounded like the
// channel's largest packet (a 2048-byte ACL write and then some, to test refusals).
constexpr size_t kMaxDebugBytes = 4096;
// Device and instance numbers run from 0 to 29, since the field checks pass kMaxDevices - 1 as the
// largest value.
constexpr int kMaxDevices = 30;

// POWER_ACTION numbers as the kit defines them.
struct PowerActionEntry {
    const char* name;
    int value;
};
// The kit's number 1 has no row, so a script cannot name it and PowerActionName(1) returns "?".
constexpr PowerActionEntry kPowerActions[] = {
    {"None", 0},          {"Sleep", 2},       {"Hibernate", 3}, {"Shutdown", 4},
    {"ShutdownReset", 5}, {"ShutdownOff", 6}, {"WarmEject", 7},
};

// The longest HCI command (parameter length 255) and event (255 parameters after 2 bytes).
constexpr size_t kMaxCommand = 3 + 255;
constexpr size_t kMaxEvent = 2 + 255;
// The highest connection handle HCI allows; BurstFields applies it to both acl and sco steps.
constexpr uint16_t kMaxAclHandle = 0x0EFF;
// A day of virtual time is far beyond any scenario.
constexpr uint64_t kMaxAtMs = 24ull * 3600 * 1000;

// Parses one script. in_ carries the file name into the error messages, and baseDir_ anchors
// relative file names. The methods count on in_.Fail leaving by exception: after a failed check
// they go on as if the value were good, so a Fail that returned would let bad values into the
// steps.
class ScriptParser {
  public:
    ScriptParser(const std::string& file, std::string baseDir)
        : in_(file), baseDir_(std::move(baseDir))
    {
    }

    Script Parse(const std::string& text)
    {
        json root = in_.Parse(text);
        in_.Object(root, "");
        in_.OnlyFields(root, "", {"steps", "comment", "platform", "registry", "controller"});
        const json& steps = in_.Array(in_.Need(root, "", "steps"), "steps");
        Script s;
        s.file = in_.File();
        if (root.contains("platform")) {
            s.hasPlatform = true;
            s.platform = PlatformOf(root["platform"], "platform");
        }
        if (root.contains("registry"))
            s.registryFile = RegistryOf(root["registry"], "registry");
        if (root.contains("controller"))
            s.controllerJson = ControllerText(root["controller"], "controller");
        // Times may repeat but not go back: steps at 0, 100 and 100 pass, while 100 followed by 90
        // fails. Steps stay in file order and are not sorted, so the order of two steps at the
        // same time is the order in which they were written.
        uint32_t last = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            ScriptStep step = Step(steps[i], JsonInput::Index("steps", i));
            if (step.atMs < last)
                in_.Fail(step.path + ".at_ms", "time goes backwards (" + std::to_string(step.atMs) +
                                                   " after " + std::to_string(last) + ")");
            last = step.atMs;
            s.steps.push_back(std::move(step));
        }
        return s;
    }

  private:
    // An absolute name is used as it is, and with an empty base folder a relative one stays
    // relative to the working directory.
    std::string Relative(const std::string& name) const
    {
        std::filesystem::path p(name);
        if (p.is_relative() && !baseDir_.empty())
            p = std::filesystem::path(baseDir_) / p;
        return p.string();
    }

    // A platform file's name, or the platform object itself.
    PlatformConfig PlatformOf(const json& v, const std::string& path)
    {
        try {
            if (v.is_string())
                return LoadPlatform(Relative(v.get<std::string>()));
            if (!v.is_object())
                in_.Fail(path, "expected a platform file name or a platform object");
            // The parser takes text, so the object is written out again. The name passed with it
            // holds the script file and the field, so its errors already say where they belong.
            return ParsePlatform(v.dump(), in_.File() + ": " + path);
        } catch (const InputError& e) {
            // An error in a named platform file is reported against the script field that named
            // it, with the file's own message as the text. For an inline object the error already
            // carries the script's place and goes on unchanged.
            if (v.is_string())
                in_.Fail(path, e.what());
            throw;
        }
    }

    std::string RegistryOf(const json& v, const std::string& path)
    {
        // Parses the file just to find mistakes early and drops the operations. The script keeps
        // the resolved name, so whoever uses it reads the file again.
        std::string file = Relative(in_.String(v, path));
        try {
            (void)ParseRegFile(file);
        } catch (const std::exception& e) {
            in_.Fail(path, e.what());
        }
        return file;
    }

    // Reads the fields common to all steps, time and action, then lets the action choose the rest.
    // Each case names the fields it allows, either here or in a helper, so a misspelt or misplaced
    // field is an error and not silently ignored. Fields the step leaves out keep the defaults of
    // ScriptStep.
    ScriptStep Step(const json& j, const std::string& path)
    {
        in_.Object(j, path);
        ScriptStep s;
        s.path = path;
        // The cast loses nothing: kMaxAtMs is 86,400,000, well inside 32 bits.
        s.atMs = uint32_t(in_.Uint(in_.Need(j, path, "at_ms"), path + ".at_ms", kMaxAtMs));
        s.name = in_.String(in_.Need(j, path, "do"), path + ".do");
        bool found = false;
        for (const ActionName& a : kActions) {
            if (s.name == a.name) {
                s.action = a.action;
                found = true;
            }
        }
        if (!found)
            in_.Fail(path + ".do", "unknown action \"" + s.name + "\"");
        auto field = [&](const char* key) { return path + "." + key; };
        switch (s.action) {
        case ScriptAction::Sleep:
            in_.OnlyFields(j, path,
                           {"at_ms", "do", "comment", "state", "action", "device_state",
                            "hibernation_path"});
            SleepFields(j, path, s);
            if (j.contains("hibernation_path"))
                s.hibernationPath = in_.Bool(j["hibernation_path"], field("hibernation_path"));
            break;
        case ScriptAction::Wake:
        case ScriptAction::Idle:
        case ScriptAction::PnpStopStart:
        case ScriptAction::SurpriseRemove:
        case ScriptAction::Unload:
        case ScriptAction::HostReset:
        case ScriptAction::Detach:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment"});
            break;
        case ScriptAction::Replug:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "controller"});
            if (j.contains("controller"))
                s.controllerJson = ControllerText(j["controller"], field("controller"));
            break;
        case ScriptAction::HostCommand:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "hex"});
            s.bytes = in_.Hex(in_.Need(j, path, "hex"), field("hex"), kMaxCommand);
            // The size test comes first so that bytes[2] exists. The length byte must then count
            // exactly the parameters: 03 0C 00 is 0 + 3 = 3 bytes and passes, while 03 0C 01
            // claims a parameter that is not there and fails.
            if (s.bytes.size() < 3 || size_t(s.bytes[2]) + 3 != s.bytes.size())
                in_.Fail(field("hex"), "expected a whole HCI command (opcode, length, "
                                       "parameters) whose length byte matches");
            break;
        case ScriptAction::Acl:
            BurstFields(j, path, s, 0xFFFF, 1021);
            break;
        case ScriptAction::Sco:
            BurstFields(j, path, s, 1000, 255);
            break;
        case ScriptAction::Controller:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "replies"});
            s.replies = Replies(in_.Need(j, path, "replies"), field("replies"));
            break;
        case ScriptAction::ControllerEvent:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "hex"});
            s.bytes = in_.Hex(in_.Need(j, path, "hex"), field("hex"), kMaxEvent);
            // Events have a one-byte code, so the length is the second byte and the header 2
            // bytes: 0E 04 01 03 0C 00 is 4 + 2 = 6 bytes and passes.
            if (s.bytes.size() < 2 || size_t(s.bytes[1]) + 2 != s.bytes.size())
                in_.Fail(field("hex"),
                         "expected a whole HCI event (code, length, parameters) whose length "
                         "byte matches");
            break;
        case ScriptAction::RegSet:
        case ScriptAction::RegDelete:
            RegFields(j, path, s);
            break;
        case ScriptAction::Expect:
            ExpectFields(j, path, s);
            break;
        case ScriptAction::Ddc:
            DdcFields(j, path, s);
            break;
        case ScriptAction::Peer:
            PeerFields(j, path, s);
            break;
        case ScriptAction::Vanish:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "opcode"});
            if (j.contains("opcode"))
                s.opcode = int(in_.Uint32OrHex(j["opcode"], field("opcode")));
            if (s.opcode > 0xFFFF)
                in_.Fail(field("opcode"), "an HCI opcode is 16 bits");
            break;
        case ScriptAction::EtwEnable:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "level", "keyword"});
            s.level = uint8_t(in_.Uint(in_.Need(j, path, "level"), field("level"), 0xFF));
            s.keyword = KeywordOf(in_.Need(j, path, "keyword"), field("keyword"));
            break;
        case ScriptAction::EtwDisable:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment"});
            break;
        case ScriptAction::Radio:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "present", "delay_ms", "power"});
            // Stored as 1 or 0 rather than as a bool, because a negative value means the script
            // did not give the field.
            if (j.contains("present"))
                s.radioPresent = in_.Bool(j["present"], field("present")) ? 1 : 0;
            if (j.contains("delay_ms"))
                s.delayMs = int32_t(in_.Uint(j["delay_ms"], field("delay_ms"), 60000));
            if (j.contains("power")) {
                std::string power = in_.String(j["power"], field("power"));
                if (power != "off" && power != "on")
                    in_.Fail(field("power"), "\"off\" or \"on\"");
                s.radioPower = power == "on" ? 1 : 0;
            }
            // A negative value here means not given, for all three settings. The check relies on
            // ScriptStep starting them below zero, and it refuses a radio step that would change
            // nothing.
            if (s.radioPresent < 0 && s.delayMs < 0 && s.radioPower < 0)
                in_.Fail(path, "give \"present\", \"delay_ms\" or \"power\"");
            break;
        case ScriptAction::ControllerPower: {
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "powered_in"});
            const json& list = in_.Array(in_.Need(j, path, "powered_in"), field("powered_in"));
            for (size_t i = 0; i < list.size(); ++i) {
                std::string at = JsonInput::Index(field("powered_in"), i);
                // The type is tested before get<int>, which would throw the JSON library's own
                // error for text and so lose the field's path.
                if (!list[i].is_number_integer() || list[i].get<int>() < 3 ||
                    list[i].get<int>() > 5)
                    in_.Fail(at, "a system sleep state 3, 4 or 5");
                s.poweredIn.push_back(list[i].get<int>());
            }
            break;
        }
        case ScriptAction::ControllerTelemetry: {
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "kind", "count", "period_ms"});
            s.telemetryKind = in_.String(in_.Need(j, path, "kind"), field("kind"));
            const auto& kinds = TelemetryKinds();
            // The accepted kinds come from TelemetryKinds, and the message lists them all, so a
            // kind added there needs no change here.
            if (std::find(kinds.begin(), kinds.end(), s.telemetryKind) == kinds.end()) {
                std::string all;
                for (const std::string& k : kinds)
                    all += (all.empty() ? "" : ", ") + k;
                in_.Fail(field("kind"),
                         "unknown telemetry kind \"" + s.telemetryKind + "\" (" + all + ")");
            }
            if (j.contains("count"))
                s.count = uint16_t(in_.Uint(j["count"], field("count"), 1000));
            if (j.contains("period_ms"))
                s.periodMs = uint32_t(in_.Uint(j["period_ms"], field("period_ms"), 3600000));
            break;
        }
        case ScriptAction::Firmware: {
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "set"});
            const json& set = in_.Need(j, path, "set");
            in_.Object(set, field("set"));
            // Kept as text and checked at parse time. CheckFirmwareJson returns the reason for a
            // refusal, and an empty result means the object is accepted.
            s.firmwareJson = set.dump();
            std::string why = CheckFirmwareJson(s.firmwareJson);
            if (!why.empty())
                in_.Fail(field("set"), why);
            break;
        }
        case ScriptAction::HubArrival:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "link"});
            s.hubLink = in_.String(in_.Need(j, path, "link"), field("link"));
            if (s.hubLink.empty() || s.hubLink.size() > 512)
                in_.Fail(field("link"), "expected a symbolic link name of 1 to 512 characters");
            break;
        case ScriptAction::ImageReload:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "flavour"});
            s.flavour = uint8_t(in_.Uint(in_.Need(j, path, "flavour"), field("flavour"), 255));
            break;
        case ScriptAction::DbgOpen:
        case ScriptAction::DbgWrite:
        case ScriptAction::DbgRead:
        case ScriptAction::DbgIoctl:
        case ScriptAction::DbgClose:
            DebugFields(j, path, s);
            break;
        case ScriptAction::AddDevice:
        case ScriptAction::RemoveDevice:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "device"});
            s.device = int(in_.Uint(in_.Need(j, path, "device"), field("device"), kMaxDevices - 1));
            break;
        case ScriptAction::Sensor: {
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "state", "set_b"});
            uint32_t state = uint32_t(in_.Uint(in_.Need(j, path, "state"), field("state"), 0xFFFF));
            uint32_t setB = 0;
            if (j.contains("set_b"))
                setB = uint32_t(in_.Uint(j["set_b"], field("set_b"), 0xFFFF));
            // Packs two 16-bit values into one: state in the low half, set_b in the high half.
            // State 1 with set_b 2 gives 0x00020001. The 0xFFFF limits keep the halves from
            // running into each other, and without "set_b" the high half is 0.
            s.sensorValue = state | setB << 16;
            break;
        }
        case ScriptAction::AppOpen:
            // "service" is passed as an extra field because ClientFields would otherwise refuse it
            // as unknown; its value is read here, right after. AppServiceIndex gives a negative
            // index for a name it does not know.
            ClientFields(j, path, s, ClientStep::Open, {"service"});
            s.appService = AppServiceIndex(in_.String(in_.Need(j, path, "service"), field("service")));
            if (s.appService < 0)
                in_.Fail(field("service"), "expected \"btsc\", \"kolvar\", \"vamdo\", "
                                           "\"rendix\" or \"oem_tools\"");
            break;
        case ScriptAction::AppIoctl:
            ClientFields(j, path, s, ClientStep::Ioctl, {});
            break;
        case ScriptAction::AppClose:
        case ScriptAction::TileClose:
            ClientFields(j, path, s, ClientStep::Close, {});
            break;
        case ScriptAction::TileOpen:
            ClientFields(j, path, s, ClientStep::Open, {});
            break;
        case ScriptAction::TileIoctl:
            ClientFields(j, path, s, ClientStep::Ioctl, {});
            break;
        }
        return s;
    }

    // The fields of a scripted device-interface client's steps; `extra` names fields of the
    // step the caller reads itself.
    enum class ClientStep { Open, Ioctl, Close };
    // Shared by the app and tile steps, which store their handle in dbgHandle just as the debug
    // steps do. The list of allowed fields grows with the kind of step and the caller's extras, so
    // the check for unknown fields is made by the loop at the end and not by a fixed list. It
    // comes last, so a missing or bad value is reported before a stray field.
    void ClientFields(const json& j, const std::string& path, ScriptStep& s, ClientStep kind,
                      std::vector<std::string> extra)
    {
        auto field = [&](const char* key) { return path + "." + key; };
        s.dbgHandle = in_.String(in_.Need(j, path, "handle"), field("handle"));
        std::vector<std::string> allowed = {"at_ms", "do", "comment", "handle"};
        allowed.insert(allowed.end(), extra.begin(), extra.end());
        if (kind == ClientStep::Open) {
            for (const char* f : {"client", "capability", "instance", "name"})
                allowed.push_back(f);
            if (j.contains("client")) {
                s.clientKind = in_.String(j["client"], field("client"));
                kmhost::Client c;
                // Called just to test the kind. The resulting client is dropped and the step keeps
                // the text, so the client has to be built again when the step runs.
                if (!ClientOfKind(s.clientKind, "", &c))
                    in_.Fail(field("client"), "expected \"app\", \"app_without_capability\", "
                                              "\"desktop\" or \"desktop_admin\"");
            }
            if (j.contains("capability"))
                s.capability = in_.String(j["capability"], field("capability"));
            // "instance" goes into the same field that the add_device and remove_device steps use
            // for their device number, and has the same limit.
            if (j.contains("instance"))
                s.device = int(in_.Uint(j["instance"], field("instance"), kMaxDevices - 1));
            if (j.contains("name"))
                s.dbgName = in_.String(j["name"], field("name"));
        } else if (kind == ClientStep::Ioctl) {
            // The buffer and its output size are optional, but the code is required. Input and
            // output are each bounded by kMaxDebugBytes.
            for (const char* f : {"code", "hex", "output_size"})
                allowed.push_back(f);
            s.ioctlCode = in_.Uint32OrHex(in_.Need(j, path, "code"), field("code"));
            if (j.contains("hex"))
                s.bytes = in_.Hex(j["hex"], field("hex"), kMaxDebugBytes);
            if (j.contains("output_size"))
                s.outputSize =
                    uint32_t(in_.Uint(j["output_size"], field("output_size"), kMaxDebugBytes));
        }
        for (auto it = j.begin(); it != j.end(); ++it)
            if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
                in_.Fail(path + "." + it.key(), "unknown field");
    }

    // Reads the steps of a scripted debug tool. The handle is a name chosen by the script and is
    // required in each of these steps, as it links a later write, read, ioctl or close to its
    // open. Whether that handle was in fact opened is not checked while parsing.
    void DebugFields(const json& j, const std::string& path, ScriptStep& s)
    {
        auto field = [&](const char* key) { return path + "." + key; };
        s.dbgHandle = in_.String(in_.Need(j, path, "handle"), field("handle"));
        switch (s.action) {
        case ScriptAction::DbgOpen:
            in_.OnlyFields(
                j, path,
                {"at_ms", "do", "comment", "handle", "channel", "name", "device", "privileged"});
            // The channel must be given and match one of these spellings exactly, upper case
            // included. It is kept as text.
            s.dbgChannel = in_.String(in_.Need(j, path, "channel"), field("channel"));
            if (s.dbgChannel != "CMD" && s.dbgChannel != "ACL" && s.dbgChannel != "SCO" &&
                s.dbgChannel != "ISOC" && !s.dbgChannel.empty())
                in_.Fail(field("channel"),
                         "expected \"CMD\", \"ACL\", \"SCO\", \"ISOC\" or \"\" (no reference "
                         "string)");
            if (j.contains("name"))
                s.dbgName = in_.String(j["name"], field("name"));
            if (j.contains("device"))
                s.device = int(in_.Uint(j["device"], field("device"), kMaxDevices - 1));
            if (j.contains("privileged"))
                s.privileged = in_.Bool(j["privileged"], field("privileged"));
            break;
        case ScriptAction::DbgWrite:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "handle", "hex"});
            s.bytes = in_.Hex(in_.Need(j, path, "hex"), field("hex"), kMaxDebugBytes);
            break;
        case ScriptAction::DbgRead:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "handle", "count", "size"});
            if (j.contains("count"))
                s.count = uint16_t(in_.Uint(j["count"], field("count"), 100));
            // A read without "size" asks for 260 bytes. A given size is at most kMaxDebugBytes,
            // 4096, which fits the 16-bit field.
            s.size = j.contains("size")
                         ? uint16_t(in_.Uint(j["size"], field("size"), kMaxDebugBytes))
                         : 260;
            break;
        case ScriptAction::DbgIoctl:
            in_.OnlyFields(j, path,
                           {"at_ms", "do", "comment", "handle", "code", "hex", "output_size"});
            s.ioctlCode = in_.Uint32OrHex(in_.Need(j, path, "code"), field("code"));
            if (j.contains("hex"))
                s.bytes = in_.Hex(j["hex"], field("hex"), kMaxDebugBytes);
            if (j.contains("output_size"))
                s.outputSize =
                    uint32_t(in_.Uint(j["output_size"], field("output_size"), kMaxDebugBytes));
            break;
        // Within Step's calls just dbg_close gets here, and the handle is all it needs.
        default:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "handle"});
            break;
        }
    }

    // acl, sco: "count" packets of "size" bytes on "handle".
    void BurstFields(const json& j, const std::string& path, ScriptStep& s, uint64_t maxCount,
                     uint64_t maxSize)
    {
        // The caller passes the limits, as acl and sco differ in them. Both callers stay at or
        // below 0xFFFF, which keeps the uint16_t casts from cutting a value; a larger limit would
        // need wider fields. "size" is required, while "count" and "handle" fall back to the
        // step's defaults.
        in_.OnlyFields(j, path, {"at_ms", "do", "comment", "count", "size", "handle"});
        if (j.contains("count"))
            s.count = uint16_t(in_.Uint(j["count"], path + ".count", maxCount));
        s.size = uint16_t(in_.Uint(in_.Need(j, path, "size"), path + ".size", maxSize));
        if (j.contains("handle"))
            s.handle = uint16_t(in_.Uint(j["handle"], path + ".handle", kMaxAclHandle));
    }

    // The state alone is enough for a usual transition, as it also picks the power action: S3
    // gives Sleep (2), S4 Hibernate (3) and S5 Shutdown (4). An "action" field is read afterwards
    // and overrides that choice, so S5 with "ShutdownReset" ends as state 5 with action 5. The
    // pair is not checked for sense, which lets a script combine any listed action with any of the
    // three states.
    void SleepFields(const json& j, const std::string& path, ScriptStep& s)
    {
        std::string state = in_.String(in_.Need(j, path, "state"), path + ".state");
        if (state == "S3") {
            s.systemState = 3;
            s.powerAction = 2;
        } else if (state == "S4") {
            s.systemState = 4;
            s.powerAction = 3;
        } else if (state == "S5") {
            s.systemState = 5;
            s.powerAction = 4;
        } else {
            in_.Fail(path + ".state", "expected \"S3\", \"S4\" or \"S5\", not \"" + state + "\"");
        }
        if (j.contains("action")) {
            std::string a = in_.String(j["action"], path + ".action");
            bool found = false;
            for (const PowerActionEntry& e : kPowerActions) {
                // Accepts the short name and the kit's full one, so "Shutdown" and
                // "PowerActionShutdown" both give 4.
                if (a == e.name || a == std::string("PowerAction") + e.name) {
                    s.powerAction = e.value;
                    found = true;
                }
            }
            if (!found)
                in_.Fail(path + ".action",
                         "unknown power action \"" + a +
                             "\" (None, Sleep, Hibernate, Shutdown, ShutdownReset, "
                             "ShutdownOff, WarmEject)");
        }
        if (j.contains("device_state")) {
            std::string d = in_.String(j["device_state"], path + ".device_state");
            // These are the kit's DEVICE_POWER_STATE numbers, one above the digit in the name
            // because D0 is 1 there. systemState differs: it holds the digit itself, so S3 is
            // stored as 3 but D3 as 4. D0 is refused, being the working state.
            if (d == "D1") {
                s.deviceState = 2;
            } else if (d == "D2") {
                s.deviceState = 3;
            } else if (d == "D3") {
                s.deviceState = 4;
            } else {
                in_.Fail(path + ".device_state", "expected \"D1\", \"D2\" or \"D3\"");
            }
        }
    }

    // Checks the overrides one at a time, each wrapped in a small controller configuration of its
    // own, so that an error can name the entry it came from. The whole object is then parsed once
    // more for the result. Opcode keys and reply values thus follow the same rules as in a
    // controller file.
    std::map<uint16_t, ReplyOverride> Replies(const json& v, const std::string& path)
    {
        in_.Object(v, path);
        // The controller JSON's own reader checks each entry; its message follows the path.
        for (auto it = v.begin(); it != v.end(); ++it) {
            try {
                ControllerConfig c = ControllerConfig::FromJson(
                    json{{"replies", json{{it.key(), it.value()}}}}.dump());
                (void)c;
            } catch (const std::exception& e) {
                // A message that begins with "replies" in quotes repeats a place that the path
                // already gives, so the text up to its first ": " is cut. Other messages are kept
                // whole.
                std::string what = e.what();
                if (size_t at = what.find(": ");
                    at != std::string::npos && what.rfind("\"replies\"", 0) == 0)
                    what = what.substr(at + 2);
                in_.Fail(JsonInput::Member(path, it.key()), what);
            }
        }
        return ControllerConfig::FromJson(json{{"replies", v}}.dump()).replies;
    }

    // Accepts a file name or an inline object and returns JSON text in both cases, so later code
    // need not care which one it was. The configuration parsed here is thrown away; it serves to
    // report mistakes against this field before the scenario starts. Relative names are resolved
    // as in Relative.
    std::string ControllerText(const json& v, const std::string& path)
    {
        std::string text;
        if (v.is_string()) {
            std::filesystem::path p(v.get<std::string>());
            if (p.is_relative() && !baseDir_.empty())
                p = std::filesystem::path(baseDir_) / p;
            std::ifstream f(p, std::ios::binary);
            if (!f)
                in_.Fail(path, "cannot open controller file " + p.string());
            std::stringstream s;
            s << f.rdbuf();
            text = s.str();
        } else {
            in_.Object(v, path);
            text = v.dump();
        }
        try {
            (void)ControllerConfig::FromJson(text);
        } catch (const std::exception& e) {
            in_.Fail(path, e.what());
        }
        return text;
    }

    // Key path, value name, type and data as a .reg file writes them.
    void RegFields(const json& j, const std::string& path, ScriptStep& s)
    {
        // Builds a small .reg text from the fields and runs it through ParseRegText, so types,
        // data and hives follow the rules of registry files. Key HKLM\SOFTWARE\X, name Y, type
        // dword and data 1f become "[HKLM\SOFTWARE\X]" and "Y"=dword:1f, which parse into two
        // operations: create the key, then set Y to 31. Deleting a value also yields two, and
        // deleting a key yields one.
        bool set = s.action == ScriptAction::RegSet;
        if (set) {
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "key", "name", "type", "data"});
        } else {
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "key", "name"});
        }
        std::string key = in_.String(in_.Need(j, path, "key"), path + ".key");
        // The key is pasted between brackets, so a bracket or a line break in it could change the
        // structure of the built text. The hive test places the error at the key, and since it
        // refuses a path starting with '-', a reg_set cannot turn into a key deletion.
        if (key.empty() || key.find_first_of("[]\r\n") != std::string::npos ||
            RegKernelPath(key).empty())
            in_.Fail(path + ".key", "expected a key path such as "
                                    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\...");
        std::string name;
        bool hasName = j.contains("name");
        if (hasName) {
            name = in_.String(j["name"], path + ".name");
            // A quote is refused in names, though not in string data, where Escaped takes care of
            // it. A line break would start a new line in the built text.
            if (name.find_first_of("\"\r\n") != std::string::npos)
                in_.Fail(path + ".name", "a value name holds no quote or line break");
        }
        std::string line;
        // An empty name stands for the key's default value, written as '@'. That differs from
        // leaving "name" out, which makes reg_delete remove the whole key and is an error for
        // reg_set.
        std::string quotedName = name.empty() ? "@" : "\"" + Escaped(name) + "\"";
        if (!set) {
            // Without a value name the key itself goes.
            line = hasName ? quotedName + "=-" : "";
        } else {
            if (!hasName)
                in_.Fail(path + ".name", "missing");
            std::string type = in_.String(in_.Need(j, path, "type"), path + ".type");
            const json& data = in_.Need(j, path, "data");
            std::string d = in_.String(data, path + ".data");
            if (d.find_first_of("\r\n") != std::string::npos)
                in_.Fail(path + ".data", "no line breaks");
            // String data is quoted and escaped, while dword and hex data go in as written, so
            // their digits and lengths are checked by ParseRegText. For type "hex(7)" the line
            // reads "Y"=hex(7): followed by the byte list.
            if (type == "string") {
                line = quotedName + "=\"" + Escaped(d) + "\"";
            } else if (type == "dword" || type == "hex" ||
                       (type.rfind("hex(", 0) == 0 && type.back() == ')')) {
                line = quotedName + "=" + type + ":" + d;
            } else {
                in_.Fail(path + ".type", "expected \"string\", \"dword\", \"hex\" or "
                                         "\"hex(N)\", not \"" +
                                             type + "\"");
            }
        }
        // The '-' after the bracket turns the key line into a deletion. The value line is then
        // empty, and the parser skips it.
        std::string text = "Windows Registry Editor Version 5.00\n\n[" +
                           std::string(!set && !hasName ? "-" : "") + key + "]\n" + line + "\n";
        try {
            s.reg = ParseRegText(text);
        } catch (const RegParseError& e) {
            // The parser's "line N: " counts lines of the text built above, which the script's
            // author has not seen, so it is cut and the field's path takes its place.
            std::string what = e.what();
            if (size_t at = what.find(": "); at != std::string::npos)
                what = what.substr(at + 2);
            in_.Fail(path + (set ? ".data" : ".key"), what);
        }
    }

    // The reverse of the unescaping that ParseValueLine does on quoted text: a backslash goes
    // before each quote and backslash, so C:\x is written as C:\\x and read back as C:\x.
    static std::string Escaped(const std::string& t)
    {
        std::string out;
        for (char c : t) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out;
    }

    // Fills one of three kinds of check: a value at a path, a command that was seen, or one that
    // was not. Giving two kinds in one step is refused, as the step has room for a single expect
    // kind.
    void ExpectFields(const json& j, const std::string& path, ScriptStep& s)
    {
        in_.OnlyFields(j, path, {"at_ms", "do", "comment", "path", "equals", "seen", "not_seen"});
        int kinds = int(j.contains("path")) + int(j.contains("seen")) + int(j.contains("not_seen"));
        if (kinds != 1)
            in_.Fail(path, "an expect has exactly one of \"path\" (with \"equals\"), \"seen\" "
                           "or \"not_seen\"");
        if (j.contains("path")) {
            s.expect = ExpectKind::Equals;
            s.expectPath = in_.String(j["path"], path + ".path");
            if (s.expectPath.empty())
                in_.Fail(path + ".path", "empty");
            // Kept as JSON of whatever type the script gives, so numbers, text, null and whole
            // objects can be expected.
            s.equals = in_.Need(j, path, "equals");
        } else {
            if (j.contains("equals"))
                in_.Fail(path + ".equals", "only with \"path\"");
            const char* key = j.contains("seen") ? "seen" : "not_seen";
            s.expect = j.contains("seen") ? ExpectKind::Seen : ExpectKind::NotSeen;
            // A list is taken for "seen" alone. With "not_seen" the value goes on to the plain hex
            // reader below.
            if (s.expect == ExpectKind::Seen && j[key].is_array()) {
                // A list: the commands in that order.
                if (j[key].empty())
                    in_.Fail(path + "." + key, "an empty list");
                for (size_t i = 0; i < j[key].size(); ++i) {
                    const std::string at = path + "." + key + "[" + std::to_string(i) + "]";
                    s.seenInOrder.push_back(in_.Hex(j[key][i], at, kMaxCommand));
                    // Two bytes are enough, unlike in host_command, where a whole command is
                    // required: an expectation may give just the opcode or the first part of a
                    // command.
                    if (s.seenInOrder.back().size() < 2)
                        in_.Fail(at, "give at least the two opcode bytes");
                }
                // The first command is stored in bytes too, so that field is filled for the list
                // form as it is for a single command.
                s.bytes = s.seenInOrder.front();
                return;
            }
            s.bytes = in_.Hex(j[key], path + "." + key, kMaxCommand);
            if (s.bytes.size() < 2)
                in_.Fail(path + "." + key, "give at least the two opcode bytes");
        }
    }

    // {"do": "ddc", "id": "0x02A5" or a number, "equals": "hex" or null}
    void DdcFields(const json& j, const std::string& path, ScriptStep& s)
    {
        in_.OnlyFields(j, path, {"at_ms", "do", "comment", "id", "equals"});
        s.ddcId = uint16_t(in_.Uint32OrHex(in_.Need(j, path, "id"), path + ".id"));
        // The value is read again at full width because the cast above has already dropped the
        // high bits: 0x102A5 would be stored as 0x02A5 and look valid.
        if (in_.Uint32OrHex(j["id"], path + ".id") > 0xFFFF)
            in_.Fail(path + ".id", "a DDC item id is 16 bits");
        const json& e = in_.Need(j, path, "equals");
        // A null is an expectation of its own and is kept as JSON null, distinct from hex text.
        // "equals" is required, so leaving it out is an error and does not mean null.
        if (e.is_null()) {
            s.equals = nullptr;
        } else {
            // Kept as the summary writes data: lower-case hex, one space between bytes.
            s.equals = ToHex(in_.Hex(e, path + ".equals", 255));
        }
    }

    // A 64-bit match-any keyword: a number, or "0x..." text for the whole 64 bits.
    uint64_t KeywordOf(const nlohmann::json& v, const std::string& path)
    {
        if (v.is_string()) {
            std::string t = v.get<std::string>();
            // Eighteen characters are the "0x" and 16 digits, the full 64 bits. With the length,
            // prefix and digits checked first, std::stoull can neither overflow nor throw, so a
            // bad keyword is reported with its path.
            if (t.size() < 3 || t.size() > 18 || (t.rfind("0x", 0) != 0 && t.rfind("0X", 0) != 0) ||
                t.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
                in_.Fail(path, "expected a number or \"0x\" and up to 16 hex digits");
            return std::stoull(t.substr(2), nullptr, 16);
        }
        return in_.Uint(v, path, UINT64_MAX);
    }

    // The command decides which fields may appear. "exchange" must have entries and "arrive" may
    // have them; "refuse" and "reject" must have a code; "delay_ms" goes with "refuse" alone.
    // "leave", "pause" and "restart" take none of these. A field given with the wrong command is
    // an error, since it would otherwise have no effect.
    void PeerFields(const json& j, const std::string& path, ScriptStep& s)
    {
        in_.OnlyFields(j, path,
                       {"at_ms", "do", "comment", "command", "entries", "code", "delay_ms"});
        s.peerCommand = in_.String(in_.Need(j, path, "command"), path + ".command");
        const std::string& c = s.peerCommand;
        bool withEntries = c == "arrive" || c == "exchange";
        bool withCode = c == "refuse" || c == "reject";
        if (!withEntries && !withCode && c != "leave" && c != "pause" && c != "restart")
            in_.Fail(path + ".command", "expected \"arrive\", \"leave\", \"refuse\", "
                                        "\"reject\", \"exchange\", \"pause\" or \"restart\", "
                                        "not \"" +
                                            c + "\"");
        if (j.contains("entries")) {
            if (!withEntries)
                in_.Fail(path + ".entries", "only with \"arrive\" or \"exchange\"");
            const json& list = in_.Array(j["entries"], path + ".entries");
            if (list.size() > 255)
                in_.Fail(path + ".entries", "at most 255 entries");
            for (size_t i = 0; i < list.size(); ++i) {
                std::string at = JsonInput::Index(path + ".entries", i);
                const json& e = in_.Array(list[i], at);
                if (e.size() != 2)
                    in_.Fail(at, "expected [id, value]");
                // Each entry is a pair of a 32-bit id and an 8-bit value, so [5, 1] is id 5 with
                // value 1. The limits make the casts exact. Duplicate ids are not refused here,
                // and the order of the list is kept.
                s.entries.emplace_back(uint32_t(in_.Uint(e[0], at + "[0]", 0xFFFFFFFFu)),
                                       uint8_t(in_.Uint(e[1], at + "[1]", 0xFF)));
            }
            // Tells an empty list from no list at all: with "entries": [] this is true while
            // s.entries stays empty.
            s.hasEntries = true;
        } else if (c == "exchange") {
            in_.Fail(path + ".entries", "missing");
        }
        if (j.contains("code")) {
            if (!withCode)
                in_.Fail(path + ".code", "only with \"refuse\" or \"reject\"");
            s.code = in_.Uint32OrHex(j["code"], path + ".code");
        } else if (withCode) {
            in_.Fail(path + ".code", "missing");
        }
        if (j.contains("delay_ms")) {
            if (c != "refuse")
                in_.Fail(path + ".delay_ms", "only with \"refuse\"");
            s.delayMs = int32_t(in_.Uint(j["delay_ms"], path + ".delay_ms", 60000));
        }
    }

    JsonInput in_;
    std::string baseDir_;
};

} // namespace

// Parses text that is already in memory. The file name serves the error messages, and baseDir is
// the folder in which relative platform, registry and controller names are looked up.
Script ParseScript(const std::string& text, const std::string& file, const std::string& baseDir)
{
    return ScriptParser(file, baseDir).Parse(text);
}

Script LoadScript(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw InputError(path, "", "cannot open");
    std::stringstream s;
    s << f.rdbuf();
    // Files named in the script are looked up beside it, not in the working directory: "c.json" in
    // scenarios/s3.json means scenarios/c.json. A script path without a folder gives an empty
    // base, which leaves such names relative to the working directory.
    return ParseScript(s.str(), path, std::filesystem::path(path).parent_path().string());
}

// Settings the caller marks as given win over the script's, each judged on its own, so a given
// platform can be combined with the script's registry file. What the script does not set leaves
// the options untouched.
void UseScriptMachine(const Script& script, WorldOptions& options, bool platformGiven,
                      bool registryGiven, bool controllerGiven)
{
    if (!script.controllerJson.empty() && !controllerGiven) {
        options.controllerJson = script.controllerJson;
        // Clears the file name along with setting the text, so the options do not name a second
        // source for the controller.
        options.controllerFile.clear();
    }
    if (script.hasPlatform && !platformGiven)
        options.platform = script.platform;
    if (!script.registryFile.empty() && !registryGiven)
        options.registryFile = script.registryFile;
}

// The reverse of the lookup in SleepFields, giving the short name without the "PowerAction"
// prefix: 3 gives "Hibernate". The result points to constant text and needs no freeing.
const char* PowerActionName(int action)
{
    for (const PowerActionEntry& e : kPowerActions) {
        if (e.value == action)
            return e.name;
    }
    return "?";
}

// Walks a path such as "a.b[2].c" one part at a time: member a, member b, element 2, member c. It
// returns null when a part is missing, has the wrong type or is malformed, and the root itself for
// an empty path. The result points into root, so it is good while root lives unchanged. Since '.'
// and '[' end a name, a key containing either cannot be reached.
const json* FindJsonPath(const json& root, const std::string& path)
{
    const json* at = &root;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '[') {
            size_t end = path.find(']', i);
            if (end == std::string::npos || end == i + 1 || !at->is_array())
                return nullptr;
            size_t n = 0;
            for (size_t k = i + 1; k < end; ++k) {
                // The size test runs before the next digit is added, so n stays near 10,000,009 at
                // most and a long row of digits cannot overflow it.
                if (path[k] < '0' || path[k] > '9' || n > 1000000)
                    return nullptr;
                n = n * 10 + size_t(path[k] - '0');
            }
            if (n >= at->size())
                return nullptr;
            at = &(*at)[n];
            i = end + 1;
            // After a closing bracket the path must end or go on with '.' or another '[', so
            // "a[0]b" is refused while "a[0][1]" and "a[0].b" work.
            if (i < path.size() && path[i] != '.' && path[i] != '[')
                return nullptr;
            if (i < path.size() && path[i] == '.')
                ++i;
            continue;
        }
        size_t end = path.find_first_of(".[", i);
        std::string key = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
        // Both tests must come before the lookup below, because operator[] on a const JSON object
        // needs a key that exists and cannot add a missing one.
        if (!at->is_object() || !at->contains(key))
            return nullptr;
        at = &(*at)[key];
        i = end == std::string::npos ? path.size() : end;
        if (i < path.size() && path[i] == '.')
            ++i;
    }
    return at;
}

} // namespace sim
