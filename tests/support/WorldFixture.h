// The one-line World for tests: a fixture that builds a sim::World and prints its timeline
// when the test fails.
//
//   TEST_F(WorldTest, Something) {
//     sim::World& w = MakeWorld({.seed = 7});
//     ASSERT_TRUE(w.RunDefaultScenario());
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sim/World.h"

namespace avqtest {

class WorldTest : public ::testing::Test {
  protected:
    sim::World& MakeWorld(sim::WorldOptions options = {});
    sim::World& W() { return *world_; }
    void TearDown() override;

  private:
    std::unique_ptr<sim::World> world_;
};

// Registry text with the regedit header, for WorldOptions::registryText.
std::string RegText(const std::string& body);
// The .reg key line of the default device's hardware key and of the driver's Parameters key.
std::string DeviceKeyLine(int index = 0);
std::string ParametersKeyLine();

} // namespace avqtest
