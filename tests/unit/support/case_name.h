// Names of parameterised test cases: readable and the same from build to
// build (gtest's own would be an index, and the test list would show the
// parameter's bytes). gtest takes letters, digits and underscores only.
#pragma once

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace test {

// "compare not enabled" -> "CompareNotEnabled", "pre-emption beyond 4 bits"
// -> "PreEmptionBeyond4Bits".
inline std::string case_name(std::string_view text)
{
    std::string name;
    bool word_start = true;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) == 0) {
            word_start = true;
            continue;
        }
        name += word_start ? static_cast<char>(std::toupper(c)) : ch;
        word_start = false;
    }
    return name;
}

// A name put together like printf, then made a valid name.
inline std::string case_name_f(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string case_name_f(const char* format, ...)
{
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string name;
    for (const char ch : std::string_view(text)) {
        name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
    }
    return name;
}

} // namespace test
