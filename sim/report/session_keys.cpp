/*
 * Formats a join session's address and keys as four hex "name value" lines and writes them to a
 * file that only its owner may read or write. session_keys_text builds the whole text, and
 * write_session_keys writes it with a single fwrite. A failure in open, fdopen, fchmod, write or
 * close returns false with a message in `err`.
 */
#include "session_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace report {

namespace {

std::string hex(const uint8_t* bytes, std::size_t n)
{
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        // Two uppercase digits per byte; `b` holds them and the terminator.
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        s += b;
    }
    return s;
}

}  // namespace

std::string session_keys_text(const sim::Session& s)
{
    // Least significant byte first: DevAddr 0x12345678 gives dev_addr_air 78563412.
    const uint8_t air[4] = {uint8_t(s.dev_addr), uint8_t(s.dev_addr >> 8), uint8_t(s.dev_addr >> 16),
                            uint8_t(s.dev_addr >> 24)};
    char addr[16];
    std::snprintf(addr, sizeof addr, "%08X", unsigned(s.dev_addr));
    return "dev_addr " + std::string(addr) + "\n" + "dev_addr_air " + hex(air, 4) + "\n" + "nwk_skey " +
           hex(s.keys.nwk_skey.data(), s.keys.nwk_skey.size()) + "\n" + "app_skey " +
           hex(s.keys.app_skey.data(), s.keys.app_skey.size()) + "\n";
}

bool write_session_keys(const std::string& path, const sim::Session& s, std::string& err)
{
    // Secrets: readable by the owner only, whatever the umask says.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w");
    // O_CREAT's mode applies only to a new file, so fchmod also narrows an existing one. Until
    // fdopen succeeds the descriptor is closed directly; after that, fclose closes both.
    if (fd >= 0 && (f == nullptr || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)) {
        if (f != nullptr) {
            std::fclose(f);
        } else {
            ::close(fd);
        }
        f = nullptr;
    }
    if (f == nullptr) {
        // errno is still the one the failed open, fdopen or fchmod left.
        err = "cannot write the session keys " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = session_keys_text(s);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose flushes the buffer, so its failure counts as a failed write too.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        err = "cannot write the session keys " + path;
    }
    return ok;
}

}  // namespace report
