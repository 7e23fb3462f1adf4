// Each command is drawn as a whole: its kind first, among those that still
// fit, then its arguments, often with one of them out of range.
#include "hostile_mac.h"

#include <array>

#include "frames.h"
#include "mac_commands.h"

namespace sim {

namespace {

// Frequencies travel in 100 Hz steps, three bytes.
constexpr uint32_t BAND_LOW = 8630000;
constexpr uint32_t BAND_HIGH = 8700000;
constexpr uint32_t FREQ_FIELD_MAX = 0xFFFFFF;
constexpr int MAX_COMMANDS = 4;

enum class Cmd { DutyCycle, RxParamSetup, NewChannel, LinkAdr, DevStatus };

struct Kind {
    Cmd cmd;
    std::size_t length;   // command byte included
    int weight;
};

constexpr std::array<Kind, 5> KINDS{{
    {Cmd::DutyCycle, 2, 2},
    {Cmd::RxParamSetup, 5, 2},
    {Cmd::NewChannel, 6, 3},
    {Cmd::LinkAdr, 5, 3},
    {Cmd::DevStatus, 1, 1},
}};

class Draw {
public:
    explicit Draw(std::mt19937_64& rng) : rng_(rng) {}

    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    uint32_t between(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }
    uint8_t byte() { return static_cast<uint8_t>(between(0, 0xFF)); }
    bool one_in(int n) { return between(1, n) == 1; }

    // A frequency inside the band, below it, above it, or 0.
    uint32_t freq_units(bool inside)
    {
        if (inside) {
            return between(BAND_LOW, BAND_HIGH);
        }
        switch (between(0, 2)) {
        case 0: return 0;
        case 1: return between(1u, BAND_LOW - 1);
        default: return between(BAND_HIGH + 1, FREQ_FIELD_MAX);
        }
    }

private:
    std::mt19937_64& rng_;
};

void put_freq(Bytes& out, uint32_t units)
{
    out.push_back(static_cast<uint8_t>(units));
    out.push_back(static_cast<uint8_t>(units >> 8));
    out.push_back(static_cast<uint8_t>(units >> 16));
}

// RX1DROffset 0..5 and RX2 data rate 0..7 are the valid ones; one value at
// a time goes wrong, one request in four is valid throughout.
void rx_param_setup(Draw& d, Bytes& out)
{
    const int wrong = d.between(0, 3);
    const int offset = wrong == 1 ? d.between(6, 7) : d.between(0, 5);
    const int dr = wrong == 2 ? d.between(MAX_DR + 1, 15) : d.between(0, MAX_DR);
    out.push_back(CID_RX_PARAM_SETUP);
    out.push_back(static_cast<uint8_t>((offset << 4) | dr));
    put_freq(out, d.freq_units(wrong != 3));
}

// Any index (0..2 are the default channels, not to be redefined), a
// frequency in the band, out of it or 0 (which removes the channel), and a
// data-rate range that may run backwards or past DR7.
void new_channel(Draw& d, Bytes& out)
{
    out.push_back(CID_NEW_CHANNEL);
    out.push_back(static_cast<uint8_t>(d.between(0, 15)));
    put_freq(out, d.freq_units(!d.one_in(3)));
    int min = d.between(0, MAX_DR);
    int max = d.between(min, MAX_DR);
    if (d.one_in(3)) {
        min = d.between(1, 15);
        max = d.one_in(2) ? d.between(0, min - 1) : d.between(MAX_DR + 1, 15);
    }
    out.push_back(static_cast<uint8_t>((max << 4) | min));
}

// Random fields; half the masks keep to the six channels the device starts
// with and half the requests have ChMaskCntl and the RFU bit clear, so that
// some are taken.
void link_adr(Draw& d, Bytes& out)
{
    out.push_back(CID_LINK_ADR);
    out.push_back(d.byte());
    const uint32_t mask = d.one_in(2) ? d.between(0u, 0x3Fu) : d.between(0u, 0xFFFFu);
    out.push_back(static_cast<uint8_t>(mask));
    out.push_back(static_cast<uint8_t>(mask >> 8));
    const uint8_t redundancy = d.byte();
    out.push_back(d.one_in(2) ? static_cast<uint8_t>(redundancy & 0x0F) : redundancy);
}

void append(Draw& d, Cmd cmd, Bytes& out)
{
    switch (cmd) {
    case Cmd::DutyCycle:
        out.push_back(CID_DUTY_CYCLE);
        out.push_back(static_cast<uint8_t>(d.between(0, 15)));
        break;
    case Cmd::RxParamSetup: rx_param_setup(d, out); break;
    case Cmd::NewChannel: new_channel(d, out); break;
    case Cmd::LinkAdr: link_adr(d, out); break;
    case Cmd::DevStatus: out.push_back(CID_DEV_STATUS); break;
    }
}

}  // namespace

Bytes hostile_mac_commands(std::mt19937_64& rng)
{
    Draw d(rng);
    Bytes out;
    bool rx2_asked = false;
    const int count = d.between(1, MAX_COMMANDS);
    // DevStatusReq, one byte, fits as long as anything does.
    for (int n = 0; n < count && out.size() < FOPTS_MAX; n++) {
        std::array<int, KINDS.size()> weights{};
        for (std::size_t k = 0; k < KINDS.size(); k++) {
            const bool fits = out.size() + KINDS[k].length <= FOPTS_MAX;
            const bool allowed = KINDS[k].cmd != Cmd::RxParamSetup || !rx2_asked;
            weights[k] = fits && allowed ? KINDS[k].weight : 0;
        }
        const Kind& kind = KINDS[std::discrete_distribution<std::size_t>(weights.begin(), weights.end())(rng)];
        rx2_asked = rx2_asked || kind.cmd == Cmd::RxParamSetup;
        append(d, kind.cmd, out);
    }
    return out;
}

}  // namespace sim
