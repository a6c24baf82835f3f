// The timeline of `avqsim --script FILE`: {"steps": [{"at_ms": T, "do": "ACTION", ...}]}.
// Parsing checks everything before anything runs; World::RunScript plays it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/ControllerConfig.h"
#include "sim/JsonInput.h"
#include "sim/Platform.h"
#include "sim/RegFile.h"

namespace sim {

enum class ScriptAction {
    Sleep,
    Wake,
    Idle,
    PnpStopStart,
    SurpriseRemove,
    Replug,
    Unload,
    HostCommand,
    Acl,
    HostReset,
    Controller,
    ControllerEvent,
    Detach,
    RegSet,
    RegDelete,
    Expect,
    Ddc,
    Peer,
    Vanish,
    EtwEnable,
    EtwDisable,
    Radio,
    ControllerPower,
    ControllerTelemetry,
    Firmware,
    ImageReload,
    DbgOpen,
    DbgWrite,
    DbgRead,
    DbgIoctl,
    DbgClose,
    AddDevice,
    RemoveDevice,
    Sensor,
    AppOpen,
    AppIoctl,
    AppClose,
    HubArrival,
    TileOpen,
    TileIoctl,
    TileClose,
    Sco,
};

enum class ExpectKind { Equals, Seen, NotSeen };

struct ScriptStep {
    std::string path; // "steps[3]", for messages
    uint32_t atMs = 0;
    ScriptAction action = ScriptAction::Expect;
    std::string name; // the "do" text
    // sleep
    int systemState = 0; // 3, 4, 5
    int powerAction = 0; // POWER_ACTION value
    int deviceState = 4; // DEVICE_POWER_STATE the device goes to (D3 = 4)
    bool hibernationPath = false; // the device is on the hibernation file's path for this sleep
    // host_command, controller_event, expect seen / not_seen
    Bytes bytes;
    // acl
    uint16_t count = 1;
    uint16_t size = 0;
    uint16_t handle = 0;
    // controller
    std::map<uint16_t, ReplyOverride> replies;
    // replug: another controller (JSON text), or empty for the same one
    std::string controllerJson;
    // reg_set / reg_delete
    std::vector<RegOp> reg;
    // peer: "arrive", "leave", "refuse", "reject", "exchange", "pause", "restart"
    std::string peerCommand;
    std::vector<std::pair<uint32_t, uint8_t>> entries; // capability id, value
    bool hasEntries = false;
    uint32_t code = 0;
    int32_t delayMs = -1; // -1: unchanged
    // vanish: the control transfer of this opcode (-1: any)
    int opcode = -1;
    // radio: present (-1: unchanged, 0, 1); delay_ms is the stack's delay
    int radioPresent = -1;
    // radio: the switch (-1: untouched, 0 off: RadioState 4 and D3, 1 on: RadioState 2 and D0)
    int radioPower = -1;
    // etw_enable
    uint8_t level = 0;
    uint64_t keyword = 0;
    // controller_telemetry: the record kind, sent `count` times, `periodMs` apart
    std::string telemetryKind;
    uint32_t periodMs = 100;
    // firmware: the object handed to the firmware model (JSON text)
    std::string firmwareJson;
    // image_reload
    uint8_t flavour = 0;
    // dbg_open / dbg_write / dbg_read / dbg_ioctl / dbg_close (bytes: written or input; count and
    // size: reads); add_device / remove_device (device)
    std::string dbgHandle;
    std::string dbgChannel;
    std::string dbgName;
    int device = 0;
    bool privileged = true;
    uint32_t ioctlCode = 0;
    uint32_t outputSize = 0;
    // sensor: the value method 3 answers from now on (state, chain-B set number)
    uint32_t sensorValue = 0;
    // app_open / app_ioctl / app_close (a client of a device interface; handle in dbgHandle,
    // code, input and output size in ioctlCode, bytes and outputSize, the interface instance in
    // device): who opens ("app", "app_without_capability", "desktop", "desktop_admin"), the
    // capability an "app" holds (default: the interface's own), the app service opened
    std::string clientKind = "app";
    std::string capability;
    int appService = 0;
    // hub_arrival: the hub's symbolic link name
    std::string hubLink;
    // expect
    ExpectKind expect = ExpectKind::Equals;
    // expect seen with a list: these commands, in this order (others may come between)
    std::vector<Bytes> seenInOrder;
    std::string expectPath;
    nlohmann::json equals;
    // ddc: the item and the data it must hold ("equals" is hex text, or null for no item)
    uint16_t ddcId = 0;
    // controller_power: the sleep states (3, 4, 5) in which the controller keeps its power
    std::vector<int> poweredIn;
};

struct Script {
    std::string file;
    std::vector<ScriptStep> steps;
    // The machine the script runs on: its "platform" (a platform file, or the platform object
    // itself) and its "registry" (a .reg file); file names are relative to the script.
    bool hasPlatform = false;
    PlatformConfig platform;
    std::string registryFile;
    std::string controllerJson; // its "controller": a controller file's text or the object
};

struct WorldOptions;
// The script's platform and registry go into `options` unless the command line gave its own.
void UseScriptMachine(const Script& script, WorldOptions& options, bool platformGiven = false,
                      bool registryGiven = false, bool controllerGiven = false);

// Throws InputError ("FILE: steps[3].state: ...") on any fault. `baseDir` resolves file names
// the script gives (a replug's controller file).
Script ParseScript(const std::string& text, const std::string& file, const std::string& baseDir);
Script LoadScript(const std::string& path);

// The names of POWER_ACTION values a script uses ("Sleep", "Hibernate"...).
const char* PowerActionName(int action);

// The value at a path such as "controller.mode" or "event_log[0].error_code"; nullptr when
// there is none.
const nlohmann::json* FindJsonPath(const nlohmann::json& root, const std::string& path);

} // namespace sim
