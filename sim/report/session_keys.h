// --session-keys FILE: the network's session of its last accepted join,
// written for tools that decode a capture (Wireshark). The file holds
// SECRETS: it is written only when asked for, never echoed anywhere.
//
// One "name value" pair per line, values in hex:
//   dev_addr      DevAddr as a number (most significant digit first)
//   dev_addr_air  DevAddr as it travels (least significant byte first)
//   nwk_skey      network session key
//   app_skey      application session key
#pragma once

#include <string>

#include "join_server.h"

namespace report {

std::string session_keys_text(const sim::Session& s);

bool write_session_keys(const std::string& path, const sim::Session& s, std::string& err);

}  // namespace report
