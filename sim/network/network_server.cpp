// Uplink checks in the order the network can make them: shape, address,
// counter (a MIC can only be checked with the rebuilt 32-bit counter), MIC.
// Only a frame that passes all of them moves the counter and is recorded.
#include "network_server.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

constexpr size_t FCTRL_AT = 5;
constexpr uint8_t FCTRL_FOPTS_LEN = 0x0F;

// The last accepted counter's low half is at most this far ahead of fcnt16:
// the frame is old, not from the future.
bool is_behind(uint32_t last, uint16_t fcnt16)
{
    return static_cast<uint16_t>(last - fcnt16) < MAX_FCNT_GAP;
}

}  // namespace

const char* to_string(JoinWindow w)
{
    switch (w) {
    case JoinWindow::Rx1: return "RX1";
    case JoinWindow::Rx2: return "RX2";
    case JoinWindow::None: return "none";
    }
    return "?";
}

bool is_hostile(const DownlinkRequest& d)
{
    return d.dev_addr || d.bad_mic || d.mhdr || d.fopts_len || d.fcnt_skip != 0 || d.replay_last || d.raw;
}

const char* to_string(UplinkStatus s)
{
    switch (s) {
    case UplinkStatus::Accepted: return "accepted";
    case UplinkStatus::Retransmission: return "retransmission";
    case UplinkStatus::Repetition: return "repetition";
    case UplinkStatus::NoSession: return "no session";
    case UplinkStatus::Malformed: return "malformed";
    case UplinkStatus::NotUplink: return "not an uplink";
    case UplinkStatus::WrongDevAddr: return "wrong DevAddr";
    case UplinkStatus::Replayed: return "replayed counter";
    case UplinkStatus::CounterGapTooLarge: return "counter gap too large";
    case UplinkStatus::BadMic: return "bad MIC";
    case UplinkStatus::FOptsWithPortZero: return "FOpts with port 0";
    }
    return "?";
}

std::optional<uint32_t> rebuild_fcnt(uint32_t next, uint16_t fcnt16)
{
    uint64_t candidate = (next & 0xFFFF0000u) | fcnt16;
    if (candidate < next) {
        candidate += 0x10000;
    }
    if (candidate - next > MAX_FCNT_GAP || candidate > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(candidate);
}

Bytes build_data_frame_down(const Session& s, uint32_t fcnt_down, const DownlinkRequest& d)
{
    if (d.replay_last || d.raw) {
        throw std::invalid_argument("a replayed or raw downlink is sent as it is, not built");
    }
    if (d.port == 0 && !d.fopts.empty()) {
        throw std::invalid_argument("MAC commands go either in FOpts or on port 0, not both");
    }
    if (!d.mac.empty()) {
        throw std::invalid_argument("MAC commands to lay out are composed into FOpts or port 0 first");
    }
    if (d.fopts_len && *d.fopts_len > FOPTS_MAX) {
        throw std::invalid_argument("FOptsLen is a 4-bit field");
    }
    const uint32_t addr = d.dev_addr.value_or(s.dev_addr);
    DataFrame f;
    f.mhdr = d.mhdr.value_or(d.confirmed ? MHDR_CONFIRMED_DOWN : MHDR_UNCONFIRMED_DOWN);
    f.dev_addr = addr;
    f.adr = d.adr;
    f.ack = d.ack;
    f.fpending = d.fpending;
    f.fcnt16 = static_cast<uint16_t>(fcnt_down);
    f.fopts = d.fopts;
    f.port = d.port;
    if (d.port) {
        const Key& key = *d.port == 0 ? s.keys.nwk_skey : s.keys.app_skey;
        f.frm_payload = frm_payload_crypt(key, Direction::Down, addr, fcnt_down, d.payload);
    } else if (!d.payload.empty()) {
        throw std::invalid_argument("downlink payload without a port");
    }
    Bytes out = serialize_without_mic(f);
    if (d.fopts_len) {
        out[FCTRL_AT] = static_cast<uint8_t>((out[FCTRL_AT] & ~FCTRL_FOPTS_LEN) | *d.fopts_len);
    }
    const uint32_t mic = data_frame_mic(s.keys.nwk_skey, Direction::Down, addr, fcnt_down, out);
    put_mic(out, d.bad_mic ? ~mic : mic);
    return out;
}

int rx1_dr(int uplink_dr, int offset)
{
    return std::max(uplink_dr - offset, 0);
}

void NetworkServer::start_session(const Session& s)
{
    session_ = s;
    next_fcnt_up_ = 0;
    any_uplink_ = false;
    next_fcnt_down_ = 0;
    device_ = settings_after_join(s);
    book_.clear();
    snr_.clear();
    last_dr_.reset();
    refused_.reset();
    channels_refused_ = 0;
}

void NetworkServer::forget()
{
    if (!session_) {
        return;
    }
    session_.reset();
    book_.clear();
    sessions_forgotten_++;
}

bool NetworkServer::mic_ok(const DataFrame& f, const Bytes& frame, uint32_t fcnt) const
{
    const Bytes covered(frame.begin(), frame.end() - 4);
    return data_frame_mic(session_->keys.nwk_skey, Direction::Up, f.dev_addr, fcnt, covered) == f.mic;
}

Uplink NetworkServer::decode(const DataFrame& f, uint32_t fcnt, const RxInfo& rx) const
{
    Uplink u;
    u.rx = rx;
    u.dev_addr = f.dev_addr;
    u.fcnt = fcnt;
    u.confirmed = is_confirmed(f.mhdr);
    u.ack = f.ack;
    u.adr = f.adr;
    u.adr_ack_req = f.adr_ack_req;
    u.fopts = f.fopts;
    u.port = f.port;
    if (f.port) {
        const Key& key = *f.port == 0 ? session_->keys.nwk_skey : session_->keys.app_skey;
        u.payload = frm_payload_crypt(key, Direction::Up, f.dev_addr, fcnt, f.frm_payload);
    }
    MacCommands answers = parse_uplink_mac(f.fopts);
    u.answers = std::move(answers.commands);
    u.answers_truncated = answers.truncated;
    return u;
}

// The device answers in the first uplink after the downlink that asked; an
// uplink without the answer means the request (or its answer) was lost: it
// stays open and goes out again, until the server gives up on it. A
// repeated frame's answers were taken with the frame the first time. A
// power the device took makes the SNR history stale.
void NetworkServer::take_answers(const Uplink& u)
{
    const int power = device_.power;
    const MacRequests asked = book_.asked();
    const AnswerTally t = settle(asked, u.answers, device_);
    if (t.link_adr_acked > 0) {
        link_adr_acked_ += t.link_adr_acked;
        refused_.reset();
    }
    if (t.link_adr_refused > 0) {
        link_adr_refused_ += t.link_adr_refused;
        refused_ = asked.link_adr;
    }
    for (const uint8_t ch : t.new_channels_refused) {
        channels_refused_ |= static_cast<uint16_t>(1u << ch);
    }
    for (const OpenRequest& r : book_.settle(t)) {
        if (r.kind == RequestKind::LinkAdr) {
            refused_ = requests_in(parse_downlink_mac(r.commands)).link_adr;
        } else if (r.kind == RequestKind::NewChannel) {
            channels_refused_ |= static_cast<uint16_t>(1u << r.channel);
        }
    }
    if (device_.power != power) {
        snr_.clear();
    }
}

uint16_t NetworkServer::planned_mask(const GatewayPlan& plan) const
{
    uint16_t mask = 0;
    for (std::size_t i = 0; i < device_.channels.size(); i++) {
        if (device_.channels[i] != 0 && carries_lora(plan, device_.channels[i])) {
            mask |= static_cast<uint16_t>(1u << i);
        }
    }
    return mask;
}

// A full history, a LoRa rate ADR works with, and a change to ask for: a
// faster rate, another power or NbTrans, or channels the gateway does not
// hear still enabled. Every defined channel wanted is ChMaskCntl 6.
std::optional<LinkAdrRequest> NetworkServer::adr_request(const Uplink& u, const ServerPolicy& p,
                                                         const GatewayPlan& plan) const
{
    if (!p.adr || !u.adr || u.rx.dr > ADR_MAX_DR || !snr_.full()) {
        return std::nullopt;
    }
    const AdrSetting now{u.rx.dr, device_.power};
    const AdrSetting next = adr_setting(*snr_.max(), now, p.installation_margin_db);
    const uint16_t mask = planned_mask(plan);
    if (mask == 0 || (next == now && mask == device_.ch_mask && p.nb_trans == device_.nb_trans)) {
        return std::nullopt;
    }
    LinkAdrRequest r{next.dr, next.power, {}, p.nb_trans};
    const uint16_t defined = defined_mask(device_);
    if (p.link_adr_block) {
        r.masks = {{defined, CH_MASK_CNTL_ALL_ON}, {mask, CH_MASK_CNTL_MASK}};
    } else if (mask == defined && p.all_channels_as_cntl6) {
        r.masks = {{defined, CH_MASK_CNTL_ALL_ON}};
    } else {
        r.masks = {{mask, CH_MASK_CNTL_MASK}};
    }
    if (refused_ == r) {
        return std::nullopt;
    }
    return r;
}

// The gateway's full-range channels the device does not have, at the
// indexes a CFList would have given them (3 on) while those are free (a
// channel defined otherwise was set so on purpose), each asked until the
// device answers or the server gives up; a channel refused is not asked
// again.
Bytes NetworkServer::missing_channels(const ServerPolicy& p, const GatewayPlan& plan, const RequestBook& anew) const
{
    Bytes out;
    const std::optional<std::array<uint32_t, 5>> list = cf_list_of(plan);
    if (!p.add_channels || !list) {
        return out;
    }
    for (std::size_t i = 0; i < list->size(); i++) {
        const auto index = static_cast<uint8_t>(EU868_DEFAULT_CHANNELS.size() + i);
        const uint32_t hz = (*list)[i];
        if (hz == 0 || device_.channels[index] != 0 || (channels_refused_ & (1u << index)) != 0 ||
            book_.is_open(RequestKind::NewChannel, index) || anew.is_open(RequestKind::NewChannel, index)) {
            continue;
        }
        const Bytes c = new_channel_req(index, hz, 0, ADR_MAX_DR);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

Bytes NetworkServer::server_commands(const Uplink& u, const ServerPolicy& p, const GatewayPlan& plan,
                                     const Bytes& queued) const
{
    Bytes out = book_.resend(queued);
    RequestBook anew;
    anew.sent(queued, 1);
    const Bytes channels = missing_channels(p, plan, anew);
    out.insert(out.end(), channels.begin(), channels.end());
    if (!book_.is_open(RequestKind::LinkAdr) && !anew.is_open(RequestKind::LinkAdr)) {
        if (const std::optional<LinkAdrRequest> r = adr_request(u, p, plan)) {
            const Bytes c = link_adr_commands(*r);
            out.insert(out.end(), c.begin(), c.end());
        }
    }
    return out;
}

// The last accepted frame again, as its MIC under the last counter shows:
// a confirmed one the device sends again for want of an ACK, or a copy of
// an unconfirmed one under NbTrans. Anything else behind is a replay.
UplinkResult NetworkServer::check_repeat(const DataFrame& f, const Bytes& frame, const RxInfo& rx)
{
    const uint32_t last = next_fcnt_up_ - 1;
    if (f.fcnt16 != static_cast<uint16_t>(last) || !mic_ok(f, frame, last)) {
        return {UplinkStatus::Replayed, std::nullopt};
    }
    if (is_confirmed(f.mhdr)) {
        return {UplinkStatus::Retransmission, decode(f, last, rx)};
    }
    repetitions_++;
    return {UplinkStatus::Repetition, decode(f, last, rx)};
}

UplinkResult NetworkServer::handle_uplink(const Bytes& frame, const RxInfo& rx)
{
    if (!session_) {
        return {UplinkStatus::NoSession, std::nullopt};
    }
    const std::optional<DataFrame> f = parse_data_frame(frame);
    if (!f) {
        return {UplinkStatus::Malformed, std::nullopt};
    }
    if (direction_of(f->mhdr) != Direction::Up) {
        return {UplinkStatus::NotUplink, std::nullopt};
    }
    if (f->dev_addr != session_->dev_addr) {
        return {UplinkStatus::WrongDevAddr, std::nullopt};
    }
    const std::optional<uint32_t> fcnt = rebuild_fcnt(next_fcnt_up_, f->fcnt16);
    if (!fcnt) {
        if (any_uplink_ && is_behind(next_fcnt_up_ - 1, f->fcnt16)) {
            return check_repeat(*f, frame, rx);
        }
        return {UplinkStatus::CounterGapTooLarge, std::nullopt};
    }
    if (!mic_ok(*f, frame, *fcnt)) {
        return {UplinkStatus::BadMic, std::nullopt};
    }
    if (f->port == 0 && !f->fopts.empty()) {
        return {UplinkStatus::FOptsWithPortZero, std::nullopt};
    }
    Uplink u = decode(*f, *fcnt, rx);
    take_answers(u);
    last_dr_ = rx.dr;
    if (u.adr && rx.dr <= ADR_MAX_DR) {
        snr_.add(rx.snr_db);
    }
    uplinks_.push_back(u);
    next_fcnt_up_ = *fcnt + 1;
    any_uplink_ = true;
    return {UplinkStatus::Accepted, std::move(u)};
}

Bytes NetworkServer::build_downlink(const DownlinkRequest& d, int max_sends)
{
    if (!session_) {
        throw std::logic_error("downlink without a session");
    }
    Bytes out = build_data_frame_down(*session_, next_fcnt_down_ + d.fcnt_skip, d);
    next_fcnt_down_ += d.fcnt_skip + 1;
    // MAC commands travel in FOpts, or alone on port 0.
    const Bytes& commands = d.port == 0 ? d.payload : d.fopts;
    book_.sent(commands, max_sends);
    link_adr_sent_ += requests_in(parse_downlink_mac(commands)).link_adr ? 1 : 0;
    return out;
}

}  // namespace sim
