// MAC engine: the decision routine. Each run looks at the operating-mode
// flags and the planned times and does at most one thing: start a join,
// start a transmission now, reset before a frame counter would wrap, plan a
// wake-up just before the next transmission may start, or, while a beacon
// is tracked, plan the next ping slot or beacon window.
#include "kelo_internal.h"

namespace {

// The join announcement is still queued on the engine's job: its run
// reports EV_JOINING and then runs the engine, which plans the first
// request. Planning now would move the job to the timed queue and the
// announcement would never run.
bit_t joinAnnouncementQueued()
{
    return KELO.osjob.func == startJoining;
}

bit_t somethingToSend()
{
    return (KELO.opmode & (OP_JOINING | OP_TXDATA | OP_POLL | OP_REJOIN)) != 0;
}

bit_t joinToSend()
{
    return (KELO.opmode & (OP_JOINING | OP_REJOIN)) != 0;
}

// The earliest start of the next transmission. A planned time that looks
// further ahead than any wait the engine plans is one left from long ago,
// and is taken as now.
ostime_t plannedStart(ostime_t now)
{
    ostime_t txbeg;
    if (KELO.opmode & OP_NEXTCHNL) {
        txbeg = KELO.txend = nextTx(now);
        KELO.opmode &= (u2_t)~OP_NEXTCHNL;
    } else {
        // Planned earlier, by the join loop.
        txbeg = KELO.txend;
        if (os_timeDiff(txbeg, now) >= PLAN_HORIZON) {
            txbeg = now;
        }
    }
    if ((KELO.globalDutyRate != 0 || (KELO.opmode & OP_RNDTX) != 0) &&
        isPlannedAfter(KELO.globalDutyAvail, txbeg)) {
        txbeg = KELO.globalDutyAvail;
    }
    return txbeg;
}

// A data frame whose counter would wrap (or a downlink counter close to
// wrapping) is never sent: the engine resets and joins again instead.
bit_t countersExhausted()
{
    return KELO.seqnoDn >= 0xFFFFFF80u || (KELO.txCnt == 0 && KELO.seqnoUp == 0xFFFFFFFFu);
}

void transmitNow(ostime_t now)
{
    // The job may still wait in the timed queue for this very wake-up; a
    // stale entry would run the end-of-transmission callback early.
    os_clearCallback(&KELO.osjob);
    dr_t txdr = KELO.datarate;
    if (joinToSend()) {
        u1_t ftype = HDR_FTYPE_JREQ;
        if (KELO.opmode & OP_REJOIN) {
            txdr = lowerDR(txdr, KELO.rejoinCnt);
            ftype = HDR_FTYPE_REJOIN;
        }
        buildJoinRequest(ftype);
        KELO.osjob.func = jreqDone;
    } else {
        // A poll without application data is an uplink of its own, even
        // right after a confirmed one: it must not repeat that one's counter
        // and attempt count, or its end would go unreported.
        if ((KELO.opmode & OP_TXDATA) == 0) {
            KELO.txCnt = 0;
        }
        if (countersExhausted()) {
            os_setCallback(&KELO.osjob, runReset);
            return;
        }
        buildDataFrame();
        KELO.osjob.func = updataDone;
    }
    KELO.rps = setCr(updr2rps(txdr), (cr_t)KELO.errcr);
    KELO.dndr = txdr;
    KELO.opmode = (u2_t)((KELO.opmode & ~(OP_POLL | OP_RNDTX)) | OP_TXRXPEND | OP_NEXTCHNL);
    // Answers that did not fit beside the payload follow in a poll.
    if (answersPending()) {
        KELO.opmode |= OP_POLL;
    }
    updateTx(now);
    // The handler sees the frame about to go; the engine run inside the
    // report returns at once, the cycle being pending.
    reportEvent(EV_TXSTART);
    os_radio(RADIO_TX);
}

// While tracking, the time the beacon window's job wakes up: transmissions
// and ping slots must leave it free.
ostime_t beaconReference(ostime_t now)
{
    if (os_timeDiff(KELO.bcnRxtime, now + RX_RAMPUP) < 0) {
        skipPassedBeacons(now);
    }
    return KELO.bcnRxtime - RX_RAMPUP;
}

// An uplink whose receive windows would reach into the beacon window waits
// until after the beacon's reserved period, at a random time so that the
// devices of a cell do not all send at once.
bit_t clashesWithBeacon(ostime_t txbeg, ostime_t bcnref)
{
    const ostime_t guard = joinToSend() ? JOIN_GUARD_osticks : TXRX_GUARD_osticks;
    if (os_timeDiff(txbeg + guard, bcnref) <= 0) {
        return 0;
    }
    txDelay(bcnref + BCN_RESERVE_osticks, 16);
    return 1;
}

void wakeForTransmission(ostime_t txbeg)
{
    // At most one wake-up is pending: a new plan moves the job.
    os_setTimedCallback(&KELO.osjob, txbeg - TX_RAMPUP, runEngineUpdate);
}

// The next ping slot, when one of this period is left and no transmission
// is due before it. 0 when the engine should plan something else.
bit_t planPingSlot(ostime_t now, ostime_t txbeg)
{
    if ((KELO.opmode & OP_PINGINI) == 0 || !rxschedNext(&KELO.ping, now + RX_RAMPUP)) {
        return 0;
    }
    if (txbeg != 0 && os_timeDiff(txbeg, KELO.ping.rxtime) < 0) {
        wakeForTransmission(txbeg);
        return 1;
    }
    KELO.rxsyms = KELO.ping.rxsyms;
    KELO.rxtime = KELO.ping.rxtime;
    KELO.freq = KELO.ping.freq;
    KELO.rps = dndr2rps(KELO.ping.dr);
    KELO.dataLen = 0;
    os_setTimedCallback(&KELO.osjob, KELO.rxtime - RX_RAMPUP, startRxPing);
    return 1;
}

// The beacon window, unless a transmission comes first.
void planBeaconWindow(ostime_t now, ostime_t txbeg, ostime_t bcnref)
{
    if (txbeg != 0 && os_timeDiff(txbeg, bcnref) < 0) {
        wakeForTransmission(txbeg);
        return;
    }
    setBcnRxParams();
    KELO.rxsyms = KELO.bcnRxsyms;
    KELO.rxtime = KELO.bcnRxtime;
    if (os_timeDiff(now, bcnref) < 0) {
        os_setTimedCallback(&KELO.osjob, bcnref, startRxBcn);
        return;
    }
    // Already in the ramp-up: the driver waits for the opening itself.
    os_clearCallback(&KELO.osjob);
    startRxBcn(&KELO.osjob);
}

}  // namespace

// Without beacon tracking, nothing to send means nothing to plan. While
// tracking, the engine always has a reception planned: the next ping slot
// or the next beacon window, unless a transmission comes before it.
void engineUpdate()
{
    if (KELO.opmode & (OP_TXRXPEND | OP_SHUTDOWN | OP_SCAN)) {
        return;
    }
    if (KELO.devaddr == 0 && (KELO.opmode & OP_JOINING) == 0) {
        KELO_startJoining();
        return;
    }
    const bit_t tracking = (KELO.opmode & OP_TRACK) != 0;
    if (joinAnnouncementQueued() || (!somethingToSend() && !tracking)) {
        return;
    }
    const ostime_t now = os_getTime();
    const ostime_t bcnref = tracking ? beaconReference(now) : 0;
    ostime_t txbeg = 0;
    if (somethingToSend()) {
        txbeg = plannedStart(now);
        if (tracking && clashesWithBeacon(txbeg, bcnref)) {
            txbeg = 0;
        } else if (os_timeDiff(txbeg, now + TX_RAMPUP) < 0) {
            transmitNow(now);
            return;
        } else if (!tracking) {
            wakeForTransmission(txbeg);
            return;
        } else if (txbeg == 0) {
            // 0 stands for no transmission planned.
            txbeg = 1;
        }
    }
    if (planPingSlot(now, txbeg)) {
        return;
    }
    planBeaconWindow(now, txbeg, bcnref);
}

// A random fraction of a second, plus whole random seconds from 0 to
// secSpan - 1.
ostime_t rndDelay(u1_t secSpan)
{
    const u2_t r = os_getRndU2();
    ostime_t delay = r;
    if (delay > OSTICKS_PER_SEC) {
        delay = r % OSTICKS_PER_SEC;
    }
    if (secSpan > 0) {
        delay += ((u1_t)r % secSpan) * OSTICKS_PER_SEC;
    }
    return delay;
}

// Holds the next transmission back to reftime plus a random delay, unless a
// global duty-cycle limit already holds it back further.
void txDelay(ostime_t reftime, u1_t secSpan)
{
    reftime += rndDelay(secSpan);
    if (KELO.globalDutyRate == 0 || !isPlannedAfter(KELO.globalDutyAvail, reftime)) {
        KELO.globalDutyAvail = reftime;
        KELO.opmode |= OP_RNDTX;
    }
}
