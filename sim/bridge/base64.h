// Base64 (the standard alphabet, with '=' padding) as the packet-forwarder
// protocol carries a frame's bytes in its JSON. Decoding is strict: a text
// that is not the exact encoding of some bytes is refused, so a corrupted
// datagram cannot become a shorter or longer frame on the air.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

std::string base64_encode(const std::vector<uint8_t>& bytes);

// Nullopt for a wrong length, a character outside the alphabet, padding
// anywhere but at the end, or padding that hides set bits.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace bridge
