// A world for bring-up tests: a controller described by one of the synthetic firmware variants,
// registry values in the device key and the Parameters key, ETW enabled for the event provider,
// and small readers of what reached the wire, the event log and ETW.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/Bootloader.h"
#include "sim/UsbDevice.h"
#include "sim/World.h"
#include "catalogue/FwVariants.h"

#include <kmhost/Pnp.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "BringUp.h"
#include "EventReport.h"
#include "FilterExtension.h"

namespace bringup {

using Dwords = std::vector<std::pair<std::string, uint32_t>>;

inline std::string HexOf(const std::vector<uint8_t>& b)
{
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

// Controller JSON for a fwgen variant, in a mode, with extra top-level fields ("replies", ...).
inline std::string ControllerJson(const char* variant, const char* mode,
                                  const std::string& extra = "")
{
    const fwgen::Variant* v = fwgen::FindVariant(variant);
    std::string j = "{\"mode\":\"" + std::string(mode) + "\",\"version_reply\":{\"bootloader\":\"" +
                    HexOf(fwgen::BuildVersionReply(*v, fwgen::Mode::Bootloader)) +
                    "\",\"operational\":\"" +
                    HexOf(fwgen::BuildVersionReply(*v, fwgen::Mode::Operational)) + "\"}";
    if (!extra.empty())
        j += "," + extra;
    return j + "}";
}

inline std::string RegText(const Dwords& device, const Dwords& parameters = {})
{
    auto section = [](const std::string& key, const Dwords& values) {
        std::string s = "[" + key + "]\n";
        char buf[16];
        for (const auto& [name, value] : values) {
            std::snprintf(buf, sizeof buf, "%08x", value);
            s += "\"" + name + "\"=dword:" + buf + "\n";
        }
        return s + "\n";
    };
    return "Windows Registry Editor Version 5.00\n\n" +
           section("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" +
                       sim::World::InstanceIdOf(0) + "\\Device Parameters",
                   device) +
           section("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\avqdrv\\Parameters",
                   parameters);
}

class BringUpWorld : public ::testing::Test {
  protected:
    // Builds the world and adds the device; Start() is the test's.
    void Make(const std::string& controllerJson, const Dwords& device = {{"WevSupport", 1}},
              const Dwords& parameters = {}, const std::string& fsRoot = "")
    {
        sim::WorldOptions o;
        o.controllerJson = controllerJson;
        o.registryText = RegText(device, parameters);
        o.fsRoot = fsRoot;
        // One world at a time: the old one takes its kernel down when destroyed.
        w.reset();
        w = std::make_unique<sim::World>(o);
        kmhost::EnableProvider(BtFdEventsProviderGuid, 5, ~0ull);
        ASSERT_TRUE(w->LoadDriver());
        ASSERT_TRUE(w->AddDevice());
    }

    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(w->Device()); }
    sim::ControllerModel& Controller() { return w->Controller(); }
    sim::FirmwareModel& Fw() { return *sim::FindBringUpModel(w->Controller()); }

    // Commands the controller received on the control pipe with this opcode.
    size_t Sent(uint16_t opcode)
    {
        size_t n = 0;
        for (const auto& c : Controller().CommandsReceived())
            n += (c.size() >= 2 && uint16_t(c[0] | c[1] << 8) == opcode) ? 1 : 0;
        return n;
    }
    // Opcodes in the order the controller received them, from index `from` on.
    std::vector<uint16_t> OpcodesSince(size_t from)
    {
        std::vector<uint16_t> ops;
        const auto& all = Controller().CommandsReceived();
        for (size_t i = from; i < all.size(); ++i)
            ops.push_back(uint16_t(all[i][0] | all[i][1] << 8));
        return ops;
    }
    size_t Transfers(sim::PipeKind pipe, bool withData = false)
    {
        size_t n = 0;
        for (const auto& u : w->Usb().Urbs())
            n += (u.pipe == pipe && (!withData || u.transferred > 0)) ? 1 : 0;
        return n;
    }
    size_t EventLogCount(uint32_t code, const std::string& text)
    {
        size_t n = 0;
        for (const auto& e : kmhost::Sink().EventLog())
            n += (uint32_t(e.errorCode) == code && !e.strings.empty() && e.strings[0] == text);
        return n;
    }
    size_t EtwCount(USHORT id)
    {
        size_t n = 0;
        for (const auto& e : kmhost::Sink().Etw())
            n += (e.descriptor.Id == id) ? 1 : 0;
        return n;
    }
    // Back to D0 within a system transition of the given action.
    bool PowerUpWith(POWER_ACTION action)
    {
        NTSTATUS status = w->Node()->SetPower(PowerDeviceD0, action);
        return NT_SUCCESS(status) && w->RunUntilIdle();
    }
    // Runs fn on a passive driver thread until the world is idle again.
    void OnDriverThread(std::function<void()> fn)
    {
        kmhost::Sched().Spawn("bringup-test", PASSIVE_LEVEL, std::move(fn));
        ASSERT_TRUE(w->RunUntilIdle());
    }

    std::unique_ptr<sim::World> w;
};

} // namespace bringup
