/*
 * Turns the command line into an AvqsimOptions and supplies the help text. Most options are rows
 * in tables that map a name to a field, so one loop serves them, while the two numeric ones are
 * handled by name. Arguments are taken left to right and the first bad one ends the parse with a
 * one-line reason. Numbers and category names are checked as they are met, the time mode once the
 * loop is over.
 */
#include "sim/Options.h"

#include <algorithm>
#include <map>

#include "sim/Nearest.h"
#include "sim/Timeline.h"

namespace sim {

namespace {

// Accepts decimal digits only, so signs, spaces and hex are refused. The result is written on
// success alone; --devices shares this parser and applies its own range.
bool ParseSeed(const std::string& text, uint64_t& seed)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused
    // outright, leading zeros included.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // Unsigned arithmetic wraps, and a wrapped result no longer divides back to v. With v at
        // 1844674407370955161, a digit 5 still fits, while a digit 6 wraps to 0 and is refused.
        uint64_t next = v * 10 + uint64_t(c - '0');
        if (next / 10 != v)
            return false;
        v = next;
    }
    seed = v;
    return true;
}

// Appends to `out` without clearing it, so a repeated --show adds to the earlier one. Names before
// an unknown one have already been appended when the call fails.
bool SplitCategories(const std::string& name, const std::string& value,
                     std::vector<std::string>& out, std::string& error)
{
    size_t at = 0;
    // The test is <= so that the empty piece after a trailing comma is looked up too: for "wire,"
    // the second pass starts at 5, the size, and takes "" as the name.
    while (at <= value.size()) {
        size_t comma = value.find(',', at);
        std::string c =
            value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const auto& known = TimelineCategories();
        if (std::find(known.begin(), known.end(), c) == known.end()) {
            error = name + ": unknown category \"" + c + "\"" + NearestHint(c, known) +
                    " (categories: world, wire, usb, host, trace, etw, evtlog)";
            return false;
        }
        out.push_back(c);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return true;
}

} // namespace

// Fields that no argument names keep what the caller put in `out`, which is how the defaults
// survive. After a failure `out` may be partly filled. --help does not stop the parse, so a bad
// option after it still fails.
bool ParseAvqsimOptions(const std::vector<std::string>& args, AvqsimOptions& out,
                        std::string& error)
{
    // A new text option needs a field and a row here, plus its line in AvqsimUsage. The maps
    // iterate in sorted order and Nearest returns the first name that extends the word, so
    // "--capture" is answered with "--capture-debug".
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
        {"--time", &AvqsimOptions::time},
    };
    const std::map<std::string, bool AvqsimOptions::*> kFlags = {
        {"--help", &AvqsimOptions::help},       {"-h", &AvqsimOptions::help},
        {"--quiet", &AvqsimOptions::quiet},     {"--list-variants", &AvqsimOptions::listVariants},
        {"--verbose", &AvqsimOptions::verbose},
        {"--no-interface-property-routine", &AvqsimOptions::noInterfacePropertyRoutine},
    };
    const std::map<std::string, std::vector<std::string> AvqsimOptions::*> kLists = {
        {"--show", &AvqsimOptions::show},
        {"--hide", &AvqsimOptions::hide},
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        // Only names starting with two dashes are split, and at the first equals sign: "--fs=a=b"
        // gives --fs the value "a=b". The value is cut out before `name` is shortened, since both
        // come from the same string.
        if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        if (auto f = kFlags.find(name); f != kFlags.end()) {
            if (inlineValue) {
                error = name + " takes no value";
                return false;
            }
            out.*(f->second) = true;
            continue;
        }
        bool isSeed = name == "--seed";
        bool isDevices = name == "--devices";
        auto it = kStrings.find(name);
        auto list = kLists.find(name);
        if (!isSeed && !isDevices && it == kStrings.end() && list == kLists.end()) {
            std::vector<std::string> all = {"--seed", "--devices"};
            for (const auto& [k, v] : kStrings)
                all.push_back(k);
            for (const auto& [k, v] : kFlags)
                all.push_back(k);
            for (const auto& [k, v] : kLists)
                all.push_back(k);
            error = "unknown option " + args[i] + NearestHint(name, all);
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return false;
            }
            // The next argument is consumed as it stands, leading dash or not, which is what lets
            // "--json -" through.
            value = args[++i];
        }
        // Catches both "--json=" and a separate empty argument, so an empty string never replaces
        // a field.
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
        } else if (list != kLists.end()) {
            if (!SplitCategories(name, value, out.*(list->second), error))
                return false;
        } else {
            out.*(it->second) = value;
        }
    }
    // Checked after the loop, so only the last --time counts: "--time x --time none" passes.
    if (out.time != "absolute" && out.time != "relative" && out.time != "none") {
        error = "--time expects absolute, relative or none, not " + out.time;
        return false;
    }
    return true;
}

// Written by hand: option names, the 1..30 range, defaults, categories and exit codes repeat what
// the tables, the checks and Options.h say, so a change there has to be made here too.
std::string AvqsimUsage()
{
    return "usage: avqsim [options]\n"
           "inputs\n"
           "  --controller FILE       controller file (JSON; examples/README.md lists its fields)\n"
           "  --registry FILE         registry values in the Windows .reg text format\n"
           "  --fs DIR                directory standing for C:\\ (firmware images on disk)\n"
           "  --devices N             controllers, each with its device (1..30, default 1)\n"
           "  --script FILE           JSON timeline of actions run after the device started\n"
           "  --platform FILE         JSON platform firmware (UEFI, ACPI, WMI); default empty\n"
           "  --seed N                scheduler seed (default 1)\n"
           "  --no-interface-property-routine\n"
           "                          a system without IoSetDeviceInterfacePropertyData\n"
           "  --scenario NAME         scenario to run (default)\n"
           "outputs\n"
           "  --json FILE             machine-readable summary; - writes it to standard output\n"
           "                          (the timeline and text summary then go to standard error)\n"
           "  --capture-device FILE   btsnoop capture of the HCI traffic below the filter\n"
           "  --capture-host FILE     btsnoop capture of the HCI traffic above the filter\n"
           "  --capture-debug FILE    btsnoop capture of what the debug tool sent and received\n"
           "timeline\n"
           "  --quiet                 print the summary only\n"
           "  --show CAT[,CAT]        print only these categories\n"
           "  --hide CAT[,CAT]        leave these categories out\n"
           "  --verbose               also trace hex dumps that repeat wire lines, and every\n"
           "                          secure-send fragment\n"
           "  --time MODE             absolute (default), relative (since the line before), none\n"
           "other\n"
           "  --list-variants         print the controller variants a controller file can name\n"
           "  --help                  this text\n"
           "exit codes: 0 checks held (or the controller file's \"expect\" held), 1 checks "
           "failed,\n"
           "            2 bad options or input, 3 an output file could not be written\n"
           "\n"
           "timeline legend\n"
           "  time      virtual time in ms since the driver loaded\n"
           "  world     what the simulated world does (load, add, start, scripted steps, checks),\n"
           "            the bootloader's verdict on each image and the driver's prescribed waits\n"
           "  wire      HCI on the USB wire below the filter: -> to the controller, <- from it\n"
           "  usb       USB bus operations (configuration, pipe resets, cancels, faults)\n"
           "  host      the Bluetooth host stack above the filter\n"
           "  trace     the driver's own trace messages\n"
           "  etw       ETW events the driver writes\n"
           "  evtlog    system event-log entries the driver writes\n";
}

} // namespace sim
