// Bytes as the tests print and compare them: two upper-case hex digits a
// byte, nothing between.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace test {

inline std::string hex_text(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char digits[3];
    for (const uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        out += digits;
    }
    return out;
}

}  // namespace test
