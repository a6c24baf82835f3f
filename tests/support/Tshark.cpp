/*
 * Runs tshark through the shell and hands back what it prints. Command failures show up in the
 * flag and not as exceptions.
 */
#include "Tshark.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace avqtest {

bool TsharkAvailable()
{
    return std::system("tshark --version >/dev/null 2>&1") == 0;
}

std::string RunTshark(const std::string& file, const std::string& args, bool& ok)
{
    std::string cmd = "tshark -n -r '" + file + "' " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ok = p != nullptr;
    std::string out;
    if (!p)
        return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    // Needs exit status 0, so ok can end false while out still holds what was printed before the
    // failure.
    ok = pclose(p) == 0;
    return out;
}

std::string TempPath(const std::string& suffix)
{
    static std::atomic<int> counter{0};
    auto dir = std::filesystem::temp_directory_path();
    // The process id separates parallel test processes; the counter separates calls within one.
    return (dir / ("avq_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + suffix))
        .string();
}

} // namespace avqtest
