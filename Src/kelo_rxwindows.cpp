// MAC engine: the two receive windows after every uplink. The first listens
// on the uplink's channel after the RX1 delay, at the uplink's data rate
// (lowered by the network's RX1 offset after a data uplink), the second on
// the RX2 channel one second later; each window's job runs RX_RAMPUP early
// and the radio driver waits for the exact opening. Times are computed from
// the end of the transmission that the driver recorded in txend.
#include "kelo_internal.h"

namespace {

// The receiver opens 3 half-symbols after the nominal time: with a time-out
// of MINRX_SYMS it still catches the 8-symbol preamble of a frame sent on
// time.
ostime_t rxOffset(dr_t dr)
{
    return (PAMBL_SYMS - MINRX_SYMS) * dr2hsym(dr);
}

void schedWindow(osjobcb_t func)
{
    os_setTimedCallback(&KELO.osjob, KELO.rxtime - RX_RAMPUP, func);
}

// A data uplink's RX1 rate: the uplink's, the network's offset lower, not
// below DR_SF12. A join accept comes at the request's own rate: the offset
// is the session's, and an accept opens a new one.
dr_t rx1DnDataDr()
{
    return lowerDR(KELO.dndr, KELO.rx1DrOffset);
}

void txDone(ostime_t delay, dr_t rx1Dr, osjobcb_t func)
{
    // Ping slots of a tracking device begin after its first uplink, the one
    // that told the network its ping period.
    if ((KELO.opmode & (OP_TRACK | OP_PINGABLE | OP_PINGINI)) == (OP_TRACK | OP_PINGABLE)) {
        rxschedInit(&KELO.ping);
        KELO.opmode |= OP_PINGINI;
    }
    if (rx1Dr == DR_FSK) {
        KELO.rxtime = KELO.txend + delay - PRERX_FSK * us2osticksRound(160);
        KELO.rxsyms = RXLEN_FSK;
    } else {
        KELO.rxtime = KELO.txend + delay + rxOffset(rx1Dr);
        KELO.rxsyms = MINRX_SYMS;
    }
    schedWindow(func);
}

void setupRx1(osjobcb_t func, dr_t dr)
{
    KELO.txrxFlags = TXRX_DNW1;
    KELO.rps = dndr2rps(dr);
    KELO.dataLen = 0;
    KELO.osjob.func = func;
    os_radio(RADIO_RX);
}

void schedRx2(ostime_t delay, osjobcb_t func)
{
    KELO.rxtime = KELO.txend + delay + rxOffset(KELO.dn2Dr);
    schedWindow(func);
}

void setupRx2()
{
    KELO.txrxFlags = TXRX_DNW2;
    KELO.rps = dndr2rps(KELO.dn2Dr);
    KELO.freq = KELO.dn2Freq;
    KELO.dataLen = 0;
    os_radio(RADIO_RX);
}

// Data uplinks.

void processRx2DnDataDelay(xref2osjob_t job)
{
    (void)job;
    processDnData();
}

void processRx2DnData(xref2osjob_t job)
{
    if (KELO.dataLen == 0) {
        // Nothing in either window: the cycle completes after a pause, in
        // which no new uplink may start (OP_TXRXPEND stays set).
        KELO.txrxFlags = 0;
        os_setTimedCallback(job, os_getTime() + DNW2_SAFETY_ZONE + rndDelay(2), processRx2DnDataDelay);
        return;
    }
    processDnData();
}

void setupRx2DnData(xref2osjob_t job)
{
    job->func = processRx2DnData;
    setupRx2();
}

void processRx1DnData(xref2osjob_t job)
{
    (void)job;
    if (KELO.dataLen == 0 || !processDnData()) {
        schedRx2(sec2osticks(KELO.rxDelay + DELAY_EXTDNW2), setupRx2DnData);
    }
}

void setupRx1DnData(xref2osjob_t job)
{
    (void)job;
    setupRx1(processRx1DnData, rx1DnDataDr());
}

// Join requests.

void processRx2Jacc(xref2osjob_t job)
{
    (void)job;
    if (KELO.dataLen == 0) {
        KELO.txrxFlags = 0;
    }
    processJoinAccept();
}

void setupRx2Jacc(xref2osjob_t job)
{
    job->func = processRx2Jacc;
    setupRx2();
}

void processRx1Jacc(xref2osjob_t job)
{
    (void)job;
    if (KELO.dataLen == 0 || !processJoinAccept()) {
        schedRx2(DELAY_JACC2_osticks, setupRx2Jacc);
    }
}

void setupRx1Jacc(xref2osjob_t job)
{
    (void)job;
    setupRx1(processRx1Jacc, KELO.dndr);
}

}  // namespace

void updataDone(xref2osjob_t job)
{
    (void)job;
    txDone(sec2osticks(KELO.rxDelay), rx1DnDataDr(), setupRx1DnData);
}

void jreqDone(xref2osjob_t job)
{
    (void)job;
    txDone(DELAY_JACC1_osticks, KELO.dndr, setupRx1Jacc);
}

// Widening of a beacon or ping-slot window for the clock drift measured per
// 128-second beacon interval; sets rxsyms and returns how much earlier than
// the nominal time the window opens.
ostime_t calcRxWindow(u1_t secs, dr_t dr)
{
    ostime_t rxoff;
    ostime_t err;
    if (secs == 0) {
        rxoff = KELO.drift;
        err = KELO.lastDriftDiff;
    } else {
        rxoff = (KELO.drift * (ostime_t)secs) >> 7;
        err = (KELO.lastDriftDiff * (ostime_t)secs) >> 7;
    }
    err += (ostime_t)KELO.maxDriftDiff * KELO.missedBcns;
    // After many missed beacons the length outgrows the byte it is kept in:
    // it stays at the longest time-out a byte holds instead of wrapping to a
    // short one, so the tracking's length limit still sees it.
    constexpr ostime_t MAX_SYMS = 0xFF;
    const ostime_t syms = MINRX_SYMS + err / dr2hsym(dr);
    KELO.rxsyms = (u1_t)(syms > MAX_SYMS ? MAX_SYMS : (syms < (ostime_t)MINRX_SYMS ? (ostime_t)MINRX_SYMS : syms));
    return rxoff + (MINRX_SYMS - PAMBL_SYMS) * dr2hsym(dr);
}
