// MAC engine: ping slots. Within each beacon period the device listens at
// slots the network can compute too: one every 2^intvExp slot units from a
// pseudo-random offset, the AES of the beacon time and the device address
// under the all-zero key. Each window opens early and widens by the clock
// drift the beacon tracking measured, over the time since the beacon.
#include "kelo_internal.h"

namespace {

// The slot offset of this beacon period in 30 ms steps, within the first
// ping period. The block is built and encrypted in place in the frame
// buffer, which is free between radio operations.
u2_t pingOffset(u1_t intvExp)
{
    os_clearMem(AESkey, 16);
    os_clearMem(KELO.frame, 16);
    os_wlsbf4(KELO.frame, KELO.bcninfo.time);
    os_wlsbf4(KELO.frame + 4, KELO.devaddr);
    os_aes(AES_ENC, KELO.frame, 16);
    return (u2_t)(os_rlsbf2(KELO.frame) & (0x0FFF >> (MAX_PING_INTV_EXP - intvExp)));
}

// Places the window of the current slot; secs, an upper estimate of the
// seconds since the beacon, is how long the drift has had to build up.
void openSlot(xref2rxsched_t rxsched, u1_t secs)
{
    rxsched->rxtime = rxsched->rxbase + PING_SLOT_UNIT_osticks * rxsched->slot - calcRxWindow(secs, rxsched->dr);
    rxsched->rxsyms = KELO.rxsyms;
}

bit_t periodSet(const rxsched_t* rxsched) { return rxsched->intvExp <= MAX_PING_INTV_EXP; }

}  // namespace

void rxschedInit(xref2rxsched_t rxsched)
{
    if (!periodSet(rxsched)) {
        // No period to lay out: the schedule has no slot left, so
        // rxschedNext finds none and nothing is heard on stale times.
        rxsched->slot = PING_SLOTS_PER_BCN;
        return;
    }
    const u2_t off = pingOffset(rxsched->intvExp);
    rxsched->rxbase = KELO.bcninfo.txtime + BCN_RESERVE_osticks + BCN_SLOT_SPAN_osticks * off;
    rxsched->slot = 0;
    openSlot(rxsched, (u1_t)(2 + (1 << rxsched->intvExp)));
}

bit_t rxschedNext(xref2rxsched_t rxsched, ostime_t cando)
{
    if (!periodSet(rxsched)) {
        return 0;
    }
    const u1_t intv = (u1_t)(1 << rxsched->intvExp);
    for (;;) {
        if (os_timeDiff(rxsched->rxtime, cando) >= 0) {
            return 1;
        }
        if (rxsched->slot >= PING_SLOTS_PER_BCN) {
            return 0;
        }
        // slot < 128 and intv <= 128: the sum fits a byte.
        rxsched->slot = (u1_t)(rxsched->slot + intv);
        if (rxsched->slot >= PING_SLOTS_PER_BCN) {
            return 0;
        }
        openSlot(rxsched, (u1_t)(2 + rxsched->slot + intv));
    }
}

void startPinging(u1_t intvExp)
{
    ASSERT(intvExp <= MAX_PING_INTV_EXP);
    KELO.ping.intvExp = intvExp;
    KELO.opmode |= OP_PINGABLE;
}

// Like a beacon window, a ping window holds the radio until it closes.
void startRxPing(xref2osjob_t job)
{
    KELO.opmode |= OP_TXRXPEND;
    job->func = processPingRx;
    os_radio(RADIO_RX);
}

// A frame the decoder takes goes to the application like one from a receive
// window; anything else is forgotten and the engine plans on.
void processPingRx(xref2osjob_t job)
{
    (void)job;
    KELO.opmode &= (u2_t)~OP_TXRXPEND;
    if (KELO.dataLen != 0) {
        KELO.txrxFlags = TXRX_PING;
        if (decodeFrame()) {
            reportEvent(EV_RXCOMPLETE);
            return;
        }
    }
    engineUpdate();
}
