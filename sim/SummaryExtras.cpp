/*
 * Enriches a run's JSON summary with microsecond times, the commands seen on the wire with their
 * replies, an account of the firmware download, and one line explaining a failure. The download
 * account joins three sources by virtual time: the driver's trace texts say which image or attempt
 * began or ended, the capture gives the fragments, and the firmware model gives the verdicts.
 * AddSummaryExtras must run on a summary that already holds its basic fields, because it reads
 * several of them back. The failure line is built last, from the JSON itself, so the wire and
 * download sections have to be stored first.
 */
#include "sim/SummaryExtras.h"

#include <kmhost/Sinks.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "sim/Bootloader.h"
#include "sim/Capture.h"
#include "sim/Hci.h"
#include "sim/StatusNames.h"
#include "sim/World.h"

namespace sim {

namespace {

using nlohmann::json;

// Opcode of the commands counted as image fragments; FirmwareDownload ignores every other command
// in the capture.
constexpr uint16_t kSecureSend = 0xFC09;

// Virtual time (100 ns units) in microseconds.
double Us(int64_t t)
{
    // Ten units make a microsecond, so 25 becomes 2.5; the double keeps the fraction.
    return double(t) / 10.0;
}

std::string Hex16(uint16_t v)
{
    // Two characters of prefix, four digits and the terminator need 7 bytes, so 8 is enough for a
    // uint16_t.
    char b[8];
    std::snprintf(b, sizeof b, "0x%04X", v);
    return b;
}

std::string Hex8(uint8_t v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v);
    return b;
}

// An unknown status gets an empty name, not null, so readers can take it as a string. The value
// always has eight uppercase digits, and success is recognised elsewhere by comparing it with the
// text "0x00000000".
json StatusJson(uint32_t status)
{
    const char* name = NtStatusName(status);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", status);
    return {{"value", hex}, {"name", name ? name : ""}};
}

// Each command below the filter with its time and the status of the reply that answered it.
json WireCommands(const Capture& c)
{
    json out = json::array();
    const auto& packets = c.Packets();
    // Marks events already claimed as replies, so when the same opcode is sent twice the second
    // command cannot take the first one's answer.
    std::vector<bool> used(packets.size(), false);
    for (size_t i = 0; i < packets.size(); ++i) {
        const CapturedPacket& p = packets[i];
        // A command needs two opcode bytes and a length byte; plen below reads the third.
        if (p.type != HciType::Command || p.data.size() < 3)
            continue;
        uint16_t op = hci::OpcodeOf(p.data);
        // The status stays null when no reply is found, and FailureChain relies on that to tell
        // silence from refusal.
        json cmd = {{"time_us", Us(p.time)},
                    {"opcode", Hex16(op)},
                    {"name", hci::OpcodeName(op)},
                    {"plen", p.data[2]},
                    {"status", nullptr}};
        for (size_t j = i + 1; j < packets.size(); ++j) {
            const CapturedPacket& e = packets[j];
            if (used[j] || e.type != HciType::Event || e.data.size() < 2)
                continue;
            const Bytes& d = e.data;
            // Zero is a real status (success), so -1 stands for "this event does not answer the
            // command".
            int status = -1;
            // The two reply events lay out their fields differently: Command Complete has the
            // opcode at bytes 3 and 4 and the status at 5, while Command Status (0x0F) has the
            // status at 2 and the opcode at 4 and 5. The opcode is little-endian: bytes 09 FC give
            // 0xFC09.
            if (d[0] == hci::kEvtCommandComplete && d.size() >= 6 && (d[3] | d[4] << 8) == op)
                status = d[5];
            else if (d[0] == 0x0F && d.size() >= 6 && (d[4] | d[5] << 8) == op)
                status = d[2];
            if (status < 0)
                continue;
            used[j] = true;
            cmd["status"] = Hex8(uint8_t(status));
            const char* name = HciStatusName(uint8_t(status));
            cmd["status_name"] = name ? name : "";
            cmd["reply_us"] = Us(e.time - p.time);
            break;
        }
        out.push_back(cmd);
    }
    return out;
}

// Keeps the trace time in raw units beside the JSON, so time windows are compared as exact
// integers.
struct ImageLine {
    int64_t time;
    json image;
};

// The download as the driver's traces, the wire and the bootloader tell it.
json FirmwareDownload(const Capture* device, const FirmwareModel* fw)
{
    // These patterns must match the driver's trace wording exactly; a changed message is silently
    // passed over and its image or attempt disappears from the summary. The greedy path group lets
    // a file name contain commas, since the last ", N bytes" is what ends it.
    static const std::regex kEmbedded("^embedded image (\\S+), (\\d+) bytes$");
    static const std::regex kFile("^image file (.+), (\\d+) bytes$");
    static const std::regex kContainer("^container image (.+), entry at (\\d+), (\\d+) bytes$");
    static const std::regex kAttempt("^download attempt (\\d+): 0x([0-9A-Fa-f]{8})$");
    static const std::regex kStreamed("^streamed download: ");
    std::vector<ImageLine> images;
    json attempts = json::array();
    bool streamedNext = false;
    for (const auto& t : kmhost::Sink().Traces()) {
        if (t.log != "default")
            continue;
        std::smatch m;
        if (std::regex_match(t.text, m, kEmbedded)) {
            // Letting it through would also open a new time window and take fragments away from
            // the image before it.
            if (m[1].str() == "(unnamed)")
                continue; // the build value, not an image
            images.push_back({t.time,
                              {{"name", m[1].str()},
                               {"source", {{"kind", "embedded"}}},
                               {"size_bytes", std::stoul(m[2].str())}}});
        } else if (std::regex_match(t.text, m, kFile)) {
            std::string path = m[1].str();
            // With no separator find_last_of returns npos, and npos + 1 wraps to 0, so a bare file
            // name is kept whole.
            images.push_back({t.time,
                              {{"name", path.substr(path.find_last_of("\\/") + 1)},
                               {"source", {{"kind", "file"}, {"path", path}}},
                               {"size_bytes", std::stoul(m[2].str())}}});
        } else if (std::regex_match(t.text, m, kContainer)) {
            std::string path = m[1].str();
            images.push_back(
                {t.time,
                 {{"name", path.substr(path.find_last_of("\\/") + 1) + "@" + m[2].str()},
                  {"source",
                   {{"kind", "container"},
                    {"path", path},
                    {"entry_offset", std::stoul(m[2].str())}}},
                  {"size_bytes", std::stoul(m[3].str())}}});
        } else if (std::regex_search(t.text, kStreamed)) {
            // Remembered until the next attempt line, which reports the engine and clears the
            // flag, so one streamed download does not colour later attempts.
            streamedNext = true;
        } else if (std::regex_match(t.text, m, kAttempt)) {
            uint32_t st = uint32_t(std::strtoul(m[2].str().c_str(), nullptr, 16));
            attempts.push_back({{"attempt", std::stoi(m[1].str())},
                                {"time_us", Us(t.time)},
                                {"driver_status", StatusJson(st)},
                                {"engine", streamedNext ? "streamed" : "reply"}});
            streamedNext = false;
        }
    }
    // Fragments and the bootloader's result per image, by time.
    for (size_t i = 0; i < images.size(); ++i) {
        // An image owns the time from its own trace up to, but not including, the next image's
        // trace; the last one runs to the end. With images at 1000 and 5000, a fragment at 5000
        // belongs to the second. This depends on the traces being in time order.
        const int64_t from = images[i].time;
        const int64_t to = i + 1 < images.size() ? images[i + 1].time : INT64_MAX;
        int fragments = 0;
        int64_t first = -1, last = -1;
        if (device) {
            for (const CapturedPacket& p : device->Packets()) {
                if (p.time < from || p.time >= to || p.type != HciType::Command ||
                    p.data.size() < 3 || hci::OpcodeOf(p.data) != kSecureSend)
                    continue;
                ++fragments;
                if (first < 0)
                    first = p.time;
                last = p.time;
            }
        }
        json& img = images[i].image;
        img["fragments"] = fragments;
        img["time_us"] = Us(from);
        // Measured from the image's trace, not from its first fragment: a trace at 1000 and a last
        // fragment at 3500 give 250 microseconds. A bootloader result in the window replaces this
        // with its own time.
        img["duration_us"] = first < 0 ? 0.0 : Us(last - from);
        // "none" means fragments went out but no verdict is known yet; the loop below overwrites
        // it, and the last result in the window wins.
        img["result"] = fragments == 0 ? "not sent" : "none";
        if (fw) {
            for (const DownloadResult& r : fw->Results()) {
                if (r.time < from || r.time >= to)
                    continue;
                img["result"] = r.silent ? "none" : r.result == 0 ? "accepted" : "rejected";
                img["controller_result"] = Hex8(r.result);
                img["result_event_sent"] = !r.silent;
                if (!r.why.empty())
                    img["reason"] = r.why;
                // An image from disk is known by its file until its header names it.
                if (!r.imageName.empty() && img["source"]["kind"] != "embedded")
                    img["name"] = r.imageName;
                img["duration_us"] = Us(r.time - from);
            }
        }
    }
    // Each attempt takes the result of the last image sent before it ended.
    for (json& a : attempts) {
        const double at = a["time_us"].get<double>();
        a["result"] = "none";
        for (const ImageLine& l : images) {
            // Images without fragments cannot explain an attempt. Without a capture every count is
            // 0, so attempts are then judged by the driver status alone.
            if (Us(l.time) > at || l.image["fragments"].get<int>() == 0)
                continue;
            a["image"] = l.image["name"];
            a["result"] = l.image["result"];
            if (l.image.contains("reason"))
                a["reason"] = l.image["reason"];
            if (l.image.contains("controller_result"))
                a["controller_result"] = l.image["controller_result"];
        }
        // With no verdict from the bootloader, the driver's own success decides. Only the attempt
        // changes; the image entry keeps "none".
        if (a["result"] == "none" && a["driver_status"]["value"] == "0x00000000")
            a["result"] = "accepted";
    }
    json images_ = json::array();
    for (const ImageLine& l : images)
        images_.push_back(l.image);
    return {{"images", images_}, {"attempts", attempts}};
}

} // namespace

void AddSummaryExtras(json& j, const SummarySources& in)
{
    // Figures in microseconds beside the older units.
    if (j.contains("virtual_time_ms"))
        j["virtual_time_us"] = j["virtual_time_ms"].get<double>() * 1000.0;
    for (const char* list : {"event_log", "etw"}) {
        if (!j.contains(list))
            continue;
        for (json& e : j[list])
            if (e.contains("time") && e["time"].is_number())
                e["time_us"] = Us(e["time"].get<int64_t>());
    }
    json inputs = {{"seed", in.options ? in.options->seed : 0}};
    if (in.options) {
        inputs["controller_file"] = in.options->controllerFile;
        inputs["registry_file"] = in.options->registryFile;
        inputs["fs"] = in.options->fsRoot;
    }
    inputs["variant"] = in.variant.empty() ? "FENWRIK_A0" : in.variant;
    j["inputs"] = inputs;
    if (in.device)
        j["wire"] = WireCommands(*in.device);
    json fd = FirmwareDownload(in.device, in.firmware);
    // This reference is still read while "recovered" is inserted into fd; that works because
    // nlohmann::json keeps objects in a std::map, whose elements do not move on insertion.
    const json& attempts = fd["attempts"];
    const json usb = j.value("controller", json::object()).value("usb", json::object());
    const int reenumerations = usb.value("reenumerations", 0);
    bool anyRejected = false;
    for (const json& img : fd["images"])
        anyRejected |= img.value("result", "") == "rejected";
    // One clean attempt without re-enumeration is not a recovery; two attempts ending in a started
    // device are.
    const bool ended = j.value("device", "") == "started";
    // Recovery: the device came up although an attempt failed or the bus re-enumerated it.
    fd["recovered"] = ended && (anyRejected || attempts.size() > 1 || reenumerations > 0);
    fd["reenumerations"] = reenumerations;
    j["firmware_download"] = fd;
    if (!in.failures.empty())
        j["failure_chain"] = FailureChain(j);
}

// Collects causes from earliest to latest and prints them reversed, for example "step: ... <-
// driver: download attempt 2 ended ... <- controller rejected ...". Any part may be absent, and
// with none the result is an empty string.
std::string FailureChain(const json& j)
{
    std::vector<std::string> parts;
    std::string verdict;
    const json fd = j.value("firmware_download", json::object());
    for (const json& img : fd.value("images", json::array())) {
        const std::string result = img.value("result", "");
        // A missing verdict counts as a cause only when the bootloader gave a reason for it.
        if (result != "rejected" && !(result == "none" && img.contains("reason")))
            continue;
        std::string s =
            result == "rejected"
                ? "controller rejected " + img.value("name", std::string("?")) + " with result " +
                      img.value("controller_result", std::string("?"))
                : "controller gave no verdict on " + img.value("name", std::string("?"));
        if (img.contains("reason"))
            s += " (" + img["reason"].get<std::string>() + ")";
        verdict = s; // the last one before the failure
    }
    if (!verdict.empty())
        parts.push_back(verdict);
    if (parts.empty()) {
        // The last command the controller refused, when no image was.
        std::string refused;
        for (const json& c : j.value("wire", json::array())) {
            // Unanswered commands (null) and successes are skipped; with no break, the last
            // refusal remains.
            if (!c["status"].is_string() || c["status"] == "0x00")
                continue;
            refused = "controller answered " + c.value("name", std::string("?")) + " with " +
                      c["status"].get<std::string>() + " " + c.value("status_name", "");
        }
        if (!refused.empty())
            parts.push_back(refused);
    }
    const json attempts = fd.value("attempts", json::array());
    // Points into the local copy above, so that copy must outlive it. The last failing attempt is
    // the one kept.
    const json* failed = nullptr;
    for (const json& a : attempts)
        if (a["driver_status"]["value"] != "0x00000000")
            failed = &a;
    if (failed) {
        const json& a = *failed;
        std::string v = a["driver_status"]["value"];
        std::string name = a["driver_status"]["name"];
        parts.push_back("driver: download attempt " + std::to_string(a["attempt"].get<int>()) +
                        " ended " + (name.empty() ? v : name + " (" + v + ")"));
    }
    const json failures = j.value("failures", json::array());
    if (!failures.empty()) {
        std::string f = failures.back();
        // The step's own status, by name.
        static const std::regex kStatus("0x([0-9A-Fa-f]{8})");
        std::smatch m;
        // Only the first eight-digit value is named: "got 0xC0000001" becomes "got
        // STATUS_UNSUCCESSFUL (0xC0000001)". The match refers into f, so the new text is built
        // completely before f is assigned, and m must not be used afterwards.
        if (std::regex_search(f, m, kStatus)) {
            uint32_t st = uint32_t(std::strtoul(m[1].str().c_str(), nullptr, 16));
            if (const char* n = NtStatusName(st))
                f = m.prefix().str() + n + " (" + m[0].str() + ")" + m.suffix().str();
        }
        parts.push_back("step: " + f);
    }
    // The step first, then what led to it.
    std::string out;
    for (auto p = parts.rbegin(); p != parts.rend(); ++p)
        out += (out.empty() ? "" : " <- ") + *p;
    return out;
}

} // namespace sim
