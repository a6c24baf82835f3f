// Reading the world's input files (controller JSON, .reg, script, platform): regular files of a
// bounded size only, so that a FIFO or /dev/zero is refused instead of read forever.
#pragma once

#include <cstddef>
#include <string>

namespace sim {

constexpr size_t kMaxJsonInputBytes = 16u << 20; // 16 MiB
constexpr size_t kMaxRegInputBytes = 64u << 20;  // 64 MiB

// The whole file. Throws std::runtime_error naming `what` and the path when it cannot be opened,
// is not a regular file or is larger than `maxBytes`.
std::string ReadInputFile(const std::string& path, size_t maxBytes, const char* what);

// Throws std::runtime_error naming the path when it is not a directory.
void RequireDirectory(const std::string& path, const char* what);

} // namespace sim
