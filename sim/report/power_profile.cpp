/*
 * Lays out the whole power profile on one fixed-size raster: a header of totals, then panels
 * stacked downward, each drawn at the y the one above returns, so draw_power_profile has to call
 * them in order. The cycle, busy and zoom panels share one current scale taken from the chosen
 * cycle's highest segment current, so their heights compare directly. The run panel scales its own
 * stacked bars. Marks gathered from the radio events and the cycle's console and display markers
 * are sorted by time, then drawn as short ticks on the cycle panel and as named, row-packed labels
 * on the busy panel.
 */
#include "power_profile.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "label_font.h"
#include "power_plot.h"

namespace report {

namespace {

constexpr int LEFT = 80;                  // room for the value labels and lane names
constexpr int RIGHT = 20;
constexpr int PLOT_WIDTH = PROFILE_WIDTH - LEFT - RIGHT;
constexpr int LABEL_ROWS = 6;             // rows of mark names above the busy part
constexpr std::size_t LABEL_CHARS = 28;   // a longer console line is cut
constexpr Rgb TX_COLOUR{205, 35, 35};
constexpr Rgb RX_COLOUR{40, 110, 215};

// Something named on the time axis.
struct Mark {
    sim::cycles_t at;
    Rgb colour;
    std::string label;
};

// Fills a 160-byte buffer from a printf pattern holding one double; snprintf truncates anything
// longer.
std::string format(const char* f, double a)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, f, a);
    return buf;
}

std::vector<Mark> marks_of(const ProfileInput& in)
{
    std::vector<Mark> marks;
    for (const RadioEvent& e : in.events) {
        // Keeps only the label's first word, so "TX 14 dBm ..." becomes "TX" and "RX1 ..." becomes
        // "RX1"; a label with no space stays whole, because find returns npos.
        const std::string name = e.label.substr(0, e.label.find(' '));
        marks.push_back({e.start, e.tx ? TX_COLOUR : RX_COLOUR, name});
    }
    for (const PowerMarker& m : in.cycle.markers) {
        const bool console = m.kind == PowerMarker::Kind::Console;
        marks.push_back({m.at, console ? colour::CONSOLE : colour::DISPLAY,
                         console ? m.text.substr(0, LABEL_CHARS) : "display"});
    }
    // The time order lets name_marks pack names left to right; std::sort is not stable, so marks
    // at the same cycle may come out in either order.
    std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.at < b.at; });
    return marks;
}

double highest_current(const std::vector<PowerSegment>& segments)
{
    double top = 0;
    for (const PowerSegment& s : segments) {
        top = std::max(top, current_ma(s));
    }
    // The 5% headroom keeps the peak below the top of the scale before rounding up; a 120 mA peak
    // becomes 126 and then the nice ceiling above that.
    return nice_ceiling(top * 1.05);
}

// The time labelled 0: the start of the cycle's transmission.
sim::cycles_t zero_of(const ProfileInput& in)
{
    for (const RadioEvent& e : in.events) {
        if (e.tx) {
            return e.start;
        }
    }
    // With no transmission among the events, the cycle's own start is labelled 0.
    return in.cycle.start;
}

void draw_header(Raster& r, const ProfileTotals& t)
{
    draw_text(r, LEFT, 8, "pelago-sim power profile", colour::TEXT, 2);
    draw_text(r, LEFT, 30, t.run, colour::AXIS);
    char line[200];
    std::snprintf(line, sizeof line,
                  "average current %.3f mA    charge %.4f mAh, %.2f mAh per day    battery %g mAh: %.1f days",
                  t.average_ma, t.charge_mah, t.charge_mah_per_day, t.battery_mah, t.battery_days);
    draw_text(r, LEFT, 44, line, colour::TEXT);
}

// A panel's plot: axes, trace and lanes, time labelled from `zero`.
void draw_current_plot(Raster& r, const PlotArea& a, const TimeSpan& s, double top,
                       const std::vector<PowerSegment>& segments, const std::string& caption)
{
    draw_value_axis(r, a, top);
    draw_text(r, a.x - 6 - text_width("mA"), a.y - LINE_HEIGHT - 2, "mA", colour::AXIS);
    draw_trace(r, a, s, top, segments);
    draw_lanes(r, a, a.y + a.h + 1, s, segments);
    draw_time_axis(r, a, s, 2 * LANE_HEIGHT + 6, caption);
}

int draw_cycle_panel(Raster& r, int y, const ProfileInput& in, double top)
{
    const PowerCycle& c = in.cycle;
    const sim::cycles_t zero = zero_of(in);
    std::string title = format("The last whole cycle: %.3f s", double(c.end - c.start) / double(sim::CPU_HZ)) +
                        format(" from %.3f s into the run", double(c.start) / double(sim::CPU_HZ)) +
                        (c.complete ? "" : " (not whole: the run held no other)") +
                        "   marks: TX red, RX blue, display purple, console brown";
    draw_text(r, LEFT, y, title, colour::TEXT);
    const PlotArea a{LEFT, y + 24, PLOT_WIDTH, 130};
    // Forces the span to be at least one cycle long, even for a zero-length cycle.
    const TimeSpan s{c.start, std::max(c.end, c.start + 1), zero};
    draw_current_plot(r, a, s, top, c.segments, "from the start of TX");
    // Here marks are unnamed ticks above the plot; only the busy panel names them.
    for (const Mark& m : marks_of(in)) {
        const int x = x_of(a, s, m.at);
        r.vline(x, a.y - 8, a.y - 2, m.colour);
    }
    // The next panel's top: the plot, the two lanes, the 6-pixel gap before the time labels, room
    // for two text lines, and an 8-pixel spacing.
    return a.y + a.h + 2 * LANE_HEIGHT + 6 + 2 * LINE_HEIGHT + 8;
}

// From the first thing the node does in the cycle to the last, with a
// margin: the radio awake, a console line, a change of the display, or the
// core awake for longer than its timer's housekeeping (a fraction of a
// microsecond every 2 s).
TimeSpan busy_span(const ProfileInput& in)
{
    // An awake core counts only from 1 ms up, so the timer's brief housekeeping runs do not
    // stretch the span over the whole cycle.
    constexpr sim::cycles_t LONG_RUN = sim::ms_to_cycles(1);
    const PowerCycle& c = in.cycle;
    // Starting inverted means that if nothing is taken, first >= last and the whole cycle is
    // shown.
    sim::cycles_t first = c.end;
    sim::cycles_t last = c.start;
    const auto take = [&](sim::cycles_t from, sim::cycles_t to) {
        first = std::min(first, from);
        last = std::max(last, to);
    };
    for (const PowerSegment& s : c.segments) {
        if (s.radio != sim::Sx1276::State::Sleep || (!s.cpu_asleep && s.end - s.start >= LONG_RUN)) {
            take(s.start, s.end);
        }
    }
    for (const PowerMarker& m : c.markers) {
        take(m.at, m.at);
    }
    if (first >= last) {
        return {c.start, std::max(c.end, c.start + 1), zero_of(in)};
    }
    // The margin is a thirtieth of the busy length plus one cycle. Busy from 1,000 to 31,000
    // cycles gives 30,000 / 30 + 1 = 1,001 cycles on each side, clamped to the cycle's bounds
    // without going below its start.
    const sim::cycles_t margin = (last - first) / 30 + 1;
    return {first > c.start + margin ? first - margin : c.start, std::min(last + margin, c.end), zero_of(in)};
}

// Names the marks in rows above the plot, each in the first row where it
// does not run into the one before; the lines first, so that no line
// crosses a name.
void name_marks(Raster& r, const PlotArea& a, const TimeSpan& s, const std::vector<Mark>& marks)
{
    struct Placed {
        const Mark* mark;
        int x;
        int y;
    };
    // For each label row, the x after which a new name may start; -1000 lets the first name fit in
    // any row.
    std::array<int, LABEL_ROWS> row_end;
    row_end.fill(-1000);
    const int rows_top = a.y - LABEL_ROWS * (LINE_HEIGHT + 1) - 2;
    std::vector<Placed> placed;
    for (const Mark& m : marks) {
        const int x = x_of(a, s, m.at);
        // A mark outside the plot's columns gets neither a line nor a name.
        if (x < a.x || x >= a.x + a.w) {
            continue;
        }
        r.dotted_vline(x, a.y, a.y + a.h - 1, m.colour);
        const int w = text_width(m.label);
        // Pulls a name back so it ends at the right edge. With a 60-pixel name, the area ends at
        // 1180, so a mark at x = 1150 gets lx = min(1152, 1120) = 1120.
        const int lx = std::min(x + 2, a.x + a.w - w);
        for (int row = 0; row < LABEL_ROWS; ++row) {
            // The first row whose last name ends before lx takes this one, and keeps a 6-pixel gap
            // after it; if no row has room, the mark keeps its dotted line but gets no name.
            if (lx > row_end[row]) {
                const int ly = rows_top + row * (LINE_HEIGHT + 1);
                r.vline(x, ly, a.y - 1, m.colour);
                placed.push_back({&m, lx, ly});
                row_end[row] = lx + w + 6;
                break;
            }
        }
    }
    // Names go on after every connector is drawn, each over a background box, so no later line
    // crosses an earlier name.
    for (const Placed& p : placed) {
        r.fill(p.x - 1, p.y - 1, text_width(p.mark->label) + 1, LINE_HEIGHT, colour::BACKGROUND);
        draw_text(r, p.x, p.y, p.mark->label, p.mark->colour);
    }
}

int draw_busy_panel(Raster& r, int y, const ProfileInput& in, double top)
{
    const TimeSpan s = busy_span(in);
    draw_text(r, LEFT, y, format("The busy part of the cycle: %.3f s", double(s.to - s.from) / double(sim::CPU_HZ)),
              colour::TEXT);
    // The plot starts below the title and the LABEL_ROWS rows that hold names.
    const PlotArea a{LEFT, y + 16 + LABEL_ROWS * (LINE_HEIGHT + 1), PLOT_WIDTH, 140};
    draw_current_plot(r, a, s, top, in.cycle.segments, "from the start of TX");
    name_marks(r, a, s, marks_of(in));
    return a.y + a.h + 2 * LANE_HEIGHT + 6 + 2 * LINE_HEIGHT + 8;
}

int draw_zoom_panels(Raster& r, int y, const ProfileInput& in, double top)
{
    draw_text(r, LEFT, y, "The transmission and the receive windows, at full resolution", colour::TEXT);
    constexpr int PANELS = 3;
    constexpr int GAP = 60;
    // (1100 - 2 * 60) / 3 = 326 pixels per zoom panel.
    constexpr int WIDTH = (PLOT_WIDTH - (PANELS - 1) * GAP) / PANELS;
    constexpr int ZOOM_HEIGHT = 110;
    const int plot_y = y + 16 + LINE_HEIGHT + 6;
    for (int i = 0; i < PANELS; ++i) {
        const PlotArea a{LEFT + i * (WIDTH + GAP), plot_y, WIDTH, ZOOM_HEIGHT};
        // The events hold the transmission first, then up to two windows; a missing one leaves a
        // note instead, and index 0 means there was no transmission.
        if (std::size_t(i) >= in.events.size()) {
            draw_text(r, a.x, y + 16, i == 0 ? "no transmission in this cycle" : "no receive window after it",
                      colour::AXIS);
            continue;
        }
        const RadioEvent& e = in.events[std::size_t(i)];
        const sim::cycles_t length = e.end - e.start;
        // At least 2 ms or a fifth of the event on each side: a 50 ms transmission gets 10 ms.
        // Time 0 is the event's own start.
        const sim::cycles_t margin = std::max(sim::ms_to_cycles(2), length / 5);
        const TimeSpan s{e.start > margin ? e.start - margin : 0, e.end + margin, e.start};
        draw_text(r, a.x, y + 16, e.label, e.tx ? TX_COLOUR : RX_COLOUR);
        draw_current_plot(r, a, s, top, in.cycle.segments, "from its start");
    }
    return plot_y + ZOOM_HEIGHT + 2 * LANE_HEIGHT + 6 + 2 * LINE_HEIGHT + 8;
}

void draw_legend(Raster& r, int x, int y)
{
    for (std::size_t c = 0; c < CONSUMERS; ++c) {
        const std::string name(consumer_name(static_cast<Consumer>(c)));
        r.fill(x, y, 8, 8, consumer_colour(static_cast<Consumer>(c)));
        draw_text(r, x + 11, y, name, colour::TEXT);
        x += 11 + text_width(name) + 14;
    }
}

void draw_run_panel(Raster& r, int y, const ProfileInput& in)
{
    const PowerBuckets& b = in.buckets;
    // The title says minute for any bucket shorter than an hour, and hour otherwise.
    const bool minutes = b.bucket_length() < sim::sec_to_cycles(3600);
    const auto& buckets = b.buckets();
    // Bucket charges are in mA·s; dividing by 3600 gives mAh.
    constexpr double MAS_PER_MAH = 3600.0;
    // The bars of the pixel columns, each the mean of the buckets in it; a
    // bucket as wide as its time in the run.
    const int n = static_cast<int>(buckets.size());
    const PlotArea a{LEFT, y + 24, PLOT_WIDTH, 150};
    const TimeSpan s{0, std::max<sim::cycles_t>(1, b.run_length()), 0};
    std::vector<std::array<double, CONSUMERS>> columns(static_cast<std::size_t>(PLOT_WIDTH));
    std::vector<int> counts(static_cast<std::size_t>(PLOT_WIDTH), 0);
    // With fewer buckets than a third of the columns, each bar ends two columns before the next
    // bucket's first column, which leaves one blank column between bars. For example, 24 buckets
    // are under 366. Otherwise bars touch.
    const int gap = n < PLOT_WIDTH / 3 ? 2 : 1;
    for (int i = 0; i < n; ++i) {
        const sim::cycles_t from = sim::cycles_t(i) * b.bucket_length();
        const sim::cycles_t to = std::min(from + b.bucket_length(), s.to);
        const int first = std::max(0, x_of(a, s, from) - a.x);
        // last is never below first, so a bucket narrower than a pixel still adds to one column.
        const int last = std::max(first, x_of(a, s, to) - a.x - gap);
        for (int col = first; col <= last && col < PLOT_WIDTH; ++col) {
            for (std::size_t c = 0; c < CONSUMERS; ++c) {
                columns[std::size_t(col)][c] += buckets[std::size_t(i)][c] / MAS_PER_MAH;
            }
            counts[std::size_t(col)]++;
        }
    }
    double top = 0;
    for (int col = 0; col < PLOT_WIDTH; ++col) {
        double sum = 0;
        for (double& q : columns[std::size_t(col)]) {
            // Each column becomes the mean of the buckets that reached it; max(1, ...) leaves
            // empty columns at zero instead of dividing by zero.
            q /= std::max(1, counts[std::size_t(col)]);
            sum += q;
        }
        top = std::max(top, sum);
    }
    top = nice_ceiling(top * 1.05);
    draw_text(r, LEFT, y,
              std::string("The whole run: charge per ") + (minutes ? "minute" : "hour") + ", by consumer",
              colour::TEXT);
    draw_value_axis(r, a, top);
    draw_text(r, a.x - 6 - text_width("mAh"), a.y - LINE_HEIGHT - 2, "mAh", colour::AXIS);
    for (int col = 0; col < PLOT_WIDTH; ++col) {
        if (counts[std::size_t(col)] == 0) {
            continue;
        }
        double below = 0;
        for (std::size_t c = 0; c < CONSUMERS; ++c) {
            const double q = columns[std::size_t(col)][c];
            // Consumers stack bottom up in enum order: y0 is the pixel of the charge below, y1
            // that of the charge including this consumer. A share too small to cover a whole pixel
            // draws nothing.
            const int y0 = a.y + a.h - 1 - int(below / top * (a.h - 1));
            const int y1 = a.y + a.h - 1 - int((below + q) / top * (a.h - 1));
            if (y1 < y0) {
                r.vline(a.x + col, y0, y1 + 1, consumer_colour(static_cast<Consumer>(c)));
            }
            below += q;
        }
    }
    draw_time_axis(r, a, s, 6, "into the run");
    draw_legend(r, LEFT, a.y + a.h + 6 + 2 * LINE_HEIGHT + 6);
}

}  // namespace

Raster draw_power_profile(const ProfileInput& in)
{
    // The current scale comes from the chosen cycle only and is shared by the three cycle panels.
    Raster r(PROFILE_WIDTH, PROFILE_HEIGHT, colour::BACKGROUND);
    draw_header(r, in.totals);
    const double top = highest_current(in.cycle.segments);
    int y = 66;
    y = draw_cycle_panel(r, y, in, top);
    y = draw_busy_panel(r, y, in, top);
    y = draw_zoom_panels(r, y, in, top);
    draw_run_panel(r, y, in);
    return r;
}

bool write_power_profile(const std::string& path, const ProfileInput& in, std::string& err)
{
    return draw_power_profile(in).write_png(path, err);
}

}  // namespace report
