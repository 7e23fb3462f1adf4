// MAC engine: beacons. A received beacon gives the network's time and, from
// the instant it arrived, the local time its transmission began; the receive
// window of the next beacon follows from the time of the last one (or the
// time the network announced) and how far the clock may have drifted since.
#include "kelo_internal.h"

namespace {

// Three bytes from p as a signed 24-bit value: the 32-bit word that ends
// with them, shifted down arithmetically, carries their sign bit along.
s4_t rs24(xref2cu1_t p)
{
    return (s4_t)os_rlsbf4(p - 1) >> 8;
}

constexpr u4_t NETID_MASK = 0x00FFFFFF;

}  // namespace

// The first part (network, time) is checked on its own, so a beacon whose
// gateway fields were hit by noise still gives the timing.
int decodeBeacon()
{
    ASSERT(KELO.dataLen == LEN_BCN);
    xref2u1_t d = KELO.frame;
    if (d[OFF_BCN_CRC1] != (u1_t)os_crc16(d, OFF_BCN_CRC1)) {
        return BCN_DECODE_NONE;
    }
    if ((os_rlsbf4(d + OFF_BCN_NETID) & NETID_MASK) != (KELO.netid & NETID_MASK)) {
        return BCN_DECODE_FOREIGN;
    }
    KELO.bcninfo.flags &= (u1_t)~(BCN_PARTIAL | BCN_FULL);
    KELO.bcninfo.snr = KELO.snr;
    KELO.bcninfo.rssi = KELO.rssi;
    KELO.bcninfo.txtime = KELO.rxtime - AIRTIME_BCN_osticks;
    KELO.bcninfo.time = os_rlsbf4(d + OFF_BCN_TIME);
    KELO.bcninfo.flags |= BCN_PARTIAL;
    if (os_rlsbf2(d + OFF_BCN_CRC2) != os_crc16(d, OFF_BCN_CRC2)) {
        return BCN_DECODE_PARTIAL;
    }
    KELO.bcninfo.lat = rs24(d + OFF_BCN_LAT);
    KELO.bcninfo.lon = rs24(d + OFF_BCN_LON);
    KELO.bcninfo.info = d[OFF_BCN_INFO];
    KELO.bcninfo.flags |= BCN_FULL;
    return BCN_DECODE_FULL;
}

// bcnChnl is the join's default or a BeaconTimingAns index that was checked
// against the table when taken; anything else is a broken invariant.
void setBcnRxParams()
{
    ASSERT(KELO.bcnChnl < MAX_CHANNELS);
    KELO.dataLen = 0;
    KELO.freq = KELO.channelFreq[KELO.bcnChnl] & ~(u4_t)3;
    KELO.rps = MAKERPS(SF9, BW125, CR_4_5, LEN_BCN, 1);
}

// ini resets the drift statistics: the timing did not come from a beacon
// this device received.
void calcBcnRxWindowFromMillis(u1_t ms, bit_t ini)
{
    if (ini) {
        KELO.drift = 0;
        KELO.maxDriftDiff = 0;
        KELO.missedBcns = 0;
        KELO.bcninfo.flags |= BCN_NODRIFT | BCN_NODDIFF;
    }
    const ostime_t hsym = dr2hsym(DR_BCN);
    KELO.bcnRxsyms = (u1_t)(MINRX_SYMS + ms2osticksCeil(ms) / hsym);
    KELO.bcnRxtime = KELO.bcninfo.txtime + BCN_INTV_osticks - (KELO.bcnRxsyms - PAMBL_SYMS) * hsym;
}
