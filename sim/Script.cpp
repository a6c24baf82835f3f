#include "sim/Script.h"

#include "sim/World.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim {

using nlohmann::json;

namespace {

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
    {"sensor", ScriptAction::Sensor},
};

// POWER_ACTION numbers as the kit defines them.
struct PowerActionEntry {
    const char* name;
    int value;
};
constexpr PowerActionEntry kPowerActions[] = {
    {"None", 0},          {"Sleep", 2},       {"Hibernate", 3}, {"Shutdown", 4},
    {"ShutdownReset", 5}, {"ShutdownOff", 6}, {"WarmEject", 7},
};

// The longest HCI command (parameter length 255) and event (255 parameters after 2 bytes).
constexpr size_t kMaxCommand = 3 + 255;
constexpr size_t kMaxEvent = 2 + 255;
constexpr uint16_t kMaxAclHandle = 0x0EFF;
// A day of virtual time is far beyond any scenario.
constexpr uint64_t kMaxAtMs = 24ull * 3600 * 1000;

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
        in_.OnlyFields(root, "", {"steps", "comment", "platform", "registry"});
        const json& steps = in_.Array(in_.Need(root, "", "steps"), "steps");
        Script s;
        s.file = in_.File();
        if (root.contains("platform")) {
            s.hasPlatform = true;
            s.platform = PlatformOf(root["platform"], "platform");
        }
        if (root.contains("registry"))
            s.registryFile = RegistryOf(root["registry"], "registry");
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
            return ParsePlatform(v.dump(), in_.File() + ": " + path);
        } catch (const InputError& e) {
            if (v.is_string())
                in_.Fail(path, e.what());
            throw;
        }
    }

    std::string RegistryOf(const json& v, const std::string& path)
    {
        std::string file = Relative(in_.String(v, path));
        try {
            (void)ParseRegFile(file);
        } catch (const std::exception& e) {
            in_.Fail(path, e.what());
        }
        return file;
    }

    ScriptStep Step(const json& j, const std::string& path)
    {
        in_.Object(j, path);
        ScriptStep s;
        s.path = path;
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
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "state", "action", "device_state"});
            SleepFields(j, path, s);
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
            if (s.bytes.size() < 3 || size_t(s.bytes[2]) + 3 != s.bytes.size())
                in_.Fail(field("hex"), "expected a whole HCI command (opcode, length, "
                                       "parameters) whose length byte matches");
            break;
        case ScriptAction::Acl:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "count", "size", "handle"});
            if (j.contains("count"))
                s.count = uint16_t(in_.Uint(j["count"], field("count"), 0xFFFF));
            s.size = uint16_t(in_.Uint(in_.Need(j, path, "size"), field("size"), 1021));
            if (j.contains("handle"))
                s.handle = uint16_t(in_.Uint(j["handle"], field("handle"), kMaxAclHandle));
            break;
        case ScriptAction::Controller:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "replies"});
            s.replies = Replies(in_.Need(j, path, "replies"), field("replies"));
            break;
        case ScriptAction::ControllerEvent:
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "hex"});
            s.bytes = in_.Hex(in_.Need(j, path, "hex"), field("hex"), kMaxEvent);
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
        case ScriptAction::Sensor: {
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "state", "set_b"});
            uint32_t state = uint32_t(in_.Uint(in_.Need(j, path, "state"), field("state"), 0xFFFF));
            uint32_t setB = 0;
            if (j.contains("set_b"))
                setB = uint32_t(in_.Uint(j["set_b"], field("set_b"), 0xFFFF));
            s.sensorValue = state | setB << 16;
            break;
        }
        }
        return s;
    }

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
                std::string what = e.what();
                if (size_t at = what.find(": ");
                    at != std::string::npos && what.rfind("\"replies\"", 0) == 0)
                    what = what.substr(at + 2);
                in_.Fail(JsonInput::Member(path, it.key()), what);
            }
        }
        return ControllerConfig::FromJson(json{{"replies", v}}.dump()).replies;
    }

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
        bool set = s.action == ScriptAction::RegSet;
        if (set) {
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "key", "name", "type", "data"});
        } else {
            in_.OnlyFields(j, path, {"at_ms", "do", "comment", "key", "name"});
        }
        std::string key = in_.String(in_.Need(j, path, "key"), path + ".key");
        if (key.empty() || key.find_first_of("[]\r\n") != std::string::npos ||
            RegKernelPath(key).empty())
            in_.Fail(path + ".key", "expected a key path such as "
                                    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\...");
        std::string name;
        bool hasName = j.contains("name");
        if (hasName) {
            name = in_.String(j["name"], path + ".name");
            if (name.find_first_of("\"\r\n") != std::string::npos)
                in_.Fail(path + ".name", "a value name holds no quote or line break");
        }
        std::string line;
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
        std::string text = "Windows Registry Editor Version 5.00\n\n[" +
                           std::string(!set && !hasName ? "-" : "") + key + "]\n" + line + "\n";
        try {
            s.reg = ParseRegText(text);
        } catch (const RegParseError& e) {
            std::string what = e.what();
            if (size_t at = what.find(": "); at != std::string::npos)
                what = what.substr(at + 2);
            in_.Fail(path + (set ? ".data" : ".key"), what);
        }
    }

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
            s.equals = in_.Need(j, path, "equals");
        } else {
            if (j.contains("equals"))
                in_.Fail(path + ".equals", "only with \"path\"");
            const char* key = j.contains("seen") ? "seen" : "not_seen";
            s.expect = j.contains("seen") ? ExpectKind::Seen : ExpectKind::NotSeen;
            s.bytes = in_.Hex(j[key], path + "." + key, kMaxCommand);
            if (s.bytes.size() < 2)
                in_.Fail(path + "." + key, "give at least the two opcode bytes");
        }
    }

    JsonInput in_;
    std::string baseDir_;
};

} // namespace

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
    return ParseScript(s.str(), path, std::filesystem::path(path).parent_path().string());
}

void UseScriptMachine(const Script& script, WorldOptions& options, bool platformGiven,
                      bool registryGiven)
{
    if (script.hasPlatform && !platformGiven)
        options.platform = script.platform;
    if (!script.registryFile.empty() && !registryGiven)
        options.registryFile = script.registryFile;
}

const char* PowerActionName(int action)
{
    for (const PowerActionEntry& e : kPowerActions) {
        if (e.value == action)
            return e.name;
    }
    return "?";
}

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
                if (path[k] < '0' || path[k] > '9' || n > 1000000)
                    return nullptr;
                n = n * 10 + size_t(path[k] - '0');
            }
            if (n >= at->size())
                return nullptr;
            at = &(*at)[n];
            i = end + 1;
            if (i < path.size() && path[i] != '.' && path[i] != '[')
                return nullptr;
            if (i < path.size() && path[i] == '.')
                ++i;
            continue;
        }
        size_t end = path.find_first_of(".[", i);
        std::string key = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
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
