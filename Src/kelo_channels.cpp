// MAC engine: the EU868 channel plan, the data-rate tables, the duty-cycle
// bands and the air time of a frame. All of it works in place on the tables
// of KELO, with 32-bit integer arithmetic only.
#include "kelo_internal.h"

// ---------------------------------------------------------------------------
// Data-rate tables.

const u1_t _DR2RPS_CRC[10] = {
    ILLEGAL_RPS,
    (u1_t)MAKERPS(SF12, BW125, CR_4_5, 0, 0),
    (u1_t)MAKERPS(SF11, BW125, CR_4_5, 0, 0),
    (u1_t)MAKERPS(SF10, BW125, CR_4_5, 0, 0),
    (u1_t)MAKERPS(SF9, BW125, CR_4_5, 0, 0),
    (u1_t)MAKERPS(SF8, BW125, CR_4_5, 0, 0),
    (u1_t)MAKERPS(SF7, BW125, CR_4_5, 0, 0),
    (u1_t)MAKERPS(SF7, BW250, CR_4_5, 0, 0),
    (u1_t)MAKERPS(FSK, BW125, CR_4_5, 0, 0),
    ILLEGAL_RPS,
};

const ostime_t DR2HSYM_osticks[8] = {524, 262, 131, 66, 33, 16, 8, 3};

const u1_t maxFrameLens[4] = {64, 64, 64, 123};

const u1_t SENSITIVITY[7][3] = {
    {32, 32, 32},  // FSK
    {14, 17, 20},  // SF7
    {12, 15, 18},  // SF8
    {9, 12, 15},   // SF9
    {6, 9, 12},    // SF10
    {3, 6, 9},     // SF11
    {0, 3, 6},     // SF12
};

const s1_t TXPOWLEVELS[16] = {20, 14, 11, 8, 5, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

const u1_t DRADJUST[10] = {0, 0, 0, 1, 0, 1, 0, 1, 0, 0};

// A channel entry: the frequency with the band index in its two low bits.
static constexpr u4_t chnl(u4_t freq, u4_t band) { return freq | band; }

const u4_t iniChannelFreq[2 * NUM_DEFAULT_CHANNELS] = {
    // Join set: every channel in the 0.1 % band.
    chnl(EU868_F1, BAND_MILLI), chnl(EU868_J4, BAND_MILLI), chnl(EU868_F2, BAND_MILLI),
    chnl(EU868_J5, BAND_MILLI), chnl(EU868_F3, BAND_MILLI), chnl(EU868_J6, BAND_MILLI),
    // Operating set.
    chnl(EU868_F1, BAND_CENTI), chnl(EU868_F2, BAND_CENTI), chnl(EU868_F3, BAND_CENTI),
    chnl(EU868_F4, BAND_MILLI), chnl(EU868_F5, BAND_MILLI), chnl(EU868_F6, BAND_DECI),
};

namespace {

// A channel's band index sits in the two low bits of its frequency entry.
constexpr u4_t BAND_BITS = 0x3;

void setBand(u1_t b, u2_t txcap, s1_t txpow, ostime_t now)
{
    KELO.bands[b].txcap = txcap;
    KELO.bands[b].txpow = txpow;
    KELO.bands[b].lastchnl = (u1_t)(os_getRndU1() & (MAX_CHANNELS - 1));
    KELO.bands[b].avail = now;
}

// When band b opens, relative to now: negative for a band open since then,
// positive for one still closed. A time further back than the planning
// horizon, or one that looks further ahead than any wait the engine plans (a
// time left from so long ago that its 32-bit difference has wrapped), is
// simply the oldest.
ostime_t bandOpening(u1_t b, ostime_t now)
{
    const ostime_t d = os_timeDiff(KELO.bands[b].avail, now);
    return (d <= -PLAN_HORIZON || d >= PLAN_HORIZON) ? -PLAN_HORIZON : d;
}

// The band of `set` (bit per band) that opened first, or opens first when
// none is open; the lower index wins a tie. Every opening lies within the
// horizon, so a non-empty set always yields one.
u1_t earliestBand(u1_t set, ostime_t now)
{
    u1_t best = MAX_BANDS;
    ostime_t bestOpening = PLAN_HORIZON;
    for (u1_t b = 0; b < MAX_BANDS; b++) {
        if ((set & (1u << b)) != 0 && bandOpening(b, now) < bestOpening) {
            best = b;
            bestOpening = bandOpening(b, now);
        }
    }
    return best;
}

bit_t channelUsable(u1_t ch, u1_t band)
{
    return (KELO.channelMap & (1u << ch)) != 0 && (KELO.channelDrMap[ch] & (1u << KELO.datarate)) != 0 &&
           (KELO.channelFreq[ch] & BAND_BITS) == band;
}

// Next usable channel of the band after its last one, circularly; sets
// lastchnl and txChnl. 0 when the band has none.
bit_t pickChannel(u1_t band)
{
    u1_t ch = KELO.bands[band].lastchnl;
    for (u1_t n = 0; n < MAX_CHANNELS; n++) {
        ch = (u1_t)((ch + 1) & (MAX_CHANNELS - 1));
        if (channelUsable(ch, band)) {
            KELO.bands[band].lastchnl = ch;
            KELO.txChnl = ch;
            return 1;
        }
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Channel plan.

void initDefaultChannels(bit_t join)
{
    os_clearMem(KELO.channelFreq, sizeof KELO.channelFreq);
    os_clearMem(KELO.channelDrMap, sizeof KELO.channelDrMap);
    os_clearMem(KELO.bands, sizeof KELO.bands);
    KELO.channelMap = (1u << NUM_DEFAULT_CHANNELS) - 1;
    const u1_t first = join ? 0 : NUM_DEFAULT_CHANNELS;
    for (u1_t i = 0; i < NUM_DEFAULT_CHANNELS; i++) {
        KELO.channelFreq[i] = iniChannelFreq[first + i];
        KELO.channelDrMap[i] = DR_MAP_DEFAULT;
    }
    // Each initialisation re-opens the bands: debt from the join requests
    // does not carry into normal operation.
    const ostime_t now = os_getTime();
    setBand(BAND_MILLI, 1000, 14, now);
    setBand(BAND_CENTI, 100, 14, now);
    setBand(BAND_DECI, 10, 27, now);
}

bit_t KELO_setupChannel(u1_t chidx, u4_t freq, u2_t drmap, s1_t band)
{
    if (chidx >= MAX_CHANNELS) {
        return 0;
    }
    if (band == -1) {
        if (freq >= 869400000 && freq <= 869650000) {
            band = BAND_DECI;
        } else if ((freq >= 868000000 && freq <= 868600000) || (freq >= 869700000 && freq <= 870000000)) {
            band = BAND_CENTI;
        } else {
            band = BAND_MILLI;
        }
    } else if (band < 0 || band >= MAX_BANDS) {
        return 0;
    }
    KELO.channelFreq[chidx] = (freq & ~BAND_BITS) | (u4_t)band;
    KELO.channelDrMap[chidx] = drmap == 0 ? DR_MAP_DEFAULT : drmap;
    KELO.channelMap |= (u2_t)(1u << chidx);
    return 1;
}

// A mask may keep or switch off enabled channels, never switch one on.
// Entries without a frequency drop out; a mask that keeps no channel at all is
// refused, so the device always has one to transmit on.
u2_t requestedMask(u1_t chpage, u2_t chmap)
{
    if (chpage != 0 || (chmap & ~KELO.channelMap) != 0) {
        return 0;
    }
    for (u1_t ch = 0; ch < MAX_CHANNELS; ch++) {
        if (KELO.channelFreq[ch] == 0) {
            chmap &= (u2_t)~(1u << ch);
        }
    }
    return chmap;
}

u1_t mapChannels(u1_t chpage, u2_t chmap)
{
    const u2_t mask = requestedMask(chpage, chmap);
    if (mask == 0) {
        return 0;
    }
    KELO.channelMap = mask;
    return 1;
}

bit_t maskAllowsDr(u2_t mask, dr_t dr)
{
    if (!validDR(dr)) {
        return 0;
    }
    for (u1_t ch = 0; ch < MAX_CHANNELS; ch++) {
        if ((mask & (1u << ch)) != 0 && (KELO.channelDrMap[ch] & (1u << dr)) != 0) {
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Duty cycle.

// Bands are tried in the order they opened (or will open), each for a
// channel that allows the current data rate: spreading the uplinks over the
// bands keeps each one's off time short. A band already open may send now, so
// the result is never before `now`. Without any channel, txChnl stays and the
// opening of the last band tried is returned.
ostime_t nextTx(ostime_t now)
{
    // A band open for longer than the horizon is pinned at the horizon: its
    // time, left in the past, then never ages so far (some 27 hours) that its
    // 32-bit difference to now would show it up to the horizon ahead again.
    for (u1_t b = 0; b < MAX_BANDS; b++) {
        if (bandOpening(b, now) == -PLAN_HORIZON) {
            KELO.bands[b].avail = now - PLAN_HORIZON;
        }
    }
    u1_t set = (1u << MAX_BANDS) - 1;
    ostime_t delay = 0;
    while (set != 0) {
        const u1_t band = earliestBand(set, now);
        const ostime_t opening = bandOpening(band, now);
        delay = opening > 0 ? opening : 0;
        if (pickChannel(band)) {
            break;
        }
        set &= (u1_t)~(1u << band);
    }
    return now + delay;
}

void updateTx(ostime_t txbeg)
{
    ASSERT(KELO.txChnl < MAX_CHANNELS);
    const u4_t entry = KELO.channelFreq[KELO.txChnl];
    band_t* const band = &KELO.bands[entry & BAND_BITS];
    const ostime_t airtime = calcAirTime(KELO.rps, KELO.dataLen);
    KELO.freq = entry & ~BAND_BITS;
    // The network's power (acknowledged in LinkADRAns, so the network plans
    // its windows and its ADR with it), never above what the band allows.
    KELO.txpow = band->txpow < KELO.adrTxPow ? band->txpow : KELO.adrTxPow;
    band->avail = (ostime_t)((u4_t)txbeg + (u4_t)airtime * band->txcap);
    if (KELO.globalDutyRate != 0) {
        // Bounded by the horizon, so the delay stays comparable with os_timeDiff.
        const u4_t delay = KELO.globalDutyRate < 31 && (u4_t)airtime <= ((u4_t)PLAN_HORIZON >> KELO.globalDutyRate)
                               ? (u4_t)airtime << KELO.globalDutyRate
                               : (u4_t)PLAN_HORIZON;
        KELO.globalDutyAvail = (ostime_t)((u4_t)txbeg + delay);
    }
}

// ---------------------------------------------------------------------------
// Data rate and power.

void setDrTxpow(u1_t reason, u1_t dr, s1_t pow)
{
    (void)reason;
    if (pow != KEEP_TXPOW) {
        KELO.adrTxPow = pow;
    }
    if (KELO.datarate != dr) {
        KELO.datarate = dr;
        KELO.opmode |= OP_NEXTCHNL;
    }
}

void setDrJoin(u1_t reason, u1_t dr)
{
    (void)reason;
    KELO.datarate = dr;
}

// ---------------------------------------------------------------------------
// Air time, receiver sensitivity and the frequency fields of network commands.

ostime_t calcAirTime(rps_t rps, u1_t plen)
{
    const u1_t sf = getSf(rps);
    if (sf == FSK) {
        // Preamble, sync word, length and CRC: 11 bytes at 50 kbit/s.
        return (ostime_t)((plen + 11) * (8 * OSTICKS_PER_SEC) / 50000);
    }
    const s4_t sfx = 4 * (sf + 6);
    // Low-data-rate optimisation at SF11 and SF12.
    const s4_t q = (sf == SF11 || sf == SF12) ? sfx - 8 : sfx;
    s4_t tmp = 8 * plen - sfx + 28 + (getNocrc(rps) ? 0 : 16) - (getIh(rps) ? 20 : 0);
    if (tmp > 0) {
        tmp = (tmp + q - 1) / q;
        tmp = tmp * (getCr(rps) + 5) + 8;
    } else {
        tmp = 8;
    }
    // Quarter symbols, the preamble counting 12.25 symbols.
    tmp = 4 * tmp + 49;
    // Ticks per quarter symbol as a fraction 32000 << shift / div.
    const u1_t k = (u1_t)((u1_t)(sf - getBw(rps)) + 1);
    u4_t div = 15625;
    u1_t shift = k;
    if (k > 4) {
        // A reserved bandwidth can make k large: keep the divisor above 0.
        div >>= (k - 4 < 13 ? k - 4 : 13);
        shift = 4;
    }
    return (ostime_t)((((u4_t)tmp << shift) * OSTICKS_PER_SEC + div / 2) / div);
}

int getSensitivity(rps_t rps)
{
    ASSERT(getSf(rps) <= SF12 && getBw(rps) <= BW500);
    return -141 + SENSITIVITY[getSf(rps)][getBw(rps)];
}

u4_t convFreq(xref2cu1_t ptr)
{
    const u4_t freq = (u4_t)(ptr[0] | (ptr[1] << 8) | (ptr[2] << 16)) * 100;
    if (freq < EU868_FREQ_MIN || freq > EU868_FREQ_MAX) {
        return 0;
    }
    return freq;
}
