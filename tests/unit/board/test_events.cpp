// The application hook of the board tests.
#include "test_events.h"

void onEvent(ev_t e)
{
    test::g_events.push_back({e, os_getTime(), KELO});
    if (test::g_onEvent) {
        test::g_onEvent(e);
    }
}
