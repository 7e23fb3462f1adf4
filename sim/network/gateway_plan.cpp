// Plans and their text form. A frame is on a channel when its frequency lies
// within the tolerance any receiver on the air has (a quarter of the
// bandwidth of its rate), so the plan and the air judge offsets alike.
#include "gateway_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "air.h"

namespace sim {

namespace {

// Both band limits are inclusive: parse_frequency and the hears-everything verdict accept 863 and
// 870 MHz exactly.
constexpr uint32_t BAND_LOW_HZ = 863000000;
constexpr uint32_t BAND_HIGH_HZ = 870000000;
constexpr int MAX_PLAN_DR = 7;
constexpr int LAST_LORA_125_DR = 5;
constexpr std::size_t MAX_PLAN_FILE_BYTES = 16384;
// The three channels every EU868 device starts with; cf_list_of leaves them out.
constexpr std::array<uint32_t, 3> DEFAULT_CHANNELS{868100000, 868300000, 868500000};

// The bandwidth a receiver tunes to for a rate: 125 kHz for DR0-5, 250 kHz
// for DR6, and the FSK channel's 50 kHz.
int bandwidth_of(int dr)
{
    // Any rate above 6 gets the FSK width, and a negative one the 125 kHz width.
    if (dr <= LAST_LORA_125_DR) {
        return 125000;
    }
    return dr == 6 ? 250000 : 50000;
}

bool is_default_channel(uint32_t freq_hz)
{
    for (uint32_t f : DEFAULT_CHANNELS) {
        if (f == freq_hz) {
            return true;
        }
    }
    return false;
}

std::optional<uint32_t> parse_frequency(const std::string& word)
{
    char* end = nullptr;
    // The whole word must be a number: "868.1x" leaves `end` short and is refused, and !(v > 0)
    // also refuses NaN, zero and negatives.
    const double v = std::strtod(word.c_str(), &end);
    if (word.empty() || end != word.c_str() + word.size() || !(v > 0)) {
        return std::nullopt;
    }
    // MHz with a decimal point, or a whole number within the band's MHz
    // (no channel lies at 863-870 Hz): "868" is 868.0 MHz.
    const bool mhz = word.find('.') != std::string::npos || (v >= BAND_LOW_HZ / 1e6 && v <= BAND_HIGH_HZ / 1e6);
    // "868.1" becomes 868100000 Hz, while "868100000" is taken as Hz because it lies outside
    // 863-870.
    const double hz = mhz ? v * 1e6 : v;
    // The 1e-3 tolerance absorbs the rounding of v * 1e6; "868.10005" lands 50 Hz off a 100 Hz
    // step and is refused.
    if (hz < BAND_LOW_HZ || hz > BAND_HIGH_HZ || std::abs(hz - std::round(hz / 100) * 100) > 1e-3) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(std::llround(hz));
}

std::optional<int> parse_dr(const std::string& word)
{
    // Exactly one digit, so "10" or "07" are no rates.
    if (word.size() != 1 || word[0] < '0' || word[0] > '0' + MAX_PLAN_DR) {
        return std::nullopt;
    }
    return word[0] - '0';
}

// "5" or "0-5".
std::optional<std::pair<int, int>> parse_dr_range(const std::string& word)
{
    const std::size_t dash = word.find('-');
    if (dash == std::string::npos) {
        const std::optional<int> dr = parse_dr(word);
        return dr ? std::optional<std::pair<int, int>>({*dr, *dr}) : std::nullopt;
    }
    const std::optional<int> lo = parse_dr(word.substr(0, dash));
    const std::optional<int> hi = parse_dr(word.substr(dash + 1));
    // "5-0" fails on order, and "-5" or "5-" on an empty side that parse_dr refuses.
    if (!lo || !hi || *hi < *lo) {
        return std::nullopt;
    }
    return std::pair<int, int>{*lo, *hi};
}

// One line's channel; an error message when the line is no channel.
std::string parse_line(const std::string& line, std::optional<PlanChannel>& out)
{
    // Everything from '#' on is dropped; a blank or comment-only line yields no first word and so
    // an empty error with `out` left unset, which the caller skips.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string freq;
    std::string rates;
    std::string extra;
    if (!(words >> freq)) {
        return "";
    }
    // A channel line has exactly two words, so a third is an error.
    if (!(words >> rates) || (words >> extra)) {
        return "a channel is a frequency and a data rate or range, e.g. '868.1 0-5', not '" + line + "'";
    }
    const std::optional<uint32_t> hz = parse_frequency(freq);
    if (!hz) {
        return "'" + freq + "' is no frequency from 863 to 870 MHz in Hz or MHz (100 Hz steps)";
    }
    const std::optional<std::pair<int, int>> range = parse_dr_range(rates);
    if (!range) {
        return "'" + rates + "' is no data rate 0-7 or rising range of them such as 0-5";
    }
    out = PlanChannel{*hz, range->first, range->second};
    return "";
}

}  // namespace

GatewayPlan eu868_8_plan()
{
    GatewayPlan p;
    p.name = "eu868-8";
    // 868.3 MHz appears again below for DR6, so plan_verdict must look at every entry for a
    // frequency, not stop at the first.
    for (uint32_t f : {868100000u, 868300000u, 868500000u, 867100000u, 867300000u, 867500000u, 867700000u,
                       867900000u}) {
        p.channels.push_back({f, 0, LAST_LORA_125_DR});
    }
    p.channels.push_back({868300000, 6, 6});
    p.channels.push_back({868800000, 7, 7});
    return p;
}

GatewayPlan any_plan()
{
    GatewayPlan p;
    p.name = "any";
    p.hears_everything = true;
    return p;
}

// hears_everything checks only the band, not the rate.
PlanVerdict plan_verdict(const GatewayPlan& plan, uint32_t freq_hz, int dr)
{
    if (plan.hears_everything) {
        return freq_hz >= BAND_LOW_HZ && freq_hz <= BAND_HIGH_HZ ? PlanVerdict::Carried : PlanVerdict::OffPlan;
    }
    bool on_plan = false;
    for (const PlanChannel& c : plan.channels) {
        // The tolerance depends on the frame's rate: a DR6 frame near 868.3 MHz first meets the
        // DR0-5 entry, which marks it on plan, then the DR6 entry, which carries it.
        if (!within_channel(freq_hz, c.freq_hz, bandwidth_of(dr))) {
            continue;
        }
        if (dr >= c.dr_min && dr <= c.dr_max) {
            return PlanVerdict::Carried;
        }
        on_plan = true;
    }
    return on_plan ? PlanVerdict::RateNotOnChannel : PlanVerdict::OffPlan;
}

bool carries_lora(const GatewayPlan& plan, uint32_t freq_hz)
{
    if (plan.hears_everything) {
        return true;
    }
    for (const PlanChannel& c : plan.channels) {
        // Exact frequency only, and an entry whose range starts at DR5 or below; the 6-6 and 7-7
        // entries of eu868_8_plan do not count.
        if (c.freq_hz == freq_hz && c.dr_min <= LAST_LORA_125_DR) {
            return true;
        }
    }
    return false;
}

std::optional<std::array<uint32_t, 5>> cf_list_of(const GatewayPlan& plan)
{
    std::array<uint32_t, 5> list{};
    std::size_t n = 0;
    for (const PlanChannel& c : plan.channels) {
        const bool listed = std::find(list.begin(), list.begin() + n, c.freq_hz) != list.begin() + n;
        // Only full DR0-5 channels beyond the defaults, each frequency once, the first five in
        // plan order; for eu868_8_plan these are 867.1 to 867.9 MHz. A hears-everything plan has
        // no channels, so it gets nullopt.
        if (n < list.size() && c.dr_min == 0 && c.dr_max >= LAST_LORA_125_DR && !is_default_channel(c.freq_hz) &&
            !listed) {
            list[n++] = c.freq_hz;
        }
    }
    return n > 0 ? std::optional(list) : std::nullopt;
}

PlanParse parse_gateway_plan(std::string_view text, const std::string& name)
{
    GatewayPlan plan;
    plan.name = name;
    std::istringstream lines{std::string(text)};
    std::string line;
    // Blank and comment lines are counted too, so an error names the line as it stands in the
    // text.
    for (int number = 1; std::getline(lines, line); ++number) {
        std::optional<PlanChannel> channel;
        if (const std::string err = parse_line(line, channel); !err.empty()) {
            return {std::nullopt, "line " + std::to_string(number) + ": " + err};
        }
        if (!channel) {
            continue;
        }
        // Checked before the push, so 64 channels pass and the 65th fails.
        if (plan.channels.size() == MAX_PLAN_CHANNELS) {
            return {std::nullopt, "line " + std::to_string(number) + ": more than " +
                                      std::to_string(MAX_PLAN_CHANNELS) + " channels"};
        }
        plan.channels.push_back(*channel);
    }
    // A text of nothing but comments and blanks is refused too.
    if (plan.channels.empty()) {
        return {std::nullopt, "no channel in the plan"};
    }
    return {plan, ""};
}

PlanParse gateway_plan_named(const std::string& name_or_path)
{
    // The two names are matched before any file is opened, so a file named "any" is never read.
    if (name_or_path == "eu868-8") {
        return {eu868_8_plan(), ""};
    }
    if (name_or_path == "any") {
        return {any_plan(), ""};
    }
    std::ifstream file(name_or_path, std::ios::binary);
    if (!file) {
        return {std::nullopt, "cannot read the plan file " + name_or_path};
    }
    // A plan is a few dozen short lines; a longer file is not one (and a
    // device file that never ends must not be read for ever).
    std::string text(MAX_PLAN_FILE_BYTES + 1, '\0');
    // One byte more than the limit is asked for: a gcount above MAX_PLAN_FILE_BYTES shows the file
    // is longer, without reading it to its end.
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > MAX_PLAN_FILE_BYTES) {
        return {std::nullopt, name_or_path + ": longer than " + std::to_string(MAX_PLAN_FILE_BYTES) +
                                  " bytes, not a plan"};
    }
    PlanParse p = parse_gateway_plan(text, name_or_path);
    if (!p.error.empty()) {
        // Parse errors carry the path ahead of their "line N:" prefix.
        p.error = name_or_path + ": " + p.error;
    }
    return p;
}

}  // namespace sim
