/*
 * Keeps at most one simulated world per fixture, from MakeWorld to TearDown, and builds the .reg
 * text that can configure it. RegText puts the header before a body, which the key-line helpers
 * can start.
 */
#include "WorldFixture.h"

#include <cstdio>

namespace avqtest {

sim::World& WorldTest::MakeWorld(sim::WorldOptions options)
{
    world_.reset(); // one kernel per process: the old world goes first
    world_ = std::make_unique<sim::World>(std::move(options));
    return *world_;
}

void WorldTest::TearDown()
{
    // The log and failures belong to the world, so they are printed before it is destroyed.
    if (world_ && HasFailure()) {
        std::fprintf(stderr, "--- timeline of the failed test ---\n%s",
                     world_->Log().Format().c_str());
        for (const std::string& f : world_->Failures())
            std::fprintf(stderr, "failure: %s\n", f.c_str());
    }
    world_.reset();
}

std::string RegText(const std::string& body)
{
    return "Windows Registry Editor Version 5.00\n\n" + body;
}

std::string DeviceKeyLine(int index)
{
    return "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" +
           sim::World::InstanceIdOf(index) + "\\Device Parameters]\n";
}

std::string ParametersKeyLine()
{
    return "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\avqdrv\\Parameters]\n";
}

} // namespace avqtest
