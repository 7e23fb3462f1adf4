// The panel is written page by page, and the simulated controller reports
// each page transfer as a change. Changes closer together than this are one
// refresh of the screen: the terminal shows it once, the power profile marks
// it once.
#pragma once

#include "clock.h"

namespace report {

// Longer than one page transfer (the time between two change reports of one
// screen copy).
inline constexpr sim::cycles_t DISPLAY_REFRESH_GAP = sim::ms_to_cycles(20);

}  // namespace report
