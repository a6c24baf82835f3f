#include "sim/Options.h"

#include <map>

namespace sim {

namespace {

bool ParseSeed(const std::string& text, uint64_t& seed)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t next = v * 10 + uint64_t(c - '0');
        if (next / 10 != v)
            return false;
        v = next;
    }
    seed = v;
    return true;
}

} // namespace

bool ParseAvqsimOptions(const std::vector<std::string>& args, AvqsimOptions& out,
                        std::string& error)
{
    const std::map<std::string, std::string AvqsimOptions::*> kStrings = {
        {"--controller", &AvqsimOptions::controller},
        {"--registry", &AvqsimOptions::registry},
        {"--fs", &AvqsimOptions::fs},
        {"--capture-device", &AvqsimOptions::captureDevice},
        {"--capture-host", &AvqsimOptions::captureHost},
        {"--capture-debug", &AvqsimOptions::captureDebug},
        {"--scenario", &AvqsimOptions::scenario},
        {"--json", &AvqsimOptions::json},
        {"--script", &AvqsimOptions::script},
        {"--platform", &AvqsimOptions::platform},
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        if (name == "--help" || name == "-h") {
            out.help = true;
            continue;
        }
        if (name == "--quiet") {
            out.quiet = true;
            continue;
        }
        bool isSeed = name == "--seed";
        bool isDevices = name == "--devices";
        auto it = kStrings.find(name);
        if (!isSeed && !isDevices && it == kStrings.end()) {
            error = "unknown option " + args[i];
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (value.empty()) {
            error = name + " needs a non-empty value";
            return false;
        }
        if (isDevices) {
            uint64_t n = 0;
            if (!ParseSeed(value, n) || n < 1 || n > 30) {
                error = "--devices expects a number from 1 to 30, not " + value;
                return false;
            }
            out.devices = int(n);
        } else if (isSeed) {
            if (!ParseSeed(value, out.seed)) {
                error = "--seed expects an unsigned number, not " + value;
                return false;
            }
        } else {
            out.*(it->second) = value;
        }
    }
    return true;
}

std::string AvqsimUsage()
{
    return "usage: avqsim [options]\n"
           "  --controller FILE       JSON description of the controller model\n"
           "  --registry FILE         registry values in the Windows .reg text format\n"
           "  --fs DIR                directory standing for C:\\\n"
           "  --capture-device FILE   btsnoop capture of the HCI traffic below the filter\n"
           "  --capture-host FILE     btsnoop capture of the HCI traffic above the filter\n"
           "  --capture-debug FILE    btsnoop capture of what the debug tool sent and received\n"
           "  --devices N             controllers, each with its device (1..30, default 1)\n"
           "  --seed N                scheduler seed (default 1)\n"
           "  --scenario NAME         scenario to run (default)\n"
           "  --json FILE             machine-readable summary\n"
           "  --script FILE           JSON timeline of actions run after the device started\n"
           "  --platform FILE         JSON platform firmware (UEFI, ACPI, WMI); default empty\n"
           "  --quiet                 print the summary only\n";
}

} // namespace sim
