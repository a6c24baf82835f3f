// The JSON summary of every example (controller files, one per variant and per firmware knob,
// and the scenario scripts) against the schema documented in examples/summary.schema.json;
// a cold boot of each catalogue variant by name; a failure's summary names its cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "catalogue/FwVariants.h"
#include "sim/Script.h"
#include "sim/World.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the simulated world on the example files and checks the JSON summary it returns, both
// against the schema and for particular values. ReadJson and JsonFiles load the inputs,
// RunController turns one controller file into a summary, and Validate walks schema and summary
// together, appending a line to errors for each mismatch. A summary conforms when that list is
// still empty, so callers start each check with an empty list. The last test writes a firmware
// image to a temporary folder and boots from there.
fs::path Examples()
{
    // The path comes from where this source was compiled, so the source tree must still be there
    // when the test runs.
    return fs::path(__FILE__).parent_path() / ".." / ".." / "examples";
}

json ReadJson(const fs::path& p)
{
    std::ifstream f(p);
    // A file that cannot be opened reads as empty input, which json::parse answers with an
    // exception, so a wrong path fails the test.
    return json::parse(f);
}

bool HasType(const json& v, const std::string& t)
{
    if (t == "object")
        return v.is_object();
    if (t == "array")
        return v.is_array();
    if (t == "string")
        return v.is_string();
    // An integer also passes as "number" below, but 1.5 passes only as "number".
    if (t == "integer")
        return v.is_number_integer();
    if (t == "number")
        return v.is_number();
    if (t == "boolean")
        return v.is_boolean();
    if (t == "null")
        return v.is_null();
    // An unknown type name matches nothing, so a misspelt type in the schema shows up as an error.
    return false;
}

// The subset of JSON Schema the summary's schema uses.
void Validate(const json& schema, const json& v, const std::string& path,
              std::vector<std::string>& errors)
{
    // The schema gives either one type name or a list of them, such as a type together with
    // "null"; matching one of the list is enough.
    if (schema.contains("type")) {
        bool ok = false;
        if (schema["type"].is_string())
            ok = HasType(v, schema["type"]);
        else
            for (const json& t : schema["type"])
                ok |= HasType(v, t);
        if (!ok) {
            errors.push_back(path + ": " + v.dump().substr(0, 60) + " is not " +
                             schema["type"].dump());
            // With the wrong type, the checks below would only add follow-on errors for the same
            // value.
            return;
        }
    }
    if (schema.contains("enum") &&
        std::find(schema["enum"].begin(), schema["enum"].end(), v) == schema["enum"].end())
        errors.push_back(path + ": " + v.dump() + " not in " + schema["enum"].dump());
    // regex_search accepts a match anywhere in the string, so a pattern must carry its own ^ and $
    // to bind the whole value.
    if (schema.contains("pattern") && v.is_string() &&
        !std::regex_search(v.get<std::string>(), std::regex(schema["pattern"].get<std::string>())))
        errors.push_back(path + ": " + v.dump() + " does not match " + schema["pattern"].dump());
    if (v.is_object()) {
        for (const json& r : schema.value("required", json::array()))
            if (!v.contains(r))
                errors.push_back(path + ": missing " + r.get<std::string>());
        // Members listed in properties are checked recursively, with the path growing to something
        // like summary.wire[0].opcode. Other members are errors only if the schema sets
        // additionalProperties to false; when it is absent they are allowed.
        const json props = schema.value("properties", json::object());
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (props.contains(it.key()))
                Validate(props[it.key()], it.value(), path + "." + it.key(), errors);
            else if (schema.value("additionalProperties", true) == false)
                errors.push_back(path + ": unexpected member " + it.key());
        }
    }
    if (v.is_array() && schema.contains("items"))
        for (size_t i = 0; i < v.size(); ++i)
            Validate(schema["items"], v[i], path + "[" + std::to_string(i) + "]", errors);
}

std::vector<fs::path> JsonFiles(const fs::path& dir)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".json")
            out.push_back(e.path());
    // directory_iterator gives no fixed order; sorting makes every run visit the files in the same
    // sequence. Subdirectories are not entered.
    std::sort(out.begin(), out.end());
    return out;
}

json RunController(const fs::path& file)
{
    World w({.controllerFile = file.string()});
    // The scenario's result is ignored on purpose, since some examples describe a boot that fails
    // and their summary is wanted just the same.
    w.RunDefaultScenario();
    return w.Summary();
}

TEST(SummarySchema, EveryExampleSummaryFollowsTheSchema)
{
    const json schema = ReadJson(Examples() / "summary.schema.json");
    std::vector<fs::path> controllers;
    // The empty name stands for examples/ itself. The schema lies there too and also ends in
    // .json, so a top-level "mode" member decides which files are controllers.
    for (const char* dir : {"", "variants", "firmware"})
        for (const fs::path& p : JsonFiles(Examples() / dir))
            if (ReadJson(p).contains("mode"))
                controllers.push_back(p);
    // Without a lower bound, a wrong directory or filter would leave the loop below with nothing
    // to check and the test would pass.
    ASSERT_GE(controllers.size(), 7u + 6u);
    for (const fs::path& p : controllers) {
        std::vector<std::string> errors;
        Validate(schema, RunController(p), "summary", errors);
        EXPECT_TRUE(errors.empty()) << p << ": " << ::testing::PrintToString(errors);
    }
    for (const fs::path& p : JsonFiles(Examples() / "scenarios")) {
        Script script = LoadScript(p.string());
        WorldOptions o;
        o.controllerJson = R"({"mode": "bootloader"})";
        // Must come before the World is built, because the options are read from o when it is
        // constructed.
        UseScriptMachine(script, o);
        World w(o);
        w.RunScript(script);
        std::vector<std::string> errors;
        Validate(schema, w.Summary(), "summary", errors);
        EXPECT_TRUE(errors.empty()) << p << ": " << ::testing::PrintToString(errors);
    }
}

// The validator itself catches what it is there for.
TEST(SummarySchema, ValidatorRefusesWrongSummaries)
{
    const json schema = ReadJson(Examples() / "summary.schema.json");
    json s = RunController(Examples() / "variants" / "FENWRIK_A0.json");
    std::vector<std::string> errors;
    Validate(schema, s, "summary", errors);
    // The unchanged summary has to conform first; otherwise an error it already had would make
    // every change below look detected.
    ASSERT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    // Each function breaks one thing: a missing member, a device state that is not allowed, an
    // opcode in lower-case hex, and an unknown source kind deep inside nested arrays and objects.
    for (auto mutate : std::vector<std::function<void(json&)>>{
             [](json& j) { j.erase("virtual_time_us"); }, [](json& j) { j["device"] = "gone"; },
             [](json& j) { j["wire"][0]["opcode"] = "0xfc0b"; },
             [](json& j) { j["firmware_download"]["images"][0]["source"]["kind"] = "cloud"; }}) {
        json bad = s;
        mutate(bad);
        // Validate only appends, so errors from the previous change must be cleared or they would
        // satisfy this check.
        errors.clear();
        Validate(schema, bad, "summary", errors);
        EXPECT_FALSE(errors.empty()) << bad.dump().substr(0, 200);
    }
}

// Every catalogue variant boots cold by name, with its own secure image, in one unit of time.
TEST(SummarySchema, EveryVariantBootsColdByName)
{
    for (const fwgen::Variant& v : fwgen::Variants()) {
        SCOPED_TRACE(v.name);
        fs::path file = Examples() / "variants" / (std::string(v.name) + ".json");
        ASSERT_TRUE(fs::exists(file)) << "examples/ has one file per variant";
        ASSERT_NE(fwgen::FindNotes(v.name), nullptr) << "--list-variants describes it";
        json s = RunController(file);
        EXPECT_EQ(s["device"], "started");
        EXPECT_EQ(s["inputs"]["variant"], v.name);
        EXPECT_EQ(s["controller"]["mode"], "operational");
        const json& images = s["firmware_download"]["images"];
        // The secure image, then at most the variant's patch looked up after the boot.
        ASSERT_GE(images.size(), 1u);
        ASSERT_LE(images.size(), 2u);
        // The name is built from the variant's own, so booting with another variant's image would
        // fail here.
        EXPECT_EQ(images[0]["name"], std::string("sfi_") + v.name);
        if (images.size() == 2) {
            EXPECT_EQ(images[1]["name"], std::string("bseq_") + v.name);
        }
        EXPECT_EQ(images[0]["source"]["kind"], "embedded");
        EXPECT_EQ(images[0]["result"], "accepted");
        // More than ten fragments shows that the image really went over in pieces.
        EXPECT_GT(images[0]["fragments"].get<int>(), 10);
        EXPECT_DOUBLE_EQ(s["virtual_time_us"].get<double>(),
                         s["virtual_time_ms"].get<double>() * 1000.0);
    }
}

// A failure's summary gives the chain: the step, the driver's status by name, the controller's
// verdict with the bootloader's reason; each command on the wire carries its status.
TEST(SummarySchema, FailureNamesItsCause)
{
    // Each string in chain must occur somewhere in failure_chain. Their order is not checked, and
    // other text may stand around them.
    struct Case {
        const char* file;
        std::vector<std::string> chain;
    } cases[] = {
        {"rejected-image.json",
         {"step: start after re-enumeration failed with STATUS_UNSUCCESSFUL (0xC0000001)",
          "driver: download attempt 0 ended STATUS_UNSUCCESSFUL (0xC0000001)",
          "controller rejected sfi_FENWRIK_A0 with result 0x03 (injected fault "
          "(\"firmware\".\"reject_images\"))"}},
        {"firmware/silent-boot.json", {"AVQ_STATUS_BOOT_FAILED (0xC006000A)"}},
        {"firmware/silent-result.json", {"no result event sent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        json s = RunController(Examples() / c.file);
        ASSERT_TRUE(s.contains("failure_chain"));
        for (const std::string& part : c.chain)
            EXPECT_NE(s["failure_chain"].get<std::string>().find(part), std::string::npos)
                << s["failure_chain"];
    }
    json ok = RunController(Examples() / "recovery-retry.json");
    EXPECT_EQ(ok["device"], "started");
    EXPECT_TRUE(ok["firmware_download"]["recovered"]);
    // The first attempt's image is refused and the second's accepted, so the summary must keep
    // both attempts and not just the one that worked.
    EXPECT_EQ(ok["firmware_download"]["attempts"].size(), 2u);
    EXPECT_EQ(ok["firmware_download"]["images"][0]["result"], "rejected");
    EXPECT_EQ(ok["firmware_download"]["images"][1]["result"], "accepted");
    // One matching command anywhere on the wire is enough, but it must meet all four conditions
    // itself: opcode, status, status name and a time above zero.
    bool readVersionAnswered = false;
    for (const json& cmd : ok["wire"])
        readVersionAnswered |= cmd["opcode"] == "0xFC05" && cmd["status"] == "0x00" &&
                               cmd["status_name"] == "Success" && cmd["time_us"] > 0;
    EXPECT_TRUE(readVersionAnswered);
}

// An image from disk is named with where it came from: the container and its entry, or the single
// file and its path.
TEST(SummarySchema, ImageOnDiskNamesItsSource)
{
    const fwgen::Image* img = nullptr;
    for (const fwgen::Image& i : fwgen::Images())
        if (std::string(i.name) == "sfi_FENWRIK_A0")
            img = &i;
    ASSERT_NE(img, nullptr);
    for (bool container : {true, false}) {
        SCOPED_TRACE(container ? "container" : "single file");
        // The process id keeps parallel test runs apart, and the last letter keeps the two passes
        // of this loop apart.
        fs::path root = fs::temp_directory_path() /
                        ("avq-summary-fs-" + std::to_string(::getpid()) + (container ? "c" : "s"));
        fs::path folder = root / "Program Files" / "Arvex" / "Bluetooth";
        fs::remove_all(root);
        fs::create_directories(folder);
        std::vector<uint8_t> bytes =
            container ? fwgen::BuildContainer({img}) : fwgen::BuildImage(*img);
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the World opens it.
        std::ofstream(folder / (container ? std::string("avqfw.dat") : fwgen::ImageFileName(*img)),
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
        World w({.controllerJson = R"({"mode": "bootloader"})",
                 .registryFile = (Examples() / "registry-custom-fw.reg").string(),
                 .fsRoot = root.string()});
        EXPECT_TRUE(w.RunDefaultScenario());
        json s = w.Summary();
        const json& images = s["firmware_download"]["images"];
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0]["name"], "sfi_FENWRIK_A0") << "as its header names it";
        EXPECT_EQ(images[0]["source"]["kind"], container ? "container" : "file");
        std::string path = images[0]["source"]["path"];
        EXPECT_NE(path.find(container ? "avqfw.dat" : fwgen::ImageFileName(*img)),
                  std::string::npos)
            << path;
        // Only an image inside a container has an offset to report; for a single file the member
        // must be absent, not zero.
        EXPECT_EQ(images[0]["source"].contains("entry_offset"), container);
        EXPECT_EQ(s["inputs"]["fs"], root.string());
        fs::remove_all(root);
    }
}

} // namespace
} // namespace sim
