/*
 * Draws the power profile into a raster: a current trace, radio and CPU state lanes, and time and
 * value axes with labelled ticks. Each plot column covers an equal slice of the time span.
 * draw_trace and draw_lanes summarise the segments overlapping each slice. The trace shows the
 * mean current filled from zero, with the minimum-to-maximum range drawn over it. The lanes show
 * the busiest radio state and whether the CPU ran. nice_step and nice_ceiling pick round tick
 * steps and a round top for the value axis.
 */
#include "power_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "label_font.h"

namespace report {

namespace {

using State = sim::Sx1276::State;

double seconds_between(sim::cycles_t a, sim::cycles_t b)
{
    return (double(b) - double(a)) / double(sim::CPU_HZ);
}

// The segments that overlap [from, to): a range of `segments`.
struct Overlap {
    std::vector<PowerSegment>::const_iterator begin;
    std::vector<PowerSegment>::const_iterator end;
};

Overlap overlapping(const std::vector<PowerSegment>& segments, sim::cycles_t from, sim::cycles_t to)
{
    // Segments are in time order, so upper_bound finds the first one ending after `from`; the scan
    // then takes every segment that starts before `to`.
    const auto first = std::upper_bound(segments.begin(), segments.end(), from,
                                        [](sim::cycles_t t, const PowerSegment& s) { return t < s.end; });
    auto last = first;
    while (last != segments.end() && last->start < to) {
        ++last;
    }
    return {first, last};
}

// The time the pixel column `col` of the area starts at.
sim::cycles_t column_start(const PlotArea& a, const TimeSpan& s, int col)
{
    const double span = double(s.to - s.from);
    return s.from + sim::cycles_t(span * col / a.w);
}

int y_of(const PlotArea& a, double value, double top)
{
    const double f = std::clamp(value / top, 0.0, 1.0);
    // Zero maps to the bottom row and `top` to the top row, and values past either end are
    // clamped. Example: with h 101, half of top lands on row a.y + 50.
    return a.y + a.h - 1 - int(std::lround(f * (a.h - 1)));
}

// Which radio state a lane column shows: the one that draws most.
int radio_rank(State s)
{
    // A brief transmission inside a wide column still shows, because Tx outranks every other
    // state.
    switch (s) {
    case State::Tx:
        return 4;
    case State::Rx:
        return 3;
    case State::Synth:
        return 2;
    case State::Standby:
        return 1;
    case State::Sleep:
    case State::Count:
        break;
    }
    return 0;
}

struct Unit {
    double per_second;
    const char* name;
};

Unit unit_for(double span_s)
{
    // Picks the largest unit the span holds a few of: a 10-minute span is labelled in min, a
    // 90-second one in s.
    if (span_s >= 3 * 86400.0) {
        return {1.0 / 86400, "d"};
    }
    if (span_s >= 3 * 3600.0) {
        return {1.0 / 3600, "h"};
    }
    if (span_s >= 5 * 60.0) {
        return {1.0 / 60, "min"};
    }
    if (span_s >= 2.0) {
        return {1.0, "s"};
    }
    if (span_s >= 2e-3) {
        return {1e3, "ms"};
    }
    return {1e6, "us"};
}

std::string tick_label(double value, double step)
{
    // As many decimals as the step needs, no more.
    const int decimals = step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace

Rgb radio_colour(State s)
{
    switch (s) {
    case State::Sleep:
        return {200, 200, 200};
    case State::Standby:
        return {235, 190, 50};
    case State::Synth:
        return {240, 130, 40};
    case State::Tx:
        return {205, 35, 35};
    case State::Rx:
    case State::Count:
        break;
    }
    // Rx falls through to this blue.
    return {40, 110, 215};
}

Rgb consumer_colour(Consumer c)
{
    switch (c) {
    case Consumer::McuAsleep:
        return {150, 205, 150};
    case Consumer::McuAwake:
        return {30, 130, 55};
    case Consumer::RadioStandby:
        return radio_colour(State::Standby);
    case Consumer::RadioRx:
        return radio_colour(State::Rx);
    case Consumer::RadioTx:
        return radio_colour(State::Tx);
    case Consumer::RadioSynth:
        return radio_colour(State::Synth);
    case Consumer::RadioSleep:
    case Consumer::Count:
        break;
    }
    // Radio sleep shares this grey with anything unnamed.
    return {120, 120, 120};
}

double nice_step(double span, int ticks)
{
    if (!(span > 0) || ticks < 1) {
        return 1.0;
    }
    // Rounds the raw step up to 1, 2 or 5 times a power of ten. Example: a span of 37 over 8 ticks
    // gives raw 4.625 and step 5; a raw step of 7 gives 10.
    const double raw = span / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (raw <= m * power) {
            return m * power;
        }
    }
    return 10.0 * power;
}

double nice_ceiling(double value)
{
    if (!(value > 0)) {
        return 1.0;
    }
    const double step = nice_step(value, 5);
    // Example: 37 gives step 10 and ceiling 40. The epsilon keeps an exact multiple such as 40 at
    // 40.
    return std::ceil(value / step - 1e-9) * step;
}

int x_of(const PlotArea& a, const TimeSpan& s, sim::cycles_t t)
{
    // Far outside is as good as just outside, and stays an int.
    const double f = std::clamp((double(t) - double(s.from)) / double(s.to - s.from), -1.0, 2.0);
    // Example: a time half a span past the end clamps to 2.0, that is two widths right of a.x; a
    // time inside the span maps to its column.
    return a.x + int(std::floor(f * a.w));
}

void draw_time_axis(Raster& r, const PlotArea& a, const TimeSpan& s, int label_gap, const std::string& caption)
{
    const double from = seconds_between(s.zero, s.from);
    const double to = seconds_between(s.zero, s.to);
    const Unit u = unit_for(to - from);
    const double step = nice_step((to - from) * u.per_second, 8);
    const int label_y = a.y + a.h + label_gap;
    // Ticks start at the first multiple of the step at or after the span's start, in the chosen
    // unit, and run to its end with a small tolerance.
    for (double v = std::ceil(from * u.per_second / step) * step; v <= to * u.per_second + 1e-9; v += step) {
        const int x = a.x + int(std::floor((v / u.per_second - from) / (to - from) * a.w));
        r.dotted_vline(x, a.y, a.y + a.h - 1, colour::GRID);
        r.vline(x, a.y + a.h, a.y + a.h + 3, colour::AXIS);
        // A value within half a step of zero prints as 0, so accumulated error does not show as a
        // tiny or negative number.
        const std::string label = tick_label(std::abs(v) < step / 2 ? 0.0 : v, step);
        draw_text(r, x - text_width(label) / 2, label_y, label, colour::TEXT);
    }
    const std::string unit = std::string(u.name) + " " + caption;
    draw_text(r, a.x + a.w - text_width(unit), label_y + LINE_HEIGHT + 1, unit, colour::AXIS);
}

void draw_value_axis(Raster& r, const PlotArea& a, double top)
{
    const double step = nice_step(top, 4);
    // The tolerance lets the tick at `top` itself be drawn after the steps have added up.
    for (double v = 0; v <= top + step * 1e-6; v += step) {
        const int y = y_of(a, v, top);
        r.dotted_hline(a.x, a.x + a.w - 1, y, colour::GRID);
        r.hline(a.x - 4, a.x - 1, y, colour::AXIS);
        const std::string label = tick_label(v, step);
        // Raised 3 pixels so the 7-row glyph sits centred on its grid line.
        draw_text(r, a.x - 6 - text_width(label), y - 3, label, colour::TEXT);
    }
    r.vline(a.x - 1, a.y, a.y + a.h - 1, colour::AXIS);
    r.hline(a.x - 1, a.x + a.w - 1, a.y + a.h, colour::AXIS);
}

void draw_trace(Raster& r, const PlotArea& a, const TimeSpan& s, double top_ma,
                const std::vector<PowerSegment>& segments)
{
    for (int col = 0; col < a.w; ++col) {
        const sim::cycles_t from = column_start(a, s, col);
        // Each column is at least one cycle long, so a span shorter than the plot width still
        // gives every column a slice.
        const sim::cycles_t to = std::max(column_start(a, s, col + 1), from + 1);
        const Overlap o = overlapping(segments, from, to);
        if (o.begin == o.end) {
            continue;
        }
        double low = 1e300;
        double high = 0;
        double mas = 0;
        for (auto it = o.begin; it != o.end; ++it) {
            const double ma = current_ma(*it);
            low = std::min(low, ma);
            high = std::max(high, ma);
            const sim::cycles_t a0 = std::max(from, it->start);
            const sim::cycles_t a1 = std::min(to, it->end);
            mas += ma * double(a1 - a0) / double(sim::CPU_HZ);
        }
        // The mean is the column's charge divided by its full length.
        const double mean = mas / (double(to - from) / double(sim::CPU_HZ));
        const int x = a.x + col;
        r.vline(x, y_of(a, 0, top_ma), y_of(a, mean, top_ma), colour::TRACE_FILL);
        r.vline(x, y_of(a, low, top_ma), y_of(a, high, top_ma), colour::TRACE);
    }
}

void draw_lanes(Raster& r, const PlotArea& a, int y, const TimeSpan& s, const std::vector<PowerSegment>& segments)
{
    draw_text(r, a.x - 6 - text_width("radio"), y + 1, "radio", colour::TEXT);
    draw_text(r, a.x - 6 - text_width("CPU"), y + LANE_HEIGHT + 1, "CPU", colour::TEXT);
    for (int col = 0; col < a.w; ++col) {
        const sim::cycles_t from = column_start(a, s, col);
        const sim::cycles_t to = std::max(column_start(a, s, col + 1), from + 1);
        const Overlap o = overlapping(segments, from, to);
        if (o.begin == o.end) {
            continue;
        }
        State busiest = o.begin->radio;
        bool ran = false;
        for (auto it = o.begin; it != o.end; ++it) {
            if (radio_rank(it->radio) > radio_rank(busiest)) {
                busiest = it->radio;
            }
            // The CPU lane shows awake if the core ran in any part of the column.
            ran = ran || !it->cpu_asleep;
        }
        // Each lane leaves one pixel free at its top and bottom edges.
        r.vline(a.x + col, y + 1, y + LANE_HEIGHT - 2, radio_colour(busiest));
        r.vline(a.x + col, y + LANE_HEIGHT + 1, y + 2 * LANE_HEIGHT - 2, ran ? colour::CPU_AWAKE : colour::CPU_ASLEEP);
    }
}

}  // namespace report
