// The channels a gateway demodulates: each an uplink frequency and the range
// of EU868 data rates its receiver takes there. A frame on any other
// frequency, or at a rate its channel does not carry, is not heard, however
// strong it is. The standard plan is that of a common 8-channel EU868
// gateway; "any" is the lenient receiver that hears every EU868 rate on every
// frequency of the band, for tests that need it; other gateways come from a
// small text file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct PlanChannel {
    uint32_t freq_hz = 0;
    int dr_min = 0;
    int dr_max = 0;
};

struct GatewayPlan {
    std::string name;
    // Every EU868 data rate on every frequency from 863 to 870 MHz.
    bool hears_everything = false;
    // Two lines may name one frequency (one demodulator for DR0-5, another
    // for DR6 there): a rate is carried if any of them carries it.
    std::vector<PlanChannel> channels;
};

// 868.1, 868.3, 868.5, 867.1, 867.3, 867.5, 867.7 and 867.9 MHz at DR0-5,
// DR6 (SF7 at 250 kHz) on 868.3 MHz, DR7 (FSK) on 868.8 MHz.
GatewayPlan eu868_8_plan();
GatewayPlan any_plan();

// What a plan makes of a frame on freq_hz at data rate dr.
enum class PlanVerdict { Carried, OffPlan, RateNotOnChannel };

PlanVerdict plan_verdict(const GatewayPlan& plan, uint32_t freq_hz, int dr);

// The plan's LoRa channels beyond the three every EU868 device starts with
// (868.1, 868.3, 868.5 MHz), in the plan's order, at most five, the rest
// zero: the CFList of a join accept. Nullopt when there are none, or when
// the plan hears everything (it has no channels to tell).
std::optional<std::array<uint32_t, 5>> cf_list_of(const GatewayPlan& plan);

// Whether the plan carries a LoRa rate (DR0-5) on freq_hz: a channel the
// network may leave enabled in the device.
bool carries_lora(const GatewayPlan& plan, uint32_t freq_hz);

// A plan from text, one channel per line: its frequency, in Hz (868100000)
// or in MHz with a decimal point (868.1), within 863-870 MHz, then a data
// rate (7) or a range of them (0-5), each 0-7. Blank lines and everything
// after '#' are ignored. At most MAX_PLAN_CHANNELS lines.
inline constexpr std::size_t MAX_PLAN_CHANNELS = 64;

struct PlanParse {
    std::optional<GatewayPlan> plan;
    std::string error;   // "line 3: ..." when the text is no plan
};

PlanParse parse_gateway_plan(std::string_view text, const std::string& name);
// eu868-8, any, or the path of a plan file.
PlanParse gateway_plan_named(const std::string& name_or_path);

}  // namespace sim
