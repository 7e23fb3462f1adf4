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

// ---------------------------------------------------------------------------
// Acquisition and tracking.

namespace {

// Beacons are sent with plain I/Q, downlinks with inverted I/Q. The driver
// sets the chip's inversion when it starts the receiver, so the record's
// switch is on only for that moment.
void listenForBeacon(u1_t mode)
{
    KELO.noRXIQinversion = 1;
    os_radio(mode);
    KELO.noRXIQinversion = 0;
}

bit_t beaconHeard()
{
    return KELO.dataLen == LEN_BCN && decodeBeacon() > 0;
}

// The scan's job: runs on every reception and at the deadline.
void onBcnRx(xref2osjob_t job)
{
    os_radio(RADIO_RST);
    os_clearCallback(job);
    if (KELO.dataLen == 0) {
        KELO.opmode &= (u2_t)~(OP_SCAN | OP_TRACK);
        reportEvent(EV_SCAN_TIMEOUT);
        return;
    }
    if (!beaconHeard()) {
        // Noise or another network's beacon: listen on until the deadline.
        KELO.dataLen = 0;
        os_setTimedCallback(job, KELO.bcninfo.txtime, onBcnRx);
        listenForBeacon(RADIO_RXON);
        return;
    }
    // About 100 ppm of an interval either way.
    calcBcnRxWindowFromMillis(13, 1);
    KELO.opmode = (u2_t)((KELO.opmode & ~OP_SCAN) | OP_TRACK);
    reportEvent(EV_BEACON_FOUND);
}

// The drift per interval from a beacon that came one interval (plus any
// missed ones) after the last one. Missed beacons were extrapolated with the
// old drift, so the new measurement spreads over all the intervals since.
void takeDrift(ostime_t lasttx)
{
    s2_t d = (s2_t)(BCN_INTV_osticks - (KELO.bcninfo.txtime - lasttx));
    if (KELO.missedBcns != 0) {
        d = (s2_t)(KELO.drift + (d - KELO.drift) / (KELO.missedBcns + 1));
    }
    if ((KELO.bcninfo.flags & BCN_NODRIFT) == 0) {
        const s2_t diff = (s2_t)(KELO.drift - d);
        KELO.lastDriftDiff = (s2_t)(diff < 0 ? -diff : diff);
        if (KELO.lastDriftDiff > KELO.maxDriftDiff) {
            KELO.maxDriftDiff = KELO.lastDriftDiff;
        }
        KELO.bcninfo.flags &= (u1_t)~BCN_NODDIFF;
    }
    KELO.drift = d;
    KELO.missedBcns = 0;
    KELO.rejoinCnt = 0;
    KELO.bcninfo.flags &= (u1_t)~BCN_NODRIFT;
}

// 0 when tracking ends here (the window had grown too wide).
bit_t missBeacon()
{
    KELO.bcninfo.txtime += BCN_INTV_osticks - KELO.drift;
    KELO.bcninfo.time += 1 << BCN_INTV_exp;
    KELO.missedBcns++;
    // The missed beacon's reserved period stays clear of uplinks.
    txDelay(KELO.bcninfo.txtime + BCN_RESERVE_osticks, 4);
    if (KELO.missedBcns > MAX_MISSED_BCNS) {
        KELO.opmode |= OP_REJOIN;
    }
    if (KELO.bcnRxsyms > MAX_RXSYMS) {
        KELO.opmode &= (u2_t)~(OP_TRACK | OP_PINGABLE | OP_PINGINI | OP_REJOIN);
        return 0;
    }
    return 1;
}

}  // namespace

void startBeaconAcquisition(u1_t tries)
{
    KELO.bcninfoTries = tries;
    if (tries == 0) {
        startScan();
    }
}

void startScan()
{
    ASSERT(KELO.devaddr != 0 && (KELO.opmode & OP_JOINING) == 0);
    if (KELO.opmode & OP_SHUTDOWN) {
        return;
    }
    // The scan owns the radio: a transmission the application started in
    // the meantime is cut off (its data stays queued and goes out as a new
    // frame afterwards), retries and an owed acknowledgement are dropped.
    os_radio(RADIO_RST);
    os_clearCallback(&KELO.osjob);
    KELO.txCnt = 0;
    KELO.dnConf = 0;
    KELO.bcninfo.flags = 0;
    KELO.opmode = (u2_t)((KELO.opmode & ~OP_TXRXPEND) | OP_SCAN);
    setBcnRxParams();
    KELO.rxtime = KELO.bcninfo.txtime = os_getTime() + BCN_SCAN_osticks;
    os_setTimedCallback(&KELO.osjob, KELO.bcninfo.txtime, onBcnRx);
    listenForBeacon(RADIO_RXON);
}

// The window holds the radio like a transmission's cycle: an engine run in
// the meantime (the application queueing data) must leave it alone.
void startRxBcn(xref2osjob_t job)
{
    KELO.opmode |= OP_TXRXPEND;
    job->func = processBeacon;
    listenForBeacon(RADIO_RX);
}

void processBeacon(xref2osjob_t job)
{
    (void)job;
    KELO.opmode &= (u2_t)~OP_TXRXPEND;
    const ostime_t lasttx = KELO.bcninfo.txtime;
    const u1_t prev = KELO.bcninfo.flags;
    ev_t ev = EV_BEACON_TRACKED;
    if (!beaconHeard()) {
        ev = EV_BEACON_MISSED;
        if (!missBeacon()) {
            reportEvent(EV_LOST_TSYNC);
            return;
        }
    }
    if (ev == EV_BEACON_TRACKED && (prev & (BCN_PARTIAL | BCN_FULL)) == 0) {
        // The timing came from the network, not from a beacon heard: this
        // one only recentres the window; the drift is measured from the next.
        calcBcnRxWindowFromMillis(13, 0);
    } else {
        if (ev == EV_BEACON_TRACKED) {
            takeDrift(lasttx);
        }
        KELO.bcnRxtime = KELO.bcninfo.txtime + BCN_INTV_osticks - calcRxWindow(0, DR_BCN);
        KELO.bcnRxsyms = KELO.rxsyms;
    }
    if (KELO.opmode & OP_PINGINI) {
        rxschedInit(&KELO.ping);
    }
    reportEvent(ev);
}

// The engine must not plan a window that has begun: the beacon is looked
// for one interval later, as often as needed. A window planned from a
// beacon heard counts as missed (the next one then widens and the drift
// spreads over the intervals); one planned from the network's announcement
// (too close ahead, or already past) keeps its width.
void skipPassedBeacons(ostime_t now)
{
    const bit_t heard = (KELO.bcninfo.flags & (BCN_PARTIAL | BCN_FULL)) != 0;
    while (os_timeDiff(KELO.bcnRxtime, now + RX_RAMPUP) < 0) {
        const ostime_t step = BCN_INTV_osticks - KELO.drift;
        KELO.bcninfo.txtime += step;
        KELO.bcninfo.time += 1 << BCN_INTV_exp;
        if (heard) {
            KELO.missedBcns++;
            KELO.bcnRxtime = KELO.bcninfo.txtime + BCN_INTV_osticks - calcRxWindow(0, DR_BCN);
            KELO.bcnRxsyms = KELO.rxsyms;
        } else {
            KELO.bcnRxtime += step;
        }
    }
    if (KELO.opmode & OP_PINGINI) {
        rxschedInit(&KELO.ping);
    }
}
