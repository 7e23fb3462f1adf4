// Beacon frames, ping slot offsets and the gateway's beacon sender. The CRC
// is computed bit by bit over the message as a shift register would, a
// different route from the device's byte-wise loop to the same checksum.
#include "beacon.h"

#include <cmath>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint16_t CRC_POLY = 0x1021;
constexpr uint32_t MASK24 = 0x00FFFFFF;

// Writes the n low bytes of v, least significant first; higher bytes are dropped.
void put_le(Bytes& out, uint32_t v, int n)
{
    for (int k = 0; k < n; k++) {
        out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
}

// Another network: the identifier with its lowest bit changed.
uint32_t foreign(uint32_t net_id)
{
    return (net_id ^ 1u) & MASK24;
}

}  // namespace

uint16_t beacon_crc16(const uint8_t* data, std::size_t len)
{
    uint16_t reg = 0;
    for (std::size_t i = 0; i < len; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            const bool in = ((data[i] >> bit) & 1) != 0;
            const bool out = (reg & 0x8000) != 0;
            reg = static_cast<uint16_t>(reg << 1);
            // The feedback is the incoming bit XOR the bit shifted out of the top, which feeds the
            // message in MSB first with no zero padding.
            if (in != out) {
                reg ^= CRC_POLY;
            }
        }
    }
    return reg;
}

Bytes build_beacon(const BeaconFields& f)
{
    Bytes b;
    put_le(b, f.net_id & MASK24, 3);
    put_le(b, f.time, 4);
    // Only the low byte of the first CRC over bytes 0-6 goes into the frame.
    b.push_back(static_cast<uint8_t>(beacon_crc16(b.data(), b.size())));
    b.push_back(f.info);
    // Masking keeps the two's complement low 24 bits, so -1 is sent as FF FF FF.
    put_le(b, static_cast<uint32_t>(f.lat) & MASK24, 3);
    put_le(b, static_cast<uint32_t>(f.lon) & MASK24, 3);
    // The second CRC covers bytes 0-14, including the first CRC byte and info.
    put_le(b, beacon_crc16(b.data(), b.size()), 2);
    return b;
}

uint16_t ping_offset(uint32_t beacon_time, uint32_t dev_addr, int intv_exp)
{
    if (intv_exp < 0 || intv_exp > PING_MAX_EXP) {
        throw std::invalid_argument("a ping period exponent lies in 0..7");
    }
    // The zeroed block leaves bytes 8-15 at zero.
    Block in{};
    for (int k = 0; k < 4; k++) {
        in[k] = static_cast<uint8_t>(beacon_time >> (8 * k));
        in[4 + k] = static_cast<uint8_t>(dev_addr >> (8 * k));
    }
    const Block out = aes128_encrypt(Key{}, in);
    const uint16_t rand = static_cast<uint16_t>(out[0] | (out[1] << 8));
    // The mask is 0x0FFF >> (7 - exp). At exponent 7 it allows 0..4095 steps, and at exponent 0 it
    // allows 0..31 steps of 30 ms, which fits one 960 ms unit.
    return static_cast<uint16_t>(rand & (0x0FFF >> (PING_MAX_EXP - intv_exp)));
}

std::vector<cycles_t> ping_slot_starts(cycles_t beacon_start, uint32_t beacon_time, uint32_t dev_addr,
                                       int intv_exp)
{
    const cycles_t first = beacon_start + BEACON_RESERVED + ping_offset(beacon_time, dev_addr, intv_exp) * PING_OFFSET_STEP;
    const int period = 1 << intv_exp;
    std::vector<cycles_t> starts;
    // Exponent 5 gives a period of 32 and units 0, 32, 64 and 96, so 4 slots; exponent 0 gives 128
    // slots.
    for (int unit = 0; unit < (1 << PING_MAX_EXP); unit += period) {
        starts.push_back(first + static_cast<cycles_t>(unit) * PING_SLOT_UNIT);
    }
    return starts;
}

Transmission beacon_frame(const BeaconScenario& s, cycles_t start, const Bytes& bytes)
{
    Transmission t;
    t.start = start;
    t.freq_hz = s.freq_hz;
    t.power_dbm = s.power_dbm;
    t.lora = true;
    t.sf = BEACON_SF;
    t.bw_hz = 125000;
    t.cr = 1;
    t.crc = false;
    t.implicit_header = true;
    t.low_data_rate = false;
    t.iq_inverted = s.iq_inverted;
    t.preamble_symbols = s.preamble_symbols;
    t.payload = bytes;
    return t;
}

BeaconSender::BeaconSender(Air& air, int node, uint32_t net_id, const BeaconScenario& scenario)
    : air_(air), node_(node), net_id_(net_id & MASK24), scenario_(scenario), rng_(scenario.seed)
{
    // Registration happens even when disabled, so the destructor's remove always has a match.
    air_.clock().add(*this);
    if (!scenario_.enabled) {
        return;
    }
    // Skipping past due beacons keeps the grid anchored at first_at, and time_of moves with the
    // index.
    while (start_of(next_) < air_.clock().now()) {
        next_++;
    }
    air_.clock().schedule(*this, start_of(next_));
}

BeaconSender::~BeaconSender()
{
    air_.clock().remove(*this);
}

// Counted from the first beacon, so the drift does not pile up rounding.
cycles_t BeaconSender::start_of(int index) const
{
    // Positive drift shortens the period, so at 1 ppm each period is 128 s / 1.000001.
    const long double period = static_cast<long double>(BEACON_PERIOD) / (1.0L + scenario_.drift_ppm * 1e-6L);
    return scenario_.first_at + static_cast<cycles_t>(std::llround(index * period));
}

uint32_t BeaconSender::time_of(int index) const
{
    return scenario_.first_time + static_cast<uint32_t>(index) * BEACON_PERIOD_S;
}

// One draw per beacon, and only when some rate asks for it: a scenario
// without faults draws nothing.
BeaconFault BeaconSender::fault_of(int index)
{
    const auto planned = scenario_.faults.find(index);
    if (planned != scenario_.faults.end()) {
        // A planned fault takes no draw, so the draws of the other beacons stay the same.
        return planned->second;
    }
    const struct {
        double rate;
        BeaconFault fault;
    } rates[] = {{scenario_.drop_rate, BeaconFault::Dropped},
                 {scenario_.foreign_rate, BeaconFault::Foreign},
                 {scenario_.bad_crc1_rate, BeaconFault::BadFirstCrc},
                 {scenario_.bad_crc2_rate, BeaconFault::BadSecondCrc}};
    double total = 0.0;
    for (const auto& r : rates) {
        total += r.rate;
    }
    if (total <= 0.0) {
        return BeaconFault::None;
    }
    // The rates are laid end to end. With a drop rate of 0.1 and a foreign rate of 0.2, u = 0.25
    // falls past Dropped and leaves 0.15, which picks Foreign. A u past the sum of the rates gives
    // None.
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    for (const auto& r : rates) {
        if (u < r.rate) {
            return r.fault;
        }
        u -= r.rate;
    }
    return BeaconFault::None;
}

Bytes BeaconSender::bytes_of(int index, BeaconFault fault) const
{
    BeaconFields f;
    // The CRCs are computed over the changed identifier, so both of them check.
    f.net_id = fault == BeaconFault::Foreign ? foreign(net_id_) : net_id_;
    f.time = time_of(index);
    f.info = scenario_.info;
    f.lat = scenario_.lat;
    f.lon = scenario_.lon;
    Bytes b = build_beacon(f);
    if (fault == BeaconFault::BadFirstCrc) {
        // The time byte lies under both CRCs, so both fail. The latitude byte at 9 lies only under
        // the second CRC.
        b[BEACON_TIME_AT] ^= 0x01;
    } else if (fault == BeaconFault::BadSecondCrc) {
        b[BEACON_LAT_AT] ^= 0x01;
    }
    return b;
}

void BeaconSender::on_event(cycles_t now)
{
    const int index = next_++;
    BeaconSent s;
    s.index = index;
    s.start = now;
    s.time = time_of(index);
    s.fault = fault_of(index);
    // A dropped beacon is still logged, with frame_id 0 and no bytes, and the next one is still
    // scheduled.
    if (s.fault != BeaconFault::Dropped) {
        s.bytes = bytes_of(index, s.fault);
        Transmission t = beacon_frame(scenario_, now, s.bytes);
        t.source = node_;
        s.frame_id = air_.transmit(t);
    }
    sent_.push_back(std::move(s));
    // Each beacon is scheduled from the grid rather than from now, so drift and rounding don't
    // pile up.
    air_.clock().schedule(*this, start_of(next_));
}

}  // namespace sim
