/*
 * Encodes bytes to Base64 text and decodes it back strictly, both working on 24-bit groups of
 * three bytes and four characters. Decoding goes through a table built at compile time from the
 * alphabet. Any character outside the alphabet, a stray '=' or nonzero bits under the padding
 * makes the decode return nullopt.
 */
#include "base64.h"

#include <array>

namespace bridge {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int NOT_IN_ALPHABET = -1;

// Every byte value starts as NOT_IN_ALPHABET and only the 64 alphabet characters get their index.
// Indexing through unsigned char keeps bytes above 127 from giving a negative index.
constexpr std::array<int, 256> decode_table()
{
    std::array<int, 256> t{};
    t.fill(NOT_IN_ALPHABET);
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(ALPHABET[i])] = i;
    }
    return t;
}

constexpr std::array<int, 256> DECODE = decode_table();

}  // namespace

std::string base64_encode(const std::vector<uint8_t>& bytes)
{
    std::string out;
    // Rounded up to whole groups of four characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // 1 to 3 bytes in this group; bytes beyond the end stay zero in `group`.
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (n > 1) {
            group |= uint32_t{bytes[i + 1]} << 8;
        }
        if (n > 2) {
            group |= bytes[i + 2];
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // n bytes fill n + 1 characters: one byte gives two characters and "==", two bytes
            // give three and "=". The shift takes the k-th 6-bit field from the top of the 24-bit
            // group.
            out += k <= n ? ALPHABET[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text)
{
    // Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is only looked for in the last group, as "=" or "==". An '=' anywhere else,
        // including "x=" followed by a letter, reaches DECODE as -1 and is refused.
        const std::size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Padded places count as zero so the group still fills 24 bits.
            const int v = k < 4 - pad ? DECODE[static_cast<unsigned char>(text[i + k])] : 0;
            if (v == NOT_IN_ALPHABET) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<uint32_t>(v);
        }
        // Bits under the padding must be zero, or two texts would give the
        // same bytes.
        if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
            return std::nullopt;
        }
        // The top 3 - pad bytes of the group.
        for (std::size_t k = 0; k < 3 - pad; ++k) {
            out.push_back(static_cast<uint8_t>(group >> (16 - 8 * k)));
        }
    }
    return out;
}

}  // namespace bridge
