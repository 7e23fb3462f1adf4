/*
 * Simulates a shared radio medium. transmit checks each frame, gives it an id and an end time from
 * its air time, stores it in a log, and queues a start and an end event in a time-ordered map. The
 * Air registers with the clock, keeps it scheduled at the earliest queued event, and on_event
 * tells each attached listener, in attach order, of every due start or end. Reception is judged
 * from the log: power after per-pair or default path loss, thermal noise plus the link's noise
 * figure, and a capture rule over overlapping frames on the same channel.
 */
#include "air.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "lora_timing.h"

namespace sim {

namespace {

double dbm_to_mw(double dbm)
{
    return std::pow(10.0, dbm / 10.0);
}

double mw_to_dbm(double mw)
{
    return 10.0 * std::log10(mw);
}

bool overlap(const Transmission& a, const Transmission& b)
{
    return a.start < b.end && b.start < a.end;
}

} // namespace

bool within_channel(uint32_t a_hz, uint32_t b_hz, int bw_hz)
{
    // The receiver tolerates an offset of a quarter of its bandwidth.
    const int64_t offset = std::llabs(int64_t{a_hz} - int64_t{b_hz});
    // Tests offset <= bw/4 without dividing: at 125 kHz an offset of 31,250 Hz gives 125,000 <=
    // 125,000 and passes, while 31,251 Hz fails.
    return 4 * offset <= bw_hz;
}

bool same_channel(const Transmission& a, const Transmission& b)
{
    if (a.lora != b.lora) {
        return false;
    }
    if (a.lora) {
        return a.sf == b.sf && a.bw_hz == b.bw_hz && within_channel(a.freq_hz, b.freq_hz, a.bw_hz);
    }
    // Non-LoRa frames use a fixed 50 kHz width, so they share a channel when within 12.5 kHz of
    // each other.
    return within_channel(a.freq_hz, b.freq_hz, 50000);
}

Air::Air(Clock& clock, LinkModel link) : clock_(clock), link_(link)
{
    clock_.add(*this);
}

int Air::attach(AirListener* listener)
{
    listeners_.push_back(listener);
    // The returned index is the node number; detach only nulls the slot, so the numbers of later
    // listeners stay valid.
    return static_cast<int>(listeners_.size()) - 1;
}

void Air::detach(int node)
{
    listeners_.at(static_cast<std::size_t>(node)) = nullptr;
}

uint64_t Air::transmit(Transmission frame)
{
    if (frame.start < clock_.now()) {
        throw std::invalid_argument("a frame cannot start in the past");
    }
    if (frame.lora && (frame.sf < 6 || frame.sf > 12 || frame.bw_hz <= 0 || frame.cr < 1 || frame.cr > 4)) {
        throw std::invalid_argument("LoRa frame with an impossible modulation");
    }
    if (!frame.lora && frame.bitrate == 0) {
        throw std::invalid_argument("FSK frame without a bit rate");
    }
    // Ids start at 1 and equal the log position plus one; cut and on_event find frames with
    // log_.at(id - 1).
    frame.id = log_.size() + 1;
    frame.cut = false;
    // Any end the caller set is replaced by the one computed from the modulation and payload.
    frame.end = frame.start + air_time_cycles(frame);
    log_.push_back(std::move(frame));
    const Transmission& stored = log_.back();
    add_event(stored.start, Event{false, stored.id});
    add_event(stored.end, Event{true, stored.id});
    return stored.id;
}

void Air::cut(uint64_t id, cycles_t at)
{
    Transmission& frame = log_.at(id - 1);
    if (at >= frame.end) {
        return;
    }
    // Only the pending end event moves; the start event stays queued.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->second.end && it->second.id == id) {
            events_.erase(it);
            break;
        }
    }
    // Clamping keeps end >= start when the cut time falls before the frame began.
    frame.end = std::max(at, frame.start);
    frame.cut = true;
    add_event(frame.end, Event{true, id});
}

std::vector<const Transmission*> Air::on_air(cycles_t t) const
{
    std::vector<const Transmission*> frames;
    for (const Transmission& frame : log_) {
        if (frame.start <= t && t < frame.end) {
            frames.push_back(&frame);
        }
    }
    return frames;
}

bool Air::sending(int node, cycles_t from, cycles_t to) const
{
    for (const Transmission& frame : log_) {
        if (frame.source == node && frame.start < to && from < frame.end) {
            return true;
        }
    }
    return false;
}

void Air::set_path_loss(int from, int to, double db)
{
    path_loss_[{from, to}] = db;
    path_loss_[{to, from}] = db;
}

double Air::path_loss_db(int from, int to) const
{
    const auto it = path_loss_.find({from, to});
    return it != path_loss_.end() ? it->second : link_.path_loss_db;
}

double Air::rx_power_dbm(const Transmission& frame, int receiver) const
{
    return frame.power_dbm - path_loss_db(frame.source, receiver);
}

double Air::noise_floor_dbm(int bw_hz) const
{
    // Thermal noise of -174 dBm/Hz over the bandwidth: at 125 kHz with a 6 dB noise figure, -174 +
    // 51.0 + 6 is about -117 dBm.
    return -174.0 + 10.0 * std::log10(static_cast<double>(bw_hz)) + link_.noise_figure_db;
}

double Air::snr_db(const Transmission& frame, int receiver) const
{
    // An FSK frame's bandwidth is taken as twice its bit rate.
    const int bw = frame.lora ? frame.bw_hz : 2 * static_cast<int>(frame.bitrate);
    return rx_power_dbm(frame, receiver) - noise_floor_dbm(bw);
}

double Air::channel_power_dbm(int receiver, uint32_t freq_hz, int bw_hz, cycles_t t) const
{
    // Powers add in milliwatts, not in dB; the receiver's own frames are left out.
    double mw = dbm_to_mw(noise_floor_dbm(bw_hz));
    for (const Transmission* frame : on_air(t)) {
        if (frame->source != receiver && within_channel(frame->freq_hz, freq_hz, bw_hz)) {
            mw += dbm_to_mw(rx_power_dbm(*frame, receiver));
        }
    }
    return mw_to_dbm(mw);
}

bool Air::survives(const Transmission& frame, int receiver) const
{
    // Every overlapping frame on the same channel must arrive at least
    // CAPTURE_MARGIN_DB weaker than this one, else this one is lost (and
    // with equal or close powers, both are).
    const double power = rx_power_dbm(frame, receiver);
    for (const Transmission& other : log_) {
        // Only other frames overlapping in time on the same channel can spoil this one; the
        // receiver's own transmissions are ignored.
        if (other.id == frame.id || other.source == receiver || !overlap(frame, other) ||
            !same_channel(frame, other)) {
            continue;
        }
        // A tie fails whenever the margin is positive, so two equal frames each lose against the
        // other.
        if (power - rx_power_dbm(other, receiver) < CAPTURE_MARGIN_DB) {
            return false;
        }
    }
    return true;
}

void Air::add_event(cycles_t at, Event event)
{
    // Ends sort before starts at the same time: frames touching end to
    // start do not overlap.
    events_.emplace(std::make_pair(at, event.end ? 0 : 1), event);
    // Every insert reschedules, so the clock's wake-up follows the earliest key.
    reschedule();
}

void Air::reschedule()
{
    clock_.schedule(*this, events_.empty() ? NEVER : events_.begin()->first.first);
}

void Air::on_event(cycles_t now)
{
    while (!events_.empty() && events_.begin()->first.first <= now) {
        // The event is copied before erasing, since erasing frees the map entry.
        const Event event = events_.begin()->second;
        events_.erase(events_.begin());
        const Transmission& frame = log_.at(event.id - 1);
        // A listener may attach or transmit from its callback: index, don't iterate.
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            AirListener* listener = listeners_[i];
            if (listener == nullptr) {
                continue;
            }
            if (event.end) {
                listener->frame_ended(frame);
            } else {
                listener->frame_started(frame);
            }
        }
    }
    // Reschedules once the due events are drained, covering events a listener queued from its
    // callback.
    reschedule();
}

} // namespace sim
