/*
 * Loads a whole file into memory once it is known to be a regular file within a size limit, and
 * separately checks that a path names a directory. Both functions report failure by throwing
 * std::runtime_error with the caller's label and the path in the text.
 */
#include "sim/InputFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

std::string ReadInputFile(const std::string& path, size_t maxBytes, const char* what)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot open ") + what + " " + path + ": " +
                                 std::strerror(errno));
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file tested here is the one read below
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(std::string(what) + " " + path + " is not a regular file");
    }
    if (uint64_t(st.st_size) > maxBytes) {
        ::close(fd);
        throw std::runtime_error(std::string(what) + " " + path + " is too large (" +
                                 std::to_string(st.st_size) + " bytes, at most " +
                                 std::to_string(maxBytes) + ")");
    }
    std::string text;
    text.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
        // The size taken above is a snapshot, so a growing file is caught here, at most one buffer
        // past the limit. Exactly maxBytes is still accepted.
        if (text.size() > maxBytes) {
            ::close(fd);
            throw std::runtime_error(std::string(what) + " " + path + " grew past " +
                                     std::to_string(maxBytes) + " bytes while read");
        }
    }
    ::close(fd);
    return text;
}

void RequireDirectory(const std::string& path, const char* what)
{
    // stat follows symbolic links, so a link to a directory passes.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error(std::string(what) + ": " + path + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error(std::string(what) + ": " + path + " is not a directory");
}

} // namespace sim
