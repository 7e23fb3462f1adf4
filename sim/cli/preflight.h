// What is checked before anything is simulated, so that a long run neither
// ends in an output it cannot write nor starts on a file that is no image:
// each returns "" when all is well, else the message for the user (the
// command line's exit status 2).
#pragma once

#include <cstdint>
#include <string>

#include "options.h"

namespace cli {

// An ELF file for a chip with 256 KiB of flash is far smaller, debug
// information and all; a file beyond this is no image of it.
inline constexpr uint64_t MAX_IMAGE_BYTES = 64ull << 20;

// Every output file can be made (each is created empty now), no two
// outputs name one file, and the picture directory of --oled png:DIR takes
// a file.
std::string check_outputs(const Options& o);

// The file --image names is a regular file of at most MAX_IMAGE_BYTES (a
// directory, a device such as /dev/zero or a pipe is refused before it is
// read). One that does not exist is left to the image loader to tell.
std::string check_image_file(const std::string& path);

// Both of the above, as the run needs them.
std::string check_before_run(const Options& o);

}  // namespace cli
