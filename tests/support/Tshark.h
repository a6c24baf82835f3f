// Reading btsnoop files back with tshark (when it is installed).
#pragma once

#include <string>

namespace avqtest {

bool TsharkAvailable();
// Runs tshark on a file with extra arguments; returns its standard output, or sets ok false.
std::string RunTshark(const std::string& file, const std::string& args, bool& ok);
// A fresh temporary path with the suffix, under the build's temporary directory.
std::string TempPath(const std::string& suffix);

} // namespace avqtest
