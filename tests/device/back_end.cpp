/*
 * Names the back ends and fits a node configuration to one: only the emulated back end gets the
 * image, whose path comes from the build.
 */
#include "back_end.h"

#include <unistd.h>

namespace devtest {

const char* name(BackEnd b)
{
    return b == BackEnd::Native ? "Native" : "Emulated";
}

const std::string& image_path()
{
    static const std::string path = PELAGO_IMAGE;
    return path;
}

bool image_built()
{
    // Read access, not mere existence, decides whether emulated tests run.
    return ::access(image_path().c_str(), R_OK) == 0;
}

std::string no_image_reason()
{
    return "no image at " + image_path() + ": build the target preset first (scripts/test does)";
}

sim::NodeConfig on(BackEnd b, sim::NodeConfig config)
{
    if (b == BackEnd::Emulated) {
        config.image = image_path();
    }
    return config;
}

}  // namespace devtest
