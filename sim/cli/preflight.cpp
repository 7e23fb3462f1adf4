/*
 * Checks before the run that every requested output can be written. Each named output file is
 * created empty and its device and inode are kept, and a later output on the same regular file is
 * refused. A PNG directory is made and probed. check_before_run then checks the --image path's
 * type and size. Each check returns an error message or an empty string and stops at the first
 * error.
 */
#include "preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace cli {

namespace {

// path refers into the Options, so an Output must not outlive them.
struct Output {
    const char* option;
    const std::string& path;
};

std::string why()
{
    return std::strerror(errno);
}

// Creates the file empty (as the run would) and tells which file it is.
std::string make_file(const Output& out, struct stat& st)
{
    // Mode "w" truncates an existing file, so each output starts empty.
    std::FILE* f = std::fopen(out.path.c_str(), "w");
    if (f == nullptr) {
        return "cannot write " + out.path + " (" + out.option + "): " + why();
    }
    // The stat is taken on the open file, so the identity compared later is that of the file
    // reached through any links.
    const int status = ::fstat(::fileno(f), &st);
    std::fclose(f);
    if (status != 0) {
        return "cannot write " + out.path + " (" + out.option + "): " + why();
    }
    return "";
}

// Two outputs in one file would write over each other. Devices (such as
// /dev/null) take any number of writers.
bool same_file(const struct stat& a, const struct stat& b)
{
    // Device and inode are compared, not names, so two spellings of one path, or hard links,
    // match.
    return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory can exist and still refuse files (its permissions, a
// read-only file system): one probe file is made and removed.
std::string check_picture_dir(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        return "cannot make the picture directory " + dir + " (--oled png:DIR)" + (ec ? ": " + ec.message() : "");
    }
    // mkstemp rewrites the trailing XXXXXX in place, so probe must be a modifiable string. The
    // unique name cannot overwrite an existing picture.
    std::string probe = (std::filesystem::path(dir) / ".pelago-sim-probe-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        return "cannot write pictures into " + dir + " (--oled png:DIR): " + why();
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return "";
}

}  // namespace

std::string check_outputs(const Options& o)
{
    const std::vector<Output> outputs{{"--pcap", o.pcap},
                                      {"--air-log", o.air_log},
                                      {"--summary-json", o.summary_json},
                                      {"--session-keys", o.session_keys},
                                      {"--power-profile", o.power_profile},
                                      {"--power-csv", o.power_csv}};
    // Each new file is compared with every earlier one.
    std::vector<std::pair<const Output*, struct stat>> made;
    for (const Output& out : outputs) {
        if (out.path.empty()) {
            continue;
        }
        struct stat st = {};
        if (std::string err = make_file(out, st); !err.empty()) {
            return err;
        }
        for (const auto& [earlier, earlier_st] : made) {
            if (same_file(st, earlier_st)) {
                return std::string(earlier->option) + " and " + out.option + " name the same file (" + out.path +
                       "): each output needs a file of its own";
            }
        }
        made.emplace_back(&out, st);
    }
    if (o.oled == OledMode::Png) {
        return check_picture_dir(o.png_dir);
    }
    return "";
}

std::string check_image_file(const std::string& path)
{
    struct stat st = {};
    // A path that cannot be stat'ed is not refused here.
    if (::stat(path.c_str(), &st) != 0) {
        return "";
    }
    if (S_ISDIR(st.st_mode)) {
        return "--image: " + path + " is a directory, not an image file (pelago-f303.elf)";
    }
    if (!S_ISREG(st.st_mode)) {
        return "--image: " + path + " is not a regular file (a device or a pipe), not an image file";
    }
    if (static_cast<uint64_t>(st.st_size) > MAX_IMAGE_BYTES) {
        // Sizes are shifted right by 20, so the message shows whole MiB rounded down.
        return "--image: " + path + " has " + std::to_string(st.st_size >> 20) + " MiB, more than an image of this chip can have (at most " +
               std::to_string(MAX_IMAGE_BYTES >> 20) + " MiB)";
    }
    return "";
}

std::string check_before_run(const Options& o)
{
    std::string err = check_outputs(o);
    // The image is checked only once every output has passed, and only when --image was given.
    if (err.empty() && !o.image.empty()) {
        err = check_image_file(o.image);
    }
    return err;
}

}  // namespace cli
