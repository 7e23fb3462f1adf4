// Each answer is matched with the request of its kind; an answer to
// nothing asked changes nothing.
#include "mac_requests.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint8_t LINK_ADR_ALL = LINK_ADR_CHANNEL_MASK_ACK | LINK_ADR_DR_ACK | LINK_ADR_POWER_ACK;
constexpr uint8_t RX_PARAM_ALL = RX_PARAM_CHANNEL_ACK | RX_PARAM_DR_ACK | RX_PARAM_RX1_OFFSET_ACK;
constexpr uint8_t NEW_CHANNEL_ALL = NEW_CHANNEL_FREQ_ACK | NEW_CHANNEL_DR_ACK;

// Reads a 3-byte little-endian frequency at `at` in units of 100 Hz and needs at+3 argument bytes.
// For example, bytes 0x18 0x4F 0x84 give 0x844F18 = 8671000, which is 867100000 Hz.
uint32_t freq_at(const Bytes& args, std::size_t at)
{
    return (args[at] | (args[at + 1] << 8) | (uint32_t{args[at + 2]} << 16)) * 100;
}

// The mask steps run in order, so a later step overrides an earlier one. ChMaskCntl 0 keeps only
// the masked channels that are defined, ChMaskCntl 6 enables every defined channel, and any other
// ChMaskCntl leaves the mask as it is. An NbTrans of 0 keeps the device's current value.
void apply_link_adr(const LinkAdrRequest& r, DeviceSettings& d)
{
    d.power = r.power;
    if (r.nb_trans != 0) {
        d.nb_trans = r.nb_trans;
    }
    for (const ChannelMaskStep& step : r.masks) {
        if (step.cntl == CH_MASK_CNTL_MASK) {
            d.ch_mask = step.mask & defined_mask(d);
        } else if (step.cntl == CH_MASK_CNTL_ALL_ON) {
            d.ch_mask = defined_mask(d);
        }
    }
}

void apply_new_channel(const NewChannelRequest& r, DeviceSettings& d)
{
    // An index past the device's channel array is ignored and leaves both the channels and the
    // mask unchanged.
    if (r.index >= d.channels.size()) {
        return;
    }
    d.channels[r.index] = r.freq_hz;
    // For example, index 3 gives bit 0x0008. A nonzero frequency enables the channel and 0
    // disables it along with removing it.
    const auto bit = static_cast<uint16_t>(1u << r.index);
    d.ch_mask = r.freq_hz != 0 ? (d.ch_mask | bit) : (d.ch_mask & ~bit);
}

// Each LinkADRReq appends its mask step, while rate, power and NbTrans are overwritten, so the
// block keeps every mask and the last command's other fields. In a[3], bits 4-6 are ChMaskCntl and
// the low nibble is NbTrans, so 0x61 gives ChMaskCntl 6 and NbTrans 1.
void add_link_adr(MacRequests& r, const Bytes& a)
{
    if (!r.link_adr) {
        r.link_adr = LinkAdrRequest{};
    }
    r.link_adr->dr = a[0] >> 4;
    r.link_adr->power = a[0] & 0x0F;
    r.link_adr->nb_trans = a[3] & 0x0F;
    r.link_adr->masks.push_back(
        {static_cast<uint16_t>(a[1] | (a[2] << 8)), static_cast<uint8_t>((a[3] >> 4) & 0x07)});
}

}  // namespace

// Reverses add_link_adr by emitting one command per mask step, each repeating the same rate, power
// and NbTrans. An empty masks list yields no bytes.
Bytes link_adr_commands(const LinkAdrRequest& r)
{
    Bytes out;
    for (const ChannelMaskStep& step : r.masks) {
        const Bytes c = link_adr_req(r.dr, r.power, step.mask, step.cntl, r.nb_trans);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

uint16_t defined_mask(const DeviceSettings& d)
{
    uint16_t mask = 0;
    // Bit i is set exactly when channel i has a nonzero frequency.
    for (std::size_t i = 0; i < d.channels.size(); i++) {
        if (d.channels[i] != 0) {
            mask |= static_cast<uint16_t>(1u << i);
        }
    }
    return mask;
}

bool MacRequests::empty() const
{
    return !link_adr && !rx_param && !rx_delay_s && !max_duty_cycle && new_channels.empty() && !dev_status;
}

MacRequests requests_in(const MacCommands& down)
{
    MacRequests r;
    for (const MacCommand& c : down.commands) {
        const Bytes& a = c.args;
        // Commands that are not network requests are skipped.
        switch (c.cid) {
        case CID_LINK_ADR:
            add_link_adr(r, a);
            break;
        case CID_RX_PARAM_SETUP:
            // a[0] holds the RX2 data rate in its low nibble and the RX1 offset in bits 4-6, and
            // the RX2 frequency follows in bytes 1-3.
            r.rx_param = RxParamRequest{{freq_at(a, 1), a[0] & 0x0F}, (a[0] >> 4) & 0x07};
            break;
        case CID_RX_TIMING_SETUP:
            r.rx_delay_s = static_cast<uint8_t>(a[0] & 0x0F);
            break;
        case CID_DUTY_CYCLE:
            r.max_duty_cycle = static_cast<uint8_t>(a[0] & 0x0F);
            break;
        case CID_NEW_CHANNEL:
            r.new_channels.push_back({a[0], freq_at(a, 1)});
            break;
        case CID_DEV_STATUS:
            r.dev_status = true;
            break;
        default:
            break;
        }
    }
    return r;
}

DeviceSettings settings_after_join(const Session& s)
{
    DeviceSettings d;
    d.rx2 = {RX2_FREQ_HZ, s.rx2_dr};
    d.rx1_dr_offset = s.rx1_dr_offset;
    d.rx_delay_s = s.rx_delay;
    d.channels = s.channels;
    // Right after a join, the device is taken to have every defined channel enabled.
    d.ch_mask = defined_mask(d);
    return d;
}

AnswerTally settle(const MacRequests& asked, const std::vector<MacCommand>& answers, DeviceSettings& device)
{
    AnswerTally tally;
    std::size_t next_channel = 0;
    // A block of LinkADRReq is answered command by command (LoRaWAN 1.0.2)
    // or once (1.0): taken only when every answer takes all of it.
    int link_adr_answers = 0;
    bool link_adr_taken = true;
    for (const MacCommand& c : answers) {
        // An answer with no status byte reads as 0, which counts as refusing everything.
        const uint8_t status = c.args.empty() ? 0 : c.args[0];
        if (c.cid == CID_LINK_ADR && asked.link_adr) {
            link_adr_answers++;
            link_adr_taken = link_adr_taken && (status & LINK_ADR_ALL) == LINK_ADR_ALL;
        } else if (c.cid == CID_RX_PARAM_SETUP && asked.rx_param) {
            tally.rx_param = true;
            if ((status & RX_PARAM_ALL) == RX_PARAM_ALL) {
                device.rx2 = asked.rx_param->rx2;
                device.rx1_dr_offset = asked.rx_param->rx1_dr_offset;
            }
        } else if (c.cid == CID_RX_TIMING_SETUP && asked.rx_delay_s) {
            tally.rx_timing = true;
            // A requested delay of 0 is stored as 1.
            device.rx_delay_s = std::max<uint8_t>(*asked.rx_delay_s, 1);
        } else if (c.cid == CID_DUTY_CYCLE && asked.max_duty_cycle) {
            tally.duty_cycle = true;
            // DutyCycleAns carries no status, so any answer applies the request.
            device.max_duty_cycle = *asked.max_duty_cycle;
        } else if (c.cid == CID_NEW_CHANNEL && next_channel < asked.new_channels.size()) {
            const NewChannelRequest& r = asked.new_channels[next_channel++];
            tally.new_channels.push_back(r.index);
            if ((status & NEW_CHANNEL_ALL) == NEW_CHANNEL_ALL) {
                apply_new_channel(r, device);
            } else {
                tally.new_channels_refused.push_back(r.index);
            }
        } else if (c.cid == CID_DEV_STATUS && asked.dev_status && c.args.size() == 2) {
            tally.dev_status = true;
            // The margin is a signed 6-bit number.
            const int margin = c.args[1] & 0x3F;
            // For example, margin bits 0x3E = 62 give 62 - 64 = -2 dB.
            device.status = DevStatus{c.args[0], margin >= 32 ? margin - 64 : margin};
        }
    }
    // The block counts once, as acknowledged or refused, however many answers arrived. Answers
    // 0x07 then 0x06 refuse it, because the second lacks the channel-mask bit.
    if (link_adr_answers > 0) {
        tally.link_adr = true;
        if (link_adr_taken) {
            apply_link_adr(*asked.link_adr, device);
        }
        (link_adr_taken ? tally.link_adr_acked : tally.link_adr_refused)++;
    }
    return tally;
}

}  // namespace sim
