// MAC engine: the downlink decoder. A received data frame is checked (size,
// version, type, address, layout, counter, MIC) and either dropped with
// nothing changed but dataLen, or taken: the counter moves on, an owed
// acknowledgement is noted, the MAC commands in FOpts are applied and their
// answers queued, and the payload is decrypted in place for the application.
#include "kelo_internal.h"

namespace {

// Where the parts of a frame lie.
struct Layout {
    int olen;    // FOpts length
    int poff;    // after FOpts and the port: the first payload byte
    int pend;    // the MIC
    bit_t port;  // a port byte lies between FOpts and the MIC
};

constexpr int MIN_DOWN_LEN = (int)OFF_DAT_OPTS + (int)MIC_LEN;
// DevStatusAns margin: a signed 6-bit field, -32 to 31 dB.
constexpr int MARGIN_MIN = -32;
constexpr int MARGIN_MAX = 31;
constexpr u1_t MARGIN_FIELD = 0x3F;

u1_t ftype() { return KELO.frame[OFF_DAT_HDR] & HDR_FTYPE; }
u1_t fctrl() { return KELO.frame[OFF_DAT_FCT]; }

bit_t reject()
{
    KELO.dataLen = 0;
    return 0;
}

bit_t headerAcceptable()
{
    return KELO.dataLen >= MIN_DOWN_LEN && (KELO.frame[OFF_DAT_HDR] & HDR_MAJOR) == HDR_MAJOR_V1 &&
           (ftype() == HDR_FTYPE_DADN || ftype() == HDR_FTYPE_DCDN) &&
           os_rlsbf4(KELO.frame + OFF_DAT_ADDR) == KELO.devaddr;
}

// 0 when FOpts run past the MIC.
bit_t layout(Layout* l)
{
    l->olen = fctrl() & FCT_OPTLEN;
    l->poff = OFF_DAT_OPTS + l->olen;
    l->pend = KELO.dataLen - MIC_LEN;
    if (l->poff > l->pend) {
        return 0;
    }
    l->port = l->poff < l->pend;
    if (l->port) {
        l->poff++;
    }
    return 1;
}

bit_t micValid(u4_t seqno, int pend)
{
    return aes_verifyMic(KELO.nwkKey, KELO.devaddr, seqno, 1, KELO.frame, pend) != 0;
}

// A repeat of the last confirmed downlink (same counter, same frame) is
// taken only while its acknowledgement is still owed, that is until the next
// uplink carries it: that one acknowledgement answers every copy. After it,
// a copy is a replay as any other and is dropped; taken, each would cost an
// uplink, and anyone could replay it at will.
bit_t repeatOfLastConfirmed(u2_t fcnt, int pend)
{
    const u4_t last = KELO.seqnoDn - 1;
    return KELO.dnConf != 0 && KELO.seqnoDn != 0 && ftype() == HDR_FTYPE_DCDN && fcnt == (u2_t)last &&
           micValid(last, pend);
}

// ---------------------------------------------------------------------------
// MAC commands. Each returns its length including the command byte, 0 for a
// command this device does not know, which ends the parse. Argument bytes
// are read at their fixed offsets even past FOpts: FOpts end by offset 23
// and no command is longer than 6 bytes, so the frame buffer is never left.

// Mask, data rate and power are taken together or not at all: a refused
// command leaves the device as the network still believes it to be. The
// rate must be one a channel of the resulting mask allows (the current mask
// when the new one is refused), or the device would send it where no
// gateway listens for it.
u1_t linkAdrReq(const u1_t* cmd)
{
    constexpr u1_t ALL = MCMD_LADR_ANS_POWACK | MCMD_LADR_ANS_DRACK | MCMD_LADR_ANS_CHACK;
    u1_t ans = ALL;
    u2_t mask = requestedMask(cmd[4] & MCMD_LADR_CHPAGE_MASK, os_rlsbf2(cmd + 2));
    if (mask == 0) {
        ans &= (u1_t)~MCMD_LADR_ANS_CHACK;
        mask = KELO.channelMap;
    }
    const dr_t dr = (dr_t)((cmd[1] & MCMD_LADR_DR_MASK) >> 4);
    if (!maskAllowsDr(mask, dr)) {
        ans &= (u1_t)~MCMD_LADR_ANS_DRACK;
    }
    // A reserved power code is no power the device can send at.
    if ((cmd[1] & MCMD_LADR_POW_MASK) >= TXPOW_CODES) {
        ans &= (u1_t)~MCMD_LADR_ANS_POWACK;
    }
    if (ans == ALL) {
        KELO.channelMap = mask;
        KELO.upRepeat = cmd[4] & MCMD_LADR_REPEAT_MASK;
        setDrTxpow(DRCHG_NWKCMD, dr, pow2dBm(cmd[1] & MCMD_LADR_POW_MASK));
    }
    KELO.ladrAns = MCMD_ANS_PENDING | ans;
    KELO.adrChanged = 1;
    return MCMD_LADR_REQ_LEN;
}

// 255 is the network's remote switch-off: the engine stops until reset.
u1_t dutyCycleReq(const u1_t* cmd)
{
    if (cmd[1] == 0xFF) {
        KELO.opmode |= OP_SHUTDOWN;
    }
    KELO.globalDutyRate = cmd[1] & 0x0F;
    KELO.globalDutyAvail = os_getTime();
    KELO.dutyCapAns = 1;
    return MCMD_DCAP_REQ_LEN;
}

// The new receive settings apply only when the RX1 offset, the RX2 data rate
// and the frequency are all good; otherwise nothing changes, as the network,
// reading a bit clear, keeps the settings it had.
u1_t rxParamSetupReq(const u1_t* cmd)
{
    constexpr u1_t ALL = MCMD_DN2P_ANS_RX1DROFF_ACK | MCMD_DN2P_ANS_DRACK | MCMD_DN2P_ANS_CHACK;
    const u1_t rx1DrOffset = (cmd[1] >> DLSET_RX1DROFF_SHIFT) & DLSET_RX1DROFF;
    const dr_t dr = (dr_t)(cmd[1] & DLSET_RX2DR);
    const u4_t freq = convFreq(cmd + 2);
    u1_t ans = 0;
    if (rx1DrOffset <= MAX_RX1_DR_OFFSET) {
        ans |= MCMD_DN2P_ANS_RX1DROFF_ACK;
    }
    if (validDR(dr)) {
        ans |= MCMD_DN2P_ANS_DRACK;
    }
    if (freq != 0) {
        ans |= MCMD_DN2P_ANS_CHACK;
    }
    if (ans == ALL) {
        KELO.rx1DrOffset = rx1DrOffset;
        KELO.dn2Dr = dr;
        KELO.dn2Freq = freq;
    }
    KELO.dn2Ans = MCMD_ANS_PENDING | ans;
    return MCMD_DN2P_SET_LEN;
}

// The RX1 delay of the session from the next uplink on, RX2 a second later;
// the join accept's RxDelay sets it again at the next join.
u1_t rxTimingSetupReq(const u1_t* cmd)
{
    const u1_t del = cmd[1] & MCMD_RXTM_DEL_MASK;
    KELO.rxDelay = del != 0 ? del : 1;
    KELO.rxTimingAns = 1;
    return MCMD_RXTM_REQ_LEN;
}

u1_t newChannelReq(const u1_t* cmd)
{
    const u4_t freq = convFreq(cmd + 2);
    const u1_t drs = cmd[5];
    KELO.snchAns = MCMD_ANS_PENDING;
    if (freq != 0 && KELO_setupChannel(cmd[1], freq, DR_RANGE_MAP(drs & 0x0F, drs >> 4), -1)) {
        KELO.snchAns |= MCMD_SNCH_ANS_DRACK | MCMD_SNCH_ANS_FQACK;
    }
    return MCMD_SNCH_REQ_LEN;
}

// The margin the network asks for is the SNR of the frame that carried the
// request: KELO.snr in quarter dB, rounded to whole dB (halves away from
// zero), limited to the field's range; the field's two upper bits are
// reserved and stay 0. An FSK frame has no SNR reading and reports 0.
u1_t devStatusReq()
{
    const int quarters = KELO.snr;
    int db = (quarters >= 0 ? quarters + 2 : quarters - 2) / 4;
    db = db < MARGIN_MIN ? MARGIN_MIN : (db > MARGIN_MAX ? MARGIN_MAX : db);
    KELO.margin = (u1_t)(db & MARGIN_FIELD);
    KELO.devsAns = 1;
    return MCMD_DEVS_REQ_LEN;
}

u1_t pingSlotChannelReq(const u1_t* cmd)
{
    const u4_t freq = convFreq(cmd + 1);
    KELO.pingSetAns = MCMD_ANS_PENDING;
    if (freq != 0) {
        KELO.ping.freq = freq;
        KELO.pingSetAns |= MCMD_PING_ANS_FQACK;
    }
    return MCMD_PING_SET_LEN;
}

// The network announces the next beacon: tracking starts with a window
// around it. Taken only while a request is outstanding and tracking is off;
// a channel index beyond the channel table is not taken either.
u1_t beaconTimingAns(const u1_t* cmd)
{
    if ((KELO.opmode & OP_TRACK) == 0 && KELO.bcninfoTries != 0 && cmd[3] < MAX_CHANNELS) {
        const u2_t delay = os_rlsbf2(cmd + 1);
        KELO.bcnChnl = cmd[3];
        KELO.opmode |= OP_TRACK;
        // The middle of the announced 30 ms unit, one interval back: the
        // tracking looks one interval ahead of the last beacon.
        KELO.bcninfo.txtime = KELO.rxtime + ms2osticks((s4_t)delay * MCMD_BCNI_TUNIT) + ms2osticksCeil(MCMD_BCNI_TUNIT / 2) -
                              BCN_INTV_osticks;
        KELO.bcninfo.flags = 0;
        calcBcnRxWindowFromMillis(MCMD_BCNI_TUNIT, 1);
    }
    return MCMD_BCNI_ANS_LEN;
}

u1_t applyCommand(const u1_t* cmd)
{
    switch (cmd[0]) {
    case MCMD_LCHK_ANS: return MCMD_LCHK_ANS_LEN;  // margin and gateway count: not used
    case MCMD_LADR_REQ: return linkAdrReq(cmd);
    case MCMD_DCAP_REQ: return dutyCycleReq(cmd);
    case MCMD_DN2P_SET: return rxParamSetupReq(cmd);
    case MCMD_DEVS_REQ: return devStatusReq();
    case MCMD_SNCH_REQ: return newChannelReq(cmd);
    case MCMD_RXTM_REQ: return rxTimingSetupReq(cmd);
    case MCMD_PING_SET: return pingSlotChannelReq(cmd);
    case MCMD_BCNI_ANS: return beaconTimingAns(cmd);
    default: return 0;
    }
}

void applyCommands(int olen)
{
    int at = 0;
    while (at < olen) {
        const u1_t len = applyCommand(KELO.frame + OFF_DAT_OPTS + at);
        if (len == 0) {
            return;
        }
        at += len;
    }
}

// ---------------------------------------------------------------------------

// The network has been heard: the link supervision starts over.
void networkHeard()
{
    KELO.rejoinCnt = 0;
    KELO.adrChanged = 0;
    if (KELO.adrAckReq != LINK_CHECK_OFF) {
        KELO.adrAckReq = LINK_CHECK_INIT;
    }
}

// A confirmed uplink waiting for its acknowledgement learns it here.
void noteAck()
{
    if (KELO.txCnt != 0) {
        KELO.txrxFlags |= (fctrl() & FCT_ACK) ? TXRX_ACK : TXRX_NACK;
    }
}

// The application's view: the payload after the port, or nothing.
void deliver(const Layout& l, bit_t withPayload)
{
    KELO.dataBeg = (u1_t)l.poff;
    if (l.port && withPayload) {
        KELO.txrxFlags |= TXRX_PORT;
        KELO.dataLen = (u1_t)(l.pend - l.poff);
    } else {
        KELO.txrxFlags |= TXRX_NOPORT;
        KELO.dataLen = 0;
    }
}

// Its commands and payload were taken with the first copy. Its ACK bit
// answered the uplink before that one, not the current one, and an old
// frame says nothing about the network hearing us now.
void takeRepeat(const Layout& l)
{
    KELO.opmode |= OP_POLL;
    deliver(l, 0);
}

void take(const Layout& l, u4_t seqno)
{
    KELO.seqnoDn = seqno + 1;
    // A later unconfirmed frame cancels an acknowledgement not yet sent.
    KELO.dnConf = ftype() == HDR_FTYPE_DCDN ? FCT_ACK : 0;
    if (KELO.dnConf || (fctrl() & FCT_MORE)) {
        KELO.opmode |= OP_POLL;
    }
    networkHeard();
    applyCommands(l.olen);
    if (l.port && l.pend > l.poff) {
        const u1_t* key = KELO.frame[l.poff - 1] == 0 ? KELO.nwkKey : KELO.artKey;
        aes_cipher(key, KELO.devaddr, seqno, 1, KELO.frame + l.poff, l.pend - l.poff);
    }
    noteAck();
    deliver(l, 1);
}

}  // namespace

bit_t decodeFrame()
{
    Layout l;
    if (!headerAcceptable() || !layout(&l)) {
        return reject();
    }
    const u2_t fcnt = os_rlsbf2(KELO.frame + OFF_DAT_SEQNO);
    // The first counter from the next expected one on whose low half is fcnt.
    const u4_t seqno = KELO.seqnoDn + (u2_t)(fcnt - (u2_t)KELO.seqnoDn);
    if (!micValid(seqno, l.pend)) {
        if (repeatOfLastConfirmed(fcnt, l.pend)) {
            takeRepeat(l);
            return 1;
        }
        return reject();
    }
    // A counter that wrapped past 2^32, or the last one there is (its
    // successor would wrap the expected counter back to 0), is refused.
    if (seqno < KELO.seqnoDn || seqno == 0xFFFFFFFFu) {
        return reject();
    }
    take(l, seqno);
    return 1;
}
