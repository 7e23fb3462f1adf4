// MAC engine: the end of a data uplink's receive phase. A frame received in
// either window goes to the decoder; when nothing usable arrived, a
// confirmed uplink is sent again (up to TXCONF_ATTEMPTS transmissions, the
// data rate falling) or the cycle completes without a downlink. Completion
// reports EV_TXCOMPLETE and watches the link through adrAckReq.
#include "kelo_internal.h"

namespace {

// Nothing accepted for a confirmed uplink with attempts left: the same frame
// goes out again after a random pause, one data-rate step lower every
// second attempt.
bit_t retransmit()
{
    if (KELO.txCnt == 0 || KELO.txCnt >= TXCONF_ATTEMPTS) {
        return 0;
    }
    KELO.txCnt++;
    setDrTxpow(DRCHG_NOACK, lowerDR(KELO.datarate, DRADJUST[KELO.txCnt]), KEEP_TXPOW);
    txDelay(KELO.rxtime, RETRY_PERIOD_secs);
    KELO.opmode &= (u2_t)~OP_TXRXPEND;
    engineUpdate();
    return 1;
}

void noDownlink()
{
    KELO.txrxFlags = KELO.txCnt != 0 ? (TXRX_NACK | TXRX_NOPORT) : TXRX_NOPORT;
    if (KELO.adrAckReq != LINK_CHECK_OFF) {
        KELO.adrAckReq++;
    }
    KELO.dataLen = 0;
    KELO.dataBeg = 0;
}

// Each completion while the device asks for the beacon timing counts one
// request: an applied answer has started tracking; when the requests are
// used up unanswered, the device looks for the beacon itself.
void beaconTimingTry()
{
    if (KELO.bcninfoTries == 0) {
        return;
    }
    if (KELO.opmode & OP_TRACK) {
        KELO.bcninfoTries = 0;
        reportEvent(EV_BEACON_FOUND);
        return;
    }
    if (--KELO.bcninfoTries == 0) {
        startScan();
    }
}

void complete()
{
    // The queued payload is done with, carried or not.
    KELO.opmode &= (u2_t)~OP_TXDATA;
    if ((KELO.txrxFlags & (TXRX_DNW1 | TXRX_DNW2 | TXRX_PING)) != 0 && (KELO.opmode & OP_LINKDEAD) != 0) {
        KELO.opmode &= (u2_t)~OP_LINKDEAD;
        // The cycle stays pending through this report: a transmission the
        // engine started now would overwrite the received frame before
        // EV_TXCOMPLETE hands it to the application.
        reportEvent(EV_LINK_ALIVE);
    }
    KELO.opmode &= (u2_t)~OP_TXRXPEND;
    reportEvent(EV_TXCOMPLETE);
    if (KELO.adrAckReq > LINK_CHECK_DEAD) {
        // No downlink for too long: full power again (ADR may have turned
        // it down), one rate slower, and a rejoin attempt goes out in place
        // of the next data frame.
        setDrTxpow(DRCHG_NOADRACK, decDR(KELO.datarate), DEFAULT_TXPOW);
        KELO.adrAckReq = LINK_CHECK_CONT;
        KELO.opmode |= OP_REJOIN | OP_LINKDEAD;
        reportEvent(EV_LINK_DEAD);
    }
    beaconTimingTry();
}

}  // namespace

bit_t processDnData()
{
    ASSERT((KELO.opmode & OP_TXRXPEND) != 0);
    if (KELO.dataLen != 0) {
        if (decodeFrame()) {
            complete();
            return 1;
        }
        if (KELO.txrxFlags & TXRX_DNW1) {
            return 0;
        }
    }
    if (retransmit()) {
        return 1;
    }
    noDownlink();
    complete();
    return 1;
}
