// The library's parameter-check hook, as the tests see it: every failed
// check is recorded (file and line) and the library call carries on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct AssertFailure {
    std::string file;
    uint32_t line;
};

// The failures recorded since the last call, which forgets them.
std::vector<AssertFailure> take_assert_failures();

} // namespace test
