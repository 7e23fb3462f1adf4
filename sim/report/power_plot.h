// Drawing the current against time: the axes with their ticks, the trace
// of a span at the resolution of the picture (each pixel column shows the
// lowest and highest current within it and, filled, the mean), and the
// radio's and the core's states as lanes under it.
#pragma once

#include <string>
#include <vector>

#include "power_segment.h"
#include "raster.h"

namespace report {

// Where the data of a plot goes, in pixels.
struct PlotArea {
    int x = 0;
    int y = 0;
    int w = 1;
    int h = 1;
};

// The stretch of time a plot shows; `zero` is the time labelled 0.
struct TimeSpan {
    sim::cycles_t from = 0;
    sim::cycles_t to = 1;
    sim::cycles_t zero = 0;
};

namespace colour {
inline constexpr Rgb BACKGROUND{255, 255, 255};
inline constexpr Rgb TEXT{30, 30, 30};
inline constexpr Rgb AXIS{90, 90, 90};
inline constexpr Rgb GRID{205, 205, 205};
inline constexpr Rgb TRACE{10, 70, 160};
inline constexpr Rgb TRACE_FILL{175, 200, 235};
inline constexpr Rgb CPU_AWAKE{30, 140, 60};
inline constexpr Rgb CPU_ASLEEP{195, 228, 195};
inline constexpr Rgb DISPLAY{140, 60, 170};
inline constexpr Rgb CONSOLE{130, 100, 40};
}  // namespace colour

Rgb radio_colour(sim::Sx1276::State s);
Rgb consumer_colour(Consumer c);

// 1, 2 or 5 times a power of ten, near `span` / `ticks`.
double nice_step(double span, int ticks);
// The smallest multiple of a nice step at or above `value`.
double nice_ceiling(double value);

// The pixel column of time `t` (may lie outside the area).
int x_of(const PlotArea& a, const TimeSpan& s, sim::cycles_t t);

// Time ticks under the area and their labels `label_gap` pixels below it,
// in d, h, min, s, ms or us as the span suits; `caption` after the unit
// ("from the start of TX").
void draw_time_axis(Raster& r, const PlotArea& a, const TimeSpan& s, int label_gap, const std::string& caption);
// Value ticks, labels and grid lines from 0 to `top`, labels left of the area.
void draw_value_axis(Raster& r, const PlotArea& a, double top);

// The supply current over the span; `segments` in time order.
void draw_trace(Raster& r, const PlotArea& a, const TimeSpan& s, double top_ma,
                const std::vector<PowerSegment>& segments);

// Two lanes from `y`, `LANE_HEIGHT` high each, "radio" and "CPU" named on
// the left: per pixel column the radio's busiest state and whether the core
// ran at all.
inline constexpr int LANE_HEIGHT = 10;
void draw_lanes(Raster& r, const PlotArea& a, int y, const TimeSpan& s, const std::vector<PowerSegment>& segments);

}  // namespace report
