// The app-service child devices in the simulated world, as an app service sees them: the gates
// of the dispatcher by code range, service mask and controller, the busy status, the
// transmit-power queries with selected sets in and out of range, output buffers holding only
// what the driver wrote, the properties set on each child and the table of children across two
// filter devices.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AppService.h"
#include "AppSvc.h"
#include "AppSvcCfa.h"
#include "FilterExtension.h"
#include "kmhost/Files.h"
#include "kmhost/Scheduler.h"
#include "sim/AppClient.h"
#include "sim/Bytes.h"
#include "sim/Capture.h"
#include "sim/Script.h"
#include "sim/World.h"
#include "support/WorldFixture.h"

#include <devpkey.h>

namespace {

using Bytes = std::vector<uint8_t>;

std::string ReadFile(const std::string& name)
{
    std::ifstream f(std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "examples" / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The newer-generation controller with another second hardware id in its operational reply.
std::string NewGenWithHwIdB(const char* idBytes)
{
    std::string text = ReadFile("controller-newgen.json");
    const std::string from = "11 04 10 0a 00 02";
    size_t at = text.find(from, text.find("\"operational\""));
    if (at != std::string::npos)
        text.replace(at, from.size(), std::string("11 04 ") + idBytes);
    return text;
}

const char* kBtsc = "\"Revision\"=dword:00000001\n\"StMode\"=dword:00000001\n"
                    "\"StModeS0\"=dword:00000001\n\"StModeS0ix\"=dword:00000001\n";

struct Result {
    std::string status;
    uint64_t information = 0;
    std::string data;
};

class AppServiceWorld : public avqtest::WorldTest {
  protected:
    // Boots a world whose registry gives the device values `values` and opens the BTSC child.
    void Boot(const std::string& values, const std::string& controllerJson = "",
              sim::WorldOptions options = {})
    {
        options.registryText = avqtest::RegText(avqtest::DeviceKeyLine() + values);
        w = &MakeWorld(options);
        ASSERT_TRUE(w->LoadDriver());
        ASSERT_TRUE(w->AddDevice());
        ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
        ASSERT_TRUE(w->HostInit()) << ::testing::PrintToString(w->Failures());
        // Another controller comes as the scripts bring it: the first one leaves, it arrives.
        if (!controllerJson.empty()) {
            Step(R"({"at_ms": 0, "do": "surprise_remove"})");
            Step(R"({"at_ms": 0, "do": "replug", "controller": )" + controllerJson + "}");
        }
    }
    void Step(const std::string& json)
    {
        sim::Script s = sim::ParseScript(R"({"steps": [)" + json + "]}", "t.json", "");
        for (const sim::ScriptStep& step : s.steps)
            ASSERT_TRUE(w->RunStep(step)) << ::testing::PrintToString(w->Failures());
        ASSERT_TRUE(w->RunUntilIdle());
    }
    void Open(const std::string& handle, const std::string& service = "btsc",
              const std::string& client = "app")
    {
        Step(R"({"at_ms": 0, "do": "app_open", "handle": ")" + handle + R"(", "service": ")" +
             service + R"(", "client": ")" + client + "\"}");
    }
    // One I/O control on `handle`, run to its end.
    Result Ioctl(uint32_t code, const Bytes& input = {}, size_t output = 0,
                 const std::string& handle = "a")
    {
        char text[160];
        std::snprintf(text, sizeof text,
                      R"({"at_ms": 0, "do": "app_ioctl", "handle": "%s", "code": %u,
                          "output_size": %zu)",
                      handle.c_str(), code, output);
        std::string step = text;
        if (!input.empty())
            step += R"(, "hex": ")" + sim::ToHex(input) + "\"";
        Step(step + "}");
        w->Apps().Collect();
        nlohmann::json last = w->Apps().Summary()[handle]["ioctls"].back();
        return {last["status"], last["information"], last["data"]};
    }
    size_t Commands() const { return w->DeviceCapture().Packets().size(); }
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(w->Device()); }

    sim::World* w = nullptr;
};

std::string Hex(NTSTATUS s)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", (unsigned)s);
    return b;
}

// One code of each range the gates tell apart, with an input that the request refuses on its
// own with a status other than STATUS_NOT_SUPPORTED once the gates let it through.
struct GateCode {
    const char* group;
    uint32_t code;
    NTSTATUS passed; // the request's own status when the gates let it through
};
const GateCode kGateCodes[] = {
    {"cfa", IOCTL_APPSVC_CFA_SET_CONFIG, STATUS_INVALID_PARAMETER},
    {"cfa", IOCTL_APPSVC_CFA_START, STATUS_INVALID_PARAMETER},
    {"cfa", IOCTL_APPSVC_CFA_STOP, STATUS_INVALID_PARAMETER},
    {"cfa", IOCTL_APPSVC_CFA_GET_CONFIG, STATUS_INVALID_PARAMETER},
    {"cfa", IOCTL_APPSVC_CFA_DELETE, STATUS_INVALID_PARAMETER},
    {"cfa", IOCTL_APPSVC_CFA_GET_DATA, STATUS_INVALID_PARAMETER},
    {"version", IOCTL_APPSVC_GET_VERSION, STATUS_BUFFER_TOO_SMALL},
    {"config_ex", IOCTL_APPSVC_CFA_SET_CONFIG_EX, STATUS_INVALID_PARAMETER},
    {"le", IOCTL_APPSVC_LE_MONITOR_ADV, STATUS_BUFFER_TOO_SMALL},
    {"le", IOCTL_APPSVC_LE_CANCEL_MONITOR_ADV, STATUS_BUFFER_TOO_SMALL},
    {"le", IOCTL_APPSVC_LE_MONITOR_FILTER, STATUS_INVALID_PARAMETER},
    {"le", IOCTL_APPSVC_LE_SET_SCAN_PARAMS, STATUS_INVALID_PARAMETER},
    {"le", IOCTL_APPSVC_LE_SET_SCAN_ENABLE, STATUS_INVALID_PARAMETER},
    {"sar", IOCTL_APPSVC_GET_SENSOR_TX_LIMITS, STATUS_INVALID_PARAMETER},
    {"sar", IOCTL_APPSVC_GET_TX_EBRD_CONFIG, STATUS_INVALID_DEVICE_REQUEST},
    {"sources", IOCTL_APPSVC_GET_TX_CONFIG_SOURCES, STATUS_BUFFER_TOO_SMALL},
    {"unknown", 0xFFDC3A38, STATUS_INVALID_DEVICE_REQUEST},
    {"unknown", 0xFFDC3B80, STATUS_INVALID_DEVICE_REQUEST},
};

// The gates as one table: code range by service mask by controller. "P": the request passes the
// gates, "R": refused with STATUS_NOT_SUPPORTED. Nothing is sent either way (empty inputs).
TEST_F(AppServiceWorld, GatesByCodeRangeMaskAndController)
{
    struct Row {
        ULONG mask;
        // cfa, version, config_ex, le, sar, sources, unknown
        const char* newgen;   // hardware ids 0x910/0xA10: every service supported
        const char* cfaOnly;  // 0x910/0x300: BTSC and multi-service masks, no single OEM one
    };
    const Row kRows[] = {
        {0x02, "PPPRPPP", "PPPRPPP"},
        {0x10, "PPPRPPP", "RRRRRRR"},
        {0x22, "PRRRPPP", "PRRRPPP"},
        {0x20, "PRRRPPP", "RRRRRRR"},
        {0x0A, "PPPPRPP", "PPPPRPP"},
    };
    const char* kGroups[] = {"cfa", "version", "config_ex", "le", "sar", "sources", "unknown"};
    for (int controller = 0; controller < 2; ++controller) {
        Boot(kBtsc, controller == 0 ? ReadFile("controller-newgen.json")
                                    : NewGenWithHwIdB("00 03 00 00"));
        Open("a");
        ASSERT_EQ(w->Apps().OpenStatus("a"), STATUS_SUCCESS);
        for (const Row& row : kRows) {
            Ctx()->CfaServiceMask = row.mask;
            const char* expected = controller == 0 ? row.newgen : row.cfaOnly;
            for (const GateCode& c : kGateCodes) {
                size_t g = 0;
                while (std::strcmp(kGroups[g], c.group) != 0)
                    ++g;
                size_t before = Commands();
                Result r = Ioctl(c.code);
                bool refused = expected[g] == 'R';
                // The "neither generation" controller refuses the SAR queries on its own.
                NTSTATUS own = (controller == 1 && std::strcmp(c.group, "sar") == 0)
                                   ? STATUS_NOT_SUPPORTED
                                   : c.passed;
                EXPECT_EQ(r.status, Hex(refused ? STATUS_NOT_SUPPORTED : own))
                    << "controller " << controller << " mask " << row.mask << " code "
                    << std::hex << c.code;
                EXPECT_EQ(r.information, 0u);
                EXPECT_EQ(Commands(), before) << std::hex << c.code;
            }
        }
        EXPECT_TRUE(w->FinishRun());
    }
}

// Busy: after HCI_Reset and while the device is out of D0, the requests that send refuse with
// 0xC0060010 before they look at their input; the others do not check.
TEST_F(AppServiceWorld, BusyAfterResetAndOutOfD0)
{
    Boot(std::string(kBtsc) + "\"KolvarCfaEnabled\"=dword:00000001\n"
                              "\"oemToolsSarEnabled\"=dword:00000001\n",
         ReadFile("controller-newgen.json"));
    Open("a");
    const uint32_t kBusy[] = {IOCTL_APPSVC_CFA_START,          IOCTL_APPSVC_CFA_STOP,
                              IOCTL_APPSVC_CFA_DELETE,         IOCTL_APPSVC_LE_MONITOR_ADV,
                              IOCTL_APPSVC_LE_SET_SCAN_ENABLE, IOCTL_APPSVC_GET_TX_SAR_LIMITS};
    for (int cause = 0; cause < 2; ++cause) {
        if (cause == 0)
            Ctx()->LastCommandOpcode = 0x0C03;
        else
            Ctx()->DevicePowerState = 4;
        size_t before = Commands();
        for (uint32_t code : kBusy) {
            // The transmit-power queries look at the power state only.
            bool busy = cause == 1 || code != IOCTL_APPSVC_GET_TX_SAR_LIMITS;
            Result r = Ioctl(code, {}, 0);
            EXPECT_EQ(r.status, busy ? "0xC0060010" : Hex(STATUS_INVALID_DEVICE_REQUEST))
                << cause << " " << std::hex << code;
        }
        EXPECT_EQ(Ioctl(IOCTL_APPSVC_CFA_GET_CONFIG, {0xEE, 0xFF}, 318).status,
                  Hex(STATUS_NOT_FOUND));
        EXPECT_EQ(Ioctl(IOCTL_APPSVC_GET_VERSION, {}, 4).data, "0b 00 00 00");
        EXPECT_EQ(Commands(), before);
        Ctx()->LastCommandOpcode = 0;
        Ctx()->DevicePowerState = 0;
    }
    EXPECT_TRUE(w->FinishRun());
}

// The older generation's EBRD pair is indexed by SelectedSetA: a set number that names no set is
// refused whatever SelectedSetB holds, on both generations (the sensor can report any 16-bit
// value); in range, the pair and the set come from the tables.
TEST_F(AppServiceWorld, EbrdValuesNeedSelectedSetAInRange)
{
    const char* kSar = "\"oemToolsSarEnabled\"=dword:00000001\n";
    for (const char* controller : {"controller-newgen.json", "controller-oldgen.json"}) {
        bool newGen = std::string(controller).find("newgen") != std::string::npos;
        Boot(kSar, ReadFile(controller));
        Open("a", "oem_tools");
        ASSERT_EQ(w->Apps().OpenStatus("a"), STATUS_SUCCESS);
        tFILTER_EXTENSION* ctx = Ctx();
        // Tables with distinct bytes everywhere around the sets.
        ctx->EbrdTable.SetCount = 3;
        ctx->EbrdRev1Table.SetCount = 3;
        for (int i = 0; i < 30; ++i)
            ctx->EbrdRev1Table.Values[i] = uint8_t(0x40 + i);
        for (int s = 0; s < 3; ++s)
            for (int v = 0; v < 7; ++v)
                ctx->ConfigReport.EbrdTable.Sets[s][v] = uint8_t(0x10 * (s + 1) + v);
        struct Case {
            USHORT a, b;
            bool ok;
        } kCases[] = {{2, 2, true},  {4, 3, true},  {3, 0, true},   {0, 3, false},
                      {1, 3, false}, {5, 3, false}, {0xFFFF, 3, false}, {1, 1, false}};
        for (const Case& c : kCases) {
            ctx->PowerSensor.SelectedSetA = c.a;
            ctx->PowerSensor.SelectedSetB = c.b;
            Result r = Ioctl(IOCTL_APPSVC_GET_EBRD_VALUES, {}, newGen ? 7 : 2);
            SCOPED_TRACE(std::string(controller) + " set A " + std::to_string(c.a) + " set B " +
                         std::to_string(c.b));
            if (!c.ok) {
                EXPECT_EQ(r.status, Hex(STATUS_INVALID_PARAMETER));
                EXPECT_EQ(r.information, 0u);
                continue;
            }
            EXPECT_EQ(r.status, Hex(STATUS_SUCCESS));
            int k = c.a - 2;
            Bytes expected;
            if (newGen)
                expected.assign(&ctx->ConfigReport.EbrdTable.Sets[k][0],
                                &ctx->ConfigReport.EbrdTable.Sets[k][0] + 7);
            else
                expected = {uint8_t(0x40 + 2 * k), uint8_t(0x41 + 2 * k)};
            EXPECT_EQ(r.data, sim::ToHex(expected));
        }
        EXPECT_TRUE(w->FinishRun());
    }
}

// The output holds only what the driver wrote: the input (which METHOD_BUFFERED leaves in the
// shared buffer) is a pattern, and each reply is exactly its bytes, never longer than asked.
TEST_F(AppServiceWorld, RepliesHoldOnlyTheDriversBytes)
{
    Boot(std::string(kBtsc) + "\"KolvarCfaEnabled\"=dword:00000001\n"
                              "\"oemToolsSarEnabled\"=dword:00000001\n",
         ReadFile("controller-newgen.json"));
    Open("a");
    struct Case {
        uint32_t code;
        Bytes head; // the request's own input bytes
        size_t reply;
    } kCases[] = {
        {IOCTL_APPSVC_GET_VERSION, {}, 4},
        {IOCTL_APPSVC_CFA_GET_DATA, {0xEE, 0xFF}, 14},
        {IOCTL_APPSVC_CFA_GET_DATA, {0xE9, 0xFB}, 4},
        {IOCTL_APPSVC_GET_TX_CONFIG_SOURCES, {}, 4},
        {IOCTL_APPSVC_GET_SENSOR_TX_LIMITS, {}, 61},
        {IOCTL_APPSVC_GET_TX_SAR_LIMITS, {}, 23},
    };
    Ctx()->BrdsLegacy.Enable = 1;
    for (const Case& c : kCases) {
        for (size_t output : {c.reply, c.reply + 9, size_t(4096)}) {
            Bytes input = c.head;
            input.resize(output, 0xA5);
            Result r = Ioctl(c.code, input, output);
            SCOPED_TRACE(std::to_string(c.code) + " output " + std::to_string(output));
            ASSERT_EQ(r.status, Hex(STATUS_SUCCESS));
            EXPECT_EQ(r.information, c.reply);
            EXPECT_EQ(r.data.size(), c.reply * 3 - 1); // "xx xx ..."
        }
        // One byte short: a refusal with nothing returned.
        Result shortOne = Ioctl(c.code, c.head, c.reply - 1);
        EXPECT_NE(shortOne.status, Hex(STATUS_SUCCESS));
        EXPECT_EQ(shortOne.information, 0u);
        EXPECT_EQ(shortOne.data, "");
    }
    // Where the reply's bytes are known, they are exactly the driver's.
    Bytes in(64, 0xA5);
    EXPECT_EQ(Ioctl(IOCTL_APPSVC_GET_VERSION, in, 64).data, "0b 00 00 00");
    in[0] = 0xE9;
    in[1] = 0xFB;
    EXPECT_EQ(Ioctl(IOCTL_APPSVC_CFA_GET_DATA, in, 64).data, "01 00 00 00");
    EXPECT_TRUE(w->FinishRun());
}

// A reply to LE_MONITOR_ADV without a handle: the caller must not get the previous monitor's.
TEST_F(AppServiceWorld, MonitorReplyWithoutAHandleFails)
{
    Boot(std::string(kBtsc) + "\"KolvarCfaEnabled\"=dword:00000001\n",
         ReadFile("controller-newgen.json"));
    Open("a", "kolvar");
    const Bytes monitor = {0x10, 0x20, 0x10, 0x20, 0x00, 3, 1, 2, 3};
    Result first = Ioctl(IOCTL_APPSVC_LE_MONITOR_ADV, monitor, 1);
    ASSERT_EQ(first.status, Hex(STATUS_SUCCESS));
    EXPECT_EQ(first.data, "01");
    // The controller answers the next one with a Command Complete of 7 bytes (no handle).
    Step(R"({"at_ms": 0, "do": "controller", "replies": {"0xFC1E": {"event": "0e 05 01 1e fc 00 03",
            "times": 1}}})");
    Result second = Ioctl(IOCTL_APPSVC_LE_MONITOR_ADV, monitor, 1);
    EXPECT_EQ(second.status, Hex(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(second.information, 0u);
    Result third = Ioctl(IOCTL_APPSVC_LE_MONITOR_ADV, monitor, 1);
    EXPECT_EQ(third.status, Hex(STATUS_SUCCESS));
    EXPECT_NE(third.data, "01");
    EXPECT_TRUE(w->FinishRun());
}

// Properties of each child: the capability list, manufacturer and provider, the version and the
// parent's driver date; without IoSetDeviceInterfacePropertyData none of them, and a packaged
// app cannot open the interface while a desktop caller still can.
TEST_F(AppServiceWorld, ChildPropertiesAndTheirAbsence)
{
    for (bool routine : {true, false}) {
        sim::WorldOptions o;
        o.interfacePropertyRoutine = routine;
        Boot(std::string(kBtsc) + "\"KolvarCfaEnabled\"=dword:00000001\n"
                                  "\"oemToolsSarEnabled\"=dword:00000001\n",
             ReadFile("controller-newgen.json"), o);
        for (int i : {0, 1, 4}) {
            std::vector<std::string> links =
                kmhost::InterfaceLinks(sim::kAppServiceInterfaceGuids[i]);
            ASSERT_EQ(links.size(), 1u) << i;
            ULONG type = 0;
            Bytes data;
            bool cap = kmhost::InterfaceProperty(
                links[0], DEVPKEY_DeviceInterface_UnrestrictedAppCapabilities.fmtid,
                DEVPKEY_DeviceInterface_UnrestrictedAppCapabilities.pid, &type, &data);
            bool date = kmhost::DeviceProperty(links[0], DEVPKEY_Device_DriverDate.fmtid,
                                               DEVPKEY_Device_DriverDate.pid, &type, &data);
            EXPECT_EQ(cap, routine);
            EXPECT_EQ(date, routine);
            if (!routine)
                continue;
            EXPECT_EQ(type, DEVPROP_TYPE_FILETIME);
            EXPECT_EQ(sim::ToHex(data), "00 80 79 e8 26 81 dd 01"); // the parent's
            EXPECT_EQ(kmhost::InterfaceCapabilities(links[0]),
                      std::vector<std::string>{sim::kAppServiceCapability});
            ASSERT_TRUE(kmhost::DeviceProperty(links[0], DEVPKEY_Device_Manufacturer.fmtid,
                                               DEVPKEY_Device_Manufacturer.pid, &type, &data));
            EXPECT_EQ(type, DEVPROP_TYPE_STRING);
            EXPECT_EQ(data.size(), 36u);
            ASSERT_TRUE(kmhost::DeviceProperty(links[0], DEVPKEY_Device_DriverVersion.fmtid,
                                               DEVPKEY_Device_DriverVersion.pid, &type, &data));
            EXPECT_EQ(data.size(), (std::strlen("1.0.0.2") + 1) * 2);
        }
        Open("app", "btsc", "app");
        Open("desk", "btsc", "desktop");
        EXPECT_EQ(w->Apps().OpenStatus("app"),
                  routine ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        EXPECT_EQ(w->Apps().OpenStatus("desk"), STATUS_SUCCESS);
        EXPECT_EQ(Ioctl(IOCTL_APPSVC_GET_VERSION, {}, 4, "desk").data, "0b 00 00 00");
        EXPECT_TRUE(w->FinishRun());
    }
}

// The table of children is one per driver: a second filter device creates none and its removal
// leaves the first's recorded; the first's removal forgets them, also when the feature turned
// inactive before it (a controller left in its bootloader), so that a later device creates them
// again. Its record list goes at every clean-up.
TEST_F(AppServiceWorld, TwoFilterDevicesShareOneTableOfChildren)
{
    for (bool inactiveFirst : {false, true}) {
        sim::WorldOptions o;
        o.controllers = 2;
        o.registryText = avqtest::RegText(avqtest::DeviceKeyLine(0) + kBtsc +
                                          avqtest::DeviceKeyLine(1) + kBtsc);
        w = &MakeWorld(o);
        ASSERT_TRUE(w->LoadDriver());
        ASSERT_TRUE(w->AddDevice(0));
        ASSERT_TRUE(w->Start(0));
        const GUID& btsc = sim::kAppServiceInterfaceGuids[0];
        ASSERT_EQ(kmhost::InterfaceLinks(btsc).size(), 1u);
        WDFDEVICE first = AppServiceTable[0].Device;
        ASSERT_NE(first, nullptr);

        ASSERT_TRUE(w->AddDevice(1));
        ASSERT_TRUE(w->Start(1));
        EXPECT_EQ(kmhost::InterfaceLinks(btsc).size(), 1u) << "the second creates none";
        EXPECT_EQ(AppServiceTable[0].Device, first);
        ASSERT_TRUE(w->Remove(1));
        EXPECT_EQ(AppServiceTable[0].Device, first) << "the first's children stay recorded";
        Open("a");
        EXPECT_EQ(Ioctl(IOCTL_APPSVC_GET_VERSION, {}, 4).data, "0b 00 00 00");
        Step(R"({"at_ms": 0, "do": "app_close", "handle": "a"})");

        if (inactiveFirst) {
            GetFilterExtension(w->Device(0))->BootloaderActive = 1;
            ASSERT_FALSE(CfaIsFeatureActive(w->Device(0)));
        }
        ASSERT_TRUE(w->Remove(0));
        EXPECT_EQ(AppServiceTable[0].Device, nullptr);
        EXPECT_TRUE(kmhost::InterfaceLinks(btsc).empty());

        ASSERT_TRUE(w->AddDevice(1));
        ASSERT_TRUE(w->Start(1));
        ASSERT_EQ(kmhost::InterfaceLinks(btsc).size(), 1u) << "a new device creates them again";
        EXPECT_NE(AppServiceTable[0].Device, nullptr);
        Open("b");
        EXPECT_EQ(Ioctl(IOCTL_APPSVC_GET_VERSION, {}, 4, "b").data, "0b 00 00 00");
        EXPECT_TRUE(w->FinishRun()) << ::testing::PrintToString(w->Failures());
        EXPECT_EQ(AppServiceTable[0].Device, nullptr);
    }
}

// The advertising handle an LE advertising command is about (0 for other commands).
int AdvHandleOf(const sim::CapturedPacket& p)
{
    if (p.type != sim::HciType::Command || p.direction != sim::Direction::HostToController ||
        p.data.size() < 4)
        return 0;
    uint16_t opcode = uint16_t(p.data[0] | p.data[1] << 8);
    switch (opcode) {
    case 0x2035: // random address
    case 0x2036: // parameters
    case 0x2037: // data
    case 0x2038: // scan response
        return p.data[3];
    case 0x2039: // enable: the first set
        return p.data.size() >= 6 ? p.data[5] : 0;
    default:
        return 0;
    }
}

// Two app services and a FID timer at the same virtual time, over 200 seeds: each request gets
// its own sequence's status, the sequences do not interleave on the wire, and no request of the
// stack is lost.
TEST_F(AppServiceWorld, ConcurrentRequestsAndATimerKeepTheirSequences)
{
    std::string script = R"({"steps": [
        {"at_ms": 0, "do": "app_open", "handle": "k", "service": "kolvar"},
        {"at_ms": 0, "do": "app_open", "handle": "o", "service": "oem_tools"},
        {"at_ms": 10, "do": "app_ioctl", "handle": "k", "code": "0xFFDC3A20", "hex": "REC8"},
        {"at_ms": 20, "do": "app_ioctl", "handle": "o", "code": "0xFFDC3A20", "hex": "REC9"},
        {"at_ms": 20, "do": "app_ioctl", "handle": "k", "code": "0xFFDC3A20", "hex": "RECB"},
        {"at_ms": 1010, "do": "app_ioctl", "handle": "k", "code": "0xFFDC3A08", "hex": "eb fb 00 00"},
        {"at_ms": 1010, "do": "app_ioctl", "handle": "o", "code": "0xFFDC3A08", "hex": "e9 fb 00 00"},
        {"at_ms": 1010, "do": "host_command", "hex": "01 10 00"},
        {"at_ms": 1500, "do": "app_close", "handle": "k"},
        {"at_ms": 1500, "do": "app_close", "handle": "o"}]})";
    // Extended OEM records: delay 1 s for 0xFBE8 (the timer), stored only (-1) for the others.
    auto record = [](uint16_t fid, int16_t delay, uint8_t tag) {
        Bytes r = {uint8_t(fid), uint8_t(fid >> 8), uint8_t(delay), uint8_t(uint16_t(delay) >> 8),
                   1, 0};
        Bytes body(542, 0);
        const uint8_t params[] = {0, 0, 0xA0, 0, 0, 0xA0, 0, 0, 7, 1, 0, 0,
                                  0, 0, 0,    0, 0, 0,    0x7F, 1, 0, 1, 0, 0};
        std::memcpy(body.data(), params, sizeof params);
        body[24] = 3;
        body[26] = 5;
        for (int i = 0; i < 5; ++i)
            body[27 + i] = uint8_t(tag + i);
        r.insert(r.end(), body.begin(), body.end());
        return sim::ToHex(r);
    };
    auto put = [&](const std::string& key, const std::string& value) {
        script.replace(script.find(key), key.size(), value);
    };
    put("REC8", record(0xFBE8, 1, 0x20));
    put("REC9", record(0xFBE9, -1, 0x30));
    put("RECB", record(0xFBEB, -1, 0x40));
    sim::Script s = sim::ParseScript(script, "concurrent.json", "");
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        sim::WorldOptions o;
        o.seed = seed;
        o.registryText = avqtest::RegText(avqtest::DeviceKeyLine() + kBtsc +
                                          "\"KolvarCfaEnabled\"=dword:00000001\n"
                                          "\"oemToolsSarEnabled\"=dword:00000001\n");
        sim::World& world = MakeWorld(o);
        w = &world;
        ASSERT_TRUE(world.RunScript(s)) << "seed " << seed << " "
                                        << ::testing::PrintToString(world.Failures());
        nlohmann::json apps = world.Apps().Summary();
        for (const char* h : {"k", "o"})
            for (const nlohmann::json& io : apps[h]["ioctls"])
                ASSERT_EQ(io["status"], "0x00000000") << "seed " << seed << " " << h;
        // Each handle's commands form one run: params, data, enable, nothing of another between.
        std::vector<int> order;
        for (const sim::CapturedPacket& p : world.DeviceCapture().Packets())
            if (int h = AdvHandleOf(p))
                order.push_back(h);
        std::map<int, int> runs;
        for (size_t i = 0; i < order.size(); ++i)
            if (i == 0 || order[i] != order[i - 1])
                ++runs[order[i]];
        for (int h : {0xE8, 0xE9, 0xEB})
            ASSERT_EQ(runs[h], 1) << "seed " << seed << " handle " << std::hex << h;
        sim::RequestCounts c = world.Requests();
        ASSERT_EQ(c.lost, 0u) << "seed " << seed;
        ASSERT_EQ(c.completed, c.sent) << "seed " << seed;
    }
}

// A STOP whose disable the controller refuses: its status, the FID still configured, the
// report's flag kept, the set not removed; a later STOP goes through.
TEST_F(AppServiceWorld, StopWhoseDisableFailsKeepsTheFidConfigured)
{
    Boot(std::string(kBtsc) + "\"KolvarCfaEnabled\"=dword:00000001\n",
         ReadFile("controller-newgen.json"));
    Open("a", "kolvar");
    Bytes record = {0xE8, 0xFB, 0, 0, 1, 0};
    Bytes body(542, 0);
    const uint8_t params[] = {0, 0, 0xA0, 0, 0, 0xA0, 0, 0, 7, 1, 0, 0,
                              0, 0, 0,    0, 0, 0,    0x7F, 1, 0, 1, 0, 0};
    std::memcpy(body.data(), params, sizeof params);
    body[24] = 3;
    record.insert(record.end(), body.begin(), body.end());
    ASSERT_EQ(Ioctl(IOCTL_APPSVC_CFA_SET_CONFIG_EX, record).status, Hex(STATUS_SUCCESS));
    ASSERT_EQ(CfaGetState(w->Device(), 0xFBE8), CFA_FID_CONFIGURED);
    Ctx()->ConfigReport.CfaConfigured = 1;
    Step(R"({"at_ms": 0, "do": "controller", "replies": {"0x2039": {"status": 18, "times": 1}}})");
    size_t before = Commands();
    EXPECT_EQ(Ioctl(IOCTL_APPSVC_CFA_STOP, {0xE8, 0xFB}).status, Hex(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(CfaGetState(w->Device(), 0xFBE8), CFA_FID_CONFIGURED);
    EXPECT_EQ(Ctx()->ConfigReport.CfaConfigured, 1);
    for (size_t i = before; i < w->DeviceCapture().Packets().size(); ++i) {
        const Bytes& d = w->DeviceCapture().Packets()[i].data;
        EXPECT_FALSE(d.size() >= 2 && d[0] == 0x3C && d[1] == 0x20) << "no remove after it";
    }
    EXPECT_EQ(Ioctl(IOCTL_APPSVC_CFA_START, {0xE8, 0xFB, 0, 0}).status, "0xC006000F");
    EXPECT_EQ(Ioctl(IOCTL_APPSVC_CFA_STOP, {0xE8, 0xFB}).status, Hex(STATUS_SUCCESS));
    EXPECT_EQ(CfaGetState(w->Device(), 0xFBE8), CFA_FID_IDLE);
    EXPECT_EQ(Ctx()->ConfigReport.CfaConfigured, 0);
    EXPECT_TRUE(w->FinishRun());
}

} // namespace
