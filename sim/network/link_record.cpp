/*
 * Counts each frame by sender and MHDR message type, and device data frames by their EUO868 uplink
 * rate, then keeps a running minimum, maximum and sum of SNR margins for heard LoRa frames, from
 * which an average is computed on demand.
 */
#include "link_record.h"

#include <algorithm>

#include "adr.h"
#include "frames.h"
#include "hearing.h"

namespace sim {

namespace {

// LoRa rates end at DR6; DR7 is left out of the margin.
constexpr int LAST_LORA_DR = 6;
// MHDR's upper three bits: the message type.
constexpr uint8_t MTYPE_BITS = 0xE0;

bool has_message_type(const Transmission& t, uint8_t mhdr)
{
    // An empty payload matches no type, so from the device it counts as an uplink.
    return !t.payload.empty() && (t.payload[0] & MTYPE_BITS) == mhdr;
}

}  // namespace

void FrameTally::count(const Transmission& frame, bool from_gateway)
{
    if (from_gateway) {
        (has_message_type(frame, MHDR_JOIN_ACCEPT) ? join_accepts : downlinks)++;
        return;
    }
    if (has_message_type(frame, MHDR_JOIN_REQUEST)) {
        join_requests++;
        return;
    }
    uplinks++;
    const std::optional<int> dr = uplink_dr(frame);
    // A rate that is unknown or past MAX_DR goes to uplinks_another_rate.
    if (dr && *dr >= 0 && static_cast<std::size_t>(*dr) < UPLINK_DRS) {
        uplinks_by_dr[static_cast<std::size_t>(*dr)]++;
    } else {
        uplinks_another_rate++;
    }
}

void SnrMarginTally::add(const RxInfo& rx)
{
    if (rx.dr < 0 || rx.dr > LAST_LORA_DR) {
        return;
    }
    const double m = rx.snr_db - required_snr_db(rx.dr);
    // The first frame seeds min and max, so their initial 0 never wins over real margins.
    min_ = frames_ == 0 ? m : std::min(min_, m);
    max_ = frames_ == 0 ? m : std::max(max_, m);
    sum_ += m;
    frames_++;
}

std::optional<SnrMargin> SnrMarginTally::margin() const
{
    if (frames_ == 0) {
        return std::nullopt;
    }
    // The average is the sum divided by the frame count: margins of 2, 4 and 9 dB give 5 dB.
    return SnrMargin{frames_, min_, sum_ / double(frames_), max_};
}

}  // namespace sim
