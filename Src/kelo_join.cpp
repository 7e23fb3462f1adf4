// MAC engine: over-the-air activation. The join loop sends a request on
// each of the six join channels in turn, two attempts per data rate from SF7
// down to SF12, with a random back-off behind the 0.1 % band; the answer is
// decrypted in place, checked and turned into the session.
#include "kelo_internal.h"

namespace {

// Join accept layout; every field after the header arrives encrypted.
enum {
    OFF_JA_HDR = 0,
    OFF_JA_ARTNONCE = 1,
    OFF_JA_NETID = 4,
    OFF_JA_DEVADDR = 7,
    OFF_JA_DLSET = 11,
    OFF_JA_RXDLY = 12,
    OFF_CFLIST = 13,
    LEN_JA = 17,
    LEN_JAEXT = 33,
};
// Channels the CFList defines: 3 to 7, three bytes each.
enum { CFLIST_FIRST_CHNL = 3, CFLIST_CHNLS = 5 };
// The header check ignores the RFU bits 2-4.
constexpr u1_t JA_HDR_CHECKED = HDR_FTYPE | HDR_MAJOR;
// RxDelay: the RX1 delay in seconds in bits 0-3; the upper bits are
// reserved and ignored (taken along, they would open RX1 16 s or more late).
constexpr u1_t RXDLY_DELAY = 0x0F;

void onJoinFailed(xref2osjob_t job)
{
    (void)job;
    reportEvent(EV_JOIN_FAILED);
}

// Counters and owed answers of a fresh session. The join accept's own
// receive settings (RX1 offset, RX2 data rate, RX1 delay) are applied after
// this.
void stateJustJoined()
{
    KELO.seqnoUp = 0;
    KELO.seqnoDn = 0;
    KELO.rejoinCnt = 0;
    clearAnswers();
    KELO.adrChanged = 0;
    KELO.dnConf = 0;
    KELO.moreData = 0;
    KELO.upRepeat = 0;
    KELO.adrAckReq = LINK_CHECK_INIT;
    KELO.rx1DrOffset = 0;
    KELO.dn2Dr = DR_DNW2;
    KELO.dn2Freq = FREQ_DNW2;
    KELO.bcnChnl = CHNL_BCN;
    KELO.ping.freq = FREQ_PING;
    KELO.ping.dr = DR_PING;
}

// Next channel, every second attempt one data rate slower; 1 when the
// attempt just failed at SF12 for the second time and the application is
// to be told. The next request waits for the join band, then 3 s plus a
// random part that shrinks as the rate slows.
ostime_t nextJoinState()
{
    KELO.txChnl = (u1_t)(KELO.txChnl + 1);
    if (KELO.txChnl >= NUM_DEFAULT_CHANNELS) {
        KELO.txChnl = 0;
    }
    KELO.txCnt = (u1_t)(KELO.txCnt + 1);
    ostime_t failed = 0;
    if ((KELO.txCnt & 1) == 0) {
        if (KELO.datarate == DR_SF12) {
            failed = 1;
        } else {
            setDrJoin(DRCHG_NOJACC, decDR(KELO.datarate));
        }
    }
    KELO.opmode &= (u2_t)~OP_NEXTCHNL;
    const ostime_t now = os_getTime();
    const ostime_t avail = KELO.bands[BAND_MILLI].avail;
    const ostime_t time = isPlannedAfter(avail, now) ? avail : now;
    KELO.txend = time + DNW2_SAFETY_ZONE + rndDelay((u1_t)(255 >> KELO.datarate));
    return failed;
}

// A frame of the right length and type, decrypted in place and with a good
// MIC; 0 otherwise. Address 0 stands for "no session" throughout the
// engine, so an accept that assigns it is refused too: taken, it would
// restart the join at once (or stop the device, with a poll owed).
bit_t acceptValid()
{
    u1_t* const f = KELO.frame;
    if ((KELO.dataLen != LEN_JA && KELO.dataLen != LEN_JAEXT) ||
        (f[OFF_JA_HDR] & JA_HDR_CHECKED) != (HDR_FTYPE_JACC | HDR_MAJOR_V1)) {
        return 0;
    }
    aes_encrypt(f + 1, KELO.dataLen - 1);
    return aes_verifyMic0(f, KELO.dataLen - MIC_LEN) != 0 && os_rlsbf4(f + OFF_JA_DEVADDR) != 0;
}

// Channels 3 to 7 from the CFList; a zero or out-of-band entry leaves its
// channel as it was.
void applyCfList()
{
    for (u1_t i = 0; i < CFLIST_CHNLS; i++) {
        const u4_t freq = convFreq(KELO.frame + OFF_CFLIST + 3 * i);
        if (freq != 0) {
            KELO_setupChannel((u1_t)(CFLIST_FIRST_CHNL + i), freq, 0, -1);
        }
    }
}

// Takes the session from a valid accept and reports EV_JOINED.
void joined()
{
    const u1_t* const f = KELO.frame;
    KELO.devaddr = os_rlsbf4(f + OFF_JA_DEVADDR);
    KELO.netid = os_rlsbf4(f + OFF_JA_NETID) & 0x00FFFFFF;
    // The operating channels replace the join set; the join requests' band
    // debt is dropped.
    initDefaultChannels(0);
    if (KELO.dataLen == LEN_JAEXT) {
        applyCfList();
    }
    aes_sessKeys((u2_t)(KELO.devNonce - 1), f + OFF_JA_ARTNONCE, KELO.nwkKey, KELO.artKey);
    ASSERT((KELO.opmode & (OP_JOINING | OP_REJOIN)) != 0);
    if (KELO.opmode & OP_REJOIN) {
        // The rate the rejoin request went out at.
        KELO.datarate = lowerDR(KELO.datarate, KELO.rejoinCnt);
    }
    KELO.opmode &= (u2_t)~(OP_JOINING | OP_TRACK | OP_REJOIN | OP_TXRXPEND | OP_PINGINI);
    KELO.txCnt = 0;
    stateJustJoined();
    // An RX2 data rate the plan does not have keeps the default: it would
    // index past the data-rate tables.
    const dr_t dn2dr = (dr_t)(f[OFF_JA_DLSET] & DLSET_RX2DR);
    if (validDR(dn2dr)) {
        KELO.dn2Dr = dn2dr;
    }
    // An RX1 offset the plan does not have (6 or 7) keeps 0: the accept
    // itself cannot be refused for it.
    const u1_t rx1DrOffset = (f[OFF_JA_DLSET] >> DLSET_RX1DROFF_SHIFT) & DLSET_RX1DROFF;
    if (rx1DrOffset <= MAX_RX1_DR_OFFSET) {
        KELO.rx1DrOffset = rx1DrOffset;
    }
    const u1_t rxDelay = f[OFF_JA_RXDLY] & RXDLY_DELAY;
    KELO.rxDelay = rxDelay != 0 ? rxDelay : 1;
    reportEvent(EV_JOINED);
}

// No usable accept for this request: plan the next attempt, or end an
// unanswered rejoin.
void noAccept()
{
    if (KELO.opmode & OP_JOINING) {
        KELO.opmode &= (u2_t)~OP_TXRXPEND;
        const ostime_t failed = nextJoinState();
        os_setTimedCallback(&KELO.osjob, os_getTime() + failed, failed ? onJoinFailed : runEngineUpdate);
        return;
    }
    ASSERT((KELO.opmode & OP_REJOIN) != 0);
    KELO.opmode &= (u2_t)~(OP_REJOIN | OP_TXRXPEND);
    if (KELO.rejoinCnt < MAX_REJOIN_CNT) {
        KELO.rejoinCnt++;
    }
    reportEvent(EV_REJOIN_FAILED);
}

}  // namespace

void initJoinLoop()
{
    KELO.txChnl = (u1_t)(os_getRndU1() % NUM_DEFAULT_CHANNELS);
    KELO.adrTxPow = DEFAULT_TXPOW;
    setDrJoin(DRCHG_SET, DR_SF7);
    initDefaultChannels(1);
    ASSERT((KELO.opmode & OP_NEXTCHNL) == 0);
    KELO.txend = KELO.bands[BAND_MILLI].avail + rndDelay(8);
}

void startJoining(xref2osjob_t job)
{
    // No longer the queued announcement: the engine run after the event may
    // plan the first request on this job.
    job->func = runEngineUpdate;
    reportEvent(EV_JOINING);
}

bit_t processJoinAccept()
{
    ASSERT((KELO.opmode & OP_TXRXPEND) != 0);
    ASSERT(KELO.dataLen != 0 || KELO.txrxFlags != TXRX_DNW1);
    if (KELO.dataLen != 0) {
        if (acceptValid()) {
            joined();
            return 1;
        }
        if (KELO.txrxFlags & TXRX_DNW1) {
            return 0;
        }
    }
    noAccept();
    return 1;
}
