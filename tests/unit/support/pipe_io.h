// Whole-buffer reads and writes on a pipe, for tests that run the firmware
// in a child process and hand the results back to the parent.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace test {

// False when the other end went away before everything was written.
inline bool write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything until the writer closes its end.
inline std::string read_all(int fd)
{
    std::string bytes;
    char buffer[1 << 14];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace test
