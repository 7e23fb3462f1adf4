// The two back ends a device test runs on: the firmware compiled for the PC
// (native) and the flashable image of this tree on the emulated core. One
// test, both back ends: what holds for the host build must hold for the
// binary a user flashes.
#pragma once

#include <string>

#include "node.h"

namespace devtest {

enum class BackEnd { Native, Emulated };

// "Native", "Emulated": for test names.
const char* name(BackEnd b);

// build/target/pelago-f303.elf of this tree (scripts/test builds it before
// the tests run).
const std::string& image_path();
bool image_built();
// Why an emulated test cannot run, for its skip message.
std::string no_image_reason();

// `config` for back end `b`: with the image when emulated.
sim::NodeConfig on(BackEnd b, sim::NodeConfig config = {});

}  // namespace devtest

// Skips an emulated test when the image has not been built.
#define SKIP_WITHOUT_IMAGE(back_end)                                                                  \
    do {                                                                                              \
        if ((back_end) == ::devtest::BackEnd::Emulated && !::devtest::image_built()) {                \
            GTEST_SKIP() << ::devtest::no_image_reason();                                             \
        }                                                                                             \
    } while (0)
