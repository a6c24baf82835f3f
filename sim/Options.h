// Command-line options of avqsim (a stable interface that tests and scripts rely on).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct AvqsimOptions {
    std::string controller;           // --controller FILE
    std::string registry;             // --registry FILE
    std::string fs;                   // --fs DIR
    std::string captureDevice;        // --capture-device FILE
    std::string captureHost;          // --capture-host FILE
    std::string captureDebug;         // --capture-debug FILE
    int devices = 1;                  // --devices N (1..30)
    uint64_t seed = 1;                // --seed N
    std::string scenario = "default"; // --scenario NAME
    std::string json;                 // --json FILE
    std::string script;               // --script FILE
    std::string platform;             // --platform FILE
    bool quiet = false;               // --quiet: summary only, no timeline
    bool help = false;
    bool listVariants = false;     // --list-variants: print the variant catalogue
    bool verbose = false;          // --verbose: placeholders, hex dumps, every fragment
    std::vector<std::string> show; // --show CAT[,CAT...]
    std::vector<std::string> hide; // --hide CAT[,CAT...]
    std::string time = "absolute"; // --time absolute|relative|none
    // --no-interface-property-routine: a system without IoSetDeviceInterfacePropertyData
    bool noInterfacePropertyRoutine = false;
};

// Accepts "--name value" and "--name=value". Returns false with a reason on bad input.
bool ParseAvqsimOptions(const std::vector<std::string>& args, AvqsimOptions& out,
                        std::string& error);
std::string AvqsimUsage();
// Exit codes of avqsim.
constexpr int kExitPass = 0; // the run's checks held (or its "expect" did)
constexpr int kExitChecksFailed = 1;
constexpr int kExitBadInput = 2;    // bad options or input files
constexpr int kExitCannotWrite = 3; // an output file could not be written

} // namespace sim
