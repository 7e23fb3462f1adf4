// The test application's provisioning: the EUIs and root key that the
// board tests' os_getArtEui, os_getDevEui and os_getDevKey deliver, as the
// device holds them (EUIs least significant byte first).
#pragma once

#include <array>
#include <cstdint>

namespace provisioning {

using Key = std::array<uint8_t, 16>;
using Eui = std::array<uint8_t, 8>;

extern const Key ROOT_KEY;
extern const Eui ART_EUI;
extern const Eui DEV_EUI;

}  // namespace provisioning
