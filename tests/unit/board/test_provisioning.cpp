// The test application's provisioning hooks, shared by all board tests: the
// engine fetches the EUIs and the root key through them.
#include "test_provisioning.h"

#include <cstring>

#include "oskelo.h"

namespace provisioning {

const Key ROOT_KEY = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                      0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const Eui ART_EUI = {0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x00, 0x01};
const Eui DEV_EUI = {0x00, 0x04, 0xA3, 0x0B, 0x00, 0x1C, 0x05, 0x30};

}  // namespace provisioning

void os_getArtEui(xref2u1_t buf) { std::memcpy(buf, provisioning::ART_EUI.data(), provisioning::ART_EUI.size()); }
void os_getDevEui(xref2u1_t buf) { std::memcpy(buf, provisioning::DEV_EUI.data(), provisioning::DEV_EUI.size()); }
void os_getDevKey(xref2u1_t buf) { std::memcpy(buf, provisioning::ROOT_KEY.data(), provisioning::ROOT_KEY.size()); }
