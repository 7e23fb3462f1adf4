// The radio medium: a timeline of transmissions, each with its frequency,
// modulation, power, payload, start and end. Receivers (the radio chip
// models, a gateway) attach to the air and are told when each frame starts
// and ends, as timed events of the board's clock. The air also holds the
// link model (path loss, noise floor) and the collision rule, so every
// receiver judges a frame the same way. The log of every transmission stays
// readable for tests and for the capture writers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "clock.h"

namespace sim {

struct Transmission {
    uint64_t id = 0;            // set by the air: 1, 2, 3 … in order of transmit
    int source = -1;            // node that sent it (Air::attach gives the ids)
    cycles_t start = 0;         // set by the caller
    cycles_t end = 0;           // set by the air from the modulation and payload
    bool cut = false;           // the sender stopped before the end: unreadable
    uint32_t freq_hz = 0;
    double power_dbm = 14.0;    // at the antenna
    bool lora = true;
    // LoRa
    int sf = 7;
    int bw_hz = 125000;
    int cr = 1;                 // coding rate 4/(4 + cr): 1..4
    bool crc = true;
    bool implicit_header = false;
    bool low_data_rate = false;
    bool iq_inverted = false;
    uint16_t preamble_symbols = 8;
    uint8_t sync_word = 0x34;
    // FSK
    uint32_t bitrate = 50000;
    uint16_t preamble_bytes = 5;
    uint8_t sync_bytes = 3;
    bool length_byte = true;    // variable-length packet: a length byte leads
    // The frame's payload (for FSK without the length byte).
    std::vector<uint8_t> payload;
};

// Told about every frame on the air, its own included.
class AirListener {
public:
    virtual ~AirListener() = default;
    virtual void frame_started(const Transmission& frame) = 0;
    virtual void frame_ended(const Transmission& frame) = 0;
};

struct LinkModel {
    // +14 dBm at the antenna arrives at -80 dBm.
    double path_loss_db = 94.0;
    // Receiver noise figure over the thermal floor (-174 dBm/Hz).
    double noise_figure_db = 6.0;
};

// Two frames overlapping in time on the same channel and modulation: the
// stronger one survives only if it arrives at least this much stronger.
inline constexpr double CAPTURE_MARGIN_DB = 6.0;

class Air : public TimedSource {
public:
    explicit Air(Clock& clock, LinkModel link = {});
    ~Air() override { clock_.remove(*this); }
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    Clock& clock() { return clock_; }

    // A new node: returns its id, used as `source` of its frames and to
    // judge what it receives. A listener (may be null for a sender only)
    // is told about every frame from now on.
    int attach(AirListener* listener);
    void detach(int node);

    // Puts a frame on the air from `frame.start` (now or later); its end
    // follows from the modulation. Returns the frame's id.
    uint64_t transmit(Transmission frame);
    // A frame from another node at a chosen time (a downlink, interference):
    // the same as transmit, named for what tests do with it.
    uint64_t inject(const Transmission& frame) { return transmit(frame); }
    // The sender stops the frame at `at`: it ends there and is unreadable.
    void cut(uint64_t id, cycles_t at);

    const Transmission& frame(uint64_t id) const { return log_.at(id - 1); }
    // Every frame ever sent, in order of transmit.
    const std::deque<Transmission>& log() const { return log_; }
    // Frames on the air at `t` (start <= t < end).
    std::vector<const Transmission*> on_air(cycles_t t) const;
    // Whether `node` sends anything that overlaps [from, to): a
    // half-duplex radio hears nothing then.
    bool sending(int node, cycles_t from, cycles_t to) const;

    // Link figures at a receiving node.
    void set_path_loss(int from, int to, double db);
    double path_loss_db(int from, int to) const;
    double rx_power_dbm(const Transmission& frame, int receiver) const;
    double noise_floor_dbm(int bw_hz) const;
    double snr_db(const Transmission& frame, int receiver) const;
    // Power a receiver measures on a channel at `t`: noise plus every
    // frame on the air there from other nodes.
    double channel_power_dbm(int receiver, uint32_t freq_hz, int bw_hz, cycles_t t) const;

    // The collision rule (see CAPTURE_MARGIN_DB).
    bool survives(const Transmission& frame, int receiver) const;

    void on_event(cycles_t now) override;

private:
    struct Event {
        bool end;
        uint64_t id;
    };

    void add_event(cycles_t at, Event event);
    void reschedule();

    Clock& clock_;
    LinkModel link_;
    std::deque<Transmission> log_;
    std::vector<AirListener*> listeners_;      // by node id, null if gone
    std::map<std::pair<int, int>, double> path_loss_;
    // Pending frame starts and ends by time; at one time, ends come first.
    std::multimap<std::pair<cycles_t, int>, Event> events_;
};

// Both frames can disturb each other: same modulation, overlapping
// channels (within a quarter of the bandwidth) and, for LoRa, the same
// spreading factor and bandwidth.
bool same_channel(const Transmission& a, const Transmission& b);
bool within_channel(uint32_t a_hz, uint32_t b_hz, int bw_hz);

} // namespace sim
