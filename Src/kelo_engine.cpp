// MAC engine: the decision routine. Each run looks at the operating-mode
// flags and the planned times and does at most one thing: start a join,
// start a transmission now, reset before a frame counter would wrap, or
// plan a wake-up just before the next transmission may start.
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

}  // namespace

// Beacon tracking plans its receptions here too once the device tracks a
// beacon; without it, nothing to send means nothing to plan.
void engineUpdate()
{
    if (KELO.opmode & (OP_TXRXPEND | OP_SHUTDOWN | OP_SCAN)) {
        return;
    }
    if (KELO.devaddr == 0 && (KELO.opmode & OP_JOINING) == 0) {
        KELO_startJoining();
        return;
    }
    if (joinAnnouncementQueued() || !somethingToSend()) {
        return;
    }
    const ostime_t now = os_getTime();
    const ostime_t txbeg = plannedStart(now);
    if (os_timeDiff(txbeg, now + TX_RAMPUP) < 0) {
        transmitNow(now);
        return;
    }
    // At most one wake-up is pending: a new plan moves the job.
    os_setTimedCallback(&KELO.osjob, txbeg - TX_RAMPUP, runEngineUpdate);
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
