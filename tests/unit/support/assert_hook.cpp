// Parameter-check hook for the tests: records each failure and returns, as
// the board's own hook does, so the library call goes on.
#include "assert_hook.h"

#include <utility>

namespace {

std::vector<test::AssertFailure>& failures()
{
    static std::vector<test::AssertFailure> recorded;
    return recorded;
}

} // namespace

void assert_failed(char* file, uint32_t line)
{
    failures().push_back({file, line});
}

namespace test {

std::vector<AssertFailure> take_assert_failures()
{
    return std::exchange(failures(), {});
}

} // namespace test
