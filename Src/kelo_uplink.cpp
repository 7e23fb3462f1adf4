// MAC engine: the two uplink frames the device sends, written into
// KELO.frame at the moment a transmission starts. The join request carries
// the EUIs and a fresh nonce; the data frame carries every MAC answer left
// pending by the downlink decoder in FOpts, then the queued payload when it
// fits, encrypted, and the MIC under the network session key.
#include "kelo_internal.h"

namespace {

// The frame carries no payload in a poll that has no application data.
bit_t payloadWanted()
{
    return (KELO.opmode & OP_TXDATA) != 0 || (KELO.opmode & OP_POLL) == 0;
}

// Bytes the pending answers take in FOpts: 14 at most.
int answersLength()
{
    return (KELO.dutyCapAns ? 1 : 0) + (KELO.dn2Ans ? 2 : 0) + (KELO.rxTimingAns ? 1 : 0) + (KELO.devsAns ? 3 : 0) +
           (KELO.ladrAns ? 2 : 0) + (KELO.bcninfoTries ? 1 : 0) + (KELO.pingSetAns ? 2 : 0) + (KELO.snchAns ? 2 : 0);
}

// Writes the pending answers from offset OFF_DAT_OPTS on and returns the
// offset behind them; the answers stay pending until clearAnswers. The
// ping-slot info and the beacon-timing request follow state and are
// repeated in every frame. All the others together take 14 bytes; the
// ping-slot info (2) goes in front of them when that stays within the 15
// bytes FOptsLen can say, else it waits for the next frame.
int appendFOpts()
{
    u1_t* const f = KELO.frame;
    int end = OFF_DAT_OPTS;
    if ((KELO.opmode & (OP_TRACK | OP_PINGABLE)) == (OP_TRACK | OP_PINGABLE) &&
        2 + answersLength() <= MAX_FOPTS_LEN) {
        f[end++] = MCMD_PING_IND;
        f[end++] = (u1_t)((KELO.ping.intvExp << 4) | (KELO.ping.dr & 0x0F));
    }
    if (KELO.dutyCapAns) {
        f[end++] = MCMD_DCAP_ANS;
    }
    if (KELO.dn2Ans) {
        f[end++] = MCMD_DN2P_ANS;
        f[end++] = (u1_t)(KELO.dn2Ans & (MCMD_DN2P_ANS_RX1DROFF_ACK | MCMD_DN2P_ANS_DRACK | MCMD_DN2P_ANS_CHACK));
    }
    if (KELO.rxTimingAns) {
        f[end++] = MCMD_RXTM_ANS;
    }
    if (KELO.devsAns) {
        f[end++] = MCMD_DEVS_ANS;
        f[end++] = os_getBattLevel();
        f[end++] = KELO.margin;
    }
    if (KELO.ladrAns) {
        f[end++] = MCMD_LADR_ANS;
        f[end++] = (u1_t)(KELO.ladrAns & (MCMD_LADR_ANS_POWACK | MCMD_LADR_ANS_DRACK | MCMD_LADR_ANS_CHACK));
    }
    if (KELO.bcninfoTries) {
        f[end++] = MCMD_BCNI_REQ;
    }
    if (KELO.pingSetAns) {
        f[end++] = MCMD_PING_ANS;
        f[end++] = (u1_t)(KELO.pingSetAns & MCMD_PING_ANS_FQACK);
    }
    if (KELO.snchAns) {
        f[end++] = MCMD_SNCH_ANS;
        f[end++] = (u1_t)(KELO.snchAns & (MCMD_SNCH_ANS_DRACK | MCMD_SNCH_ANS_FQACK));
    }
    return end;
}

// A processed LinkADRReq asks the network to confirm the new rate: this
// frame and each following one carry ADRACKReq until a downlink is heard.
void requestAdrAck()
{
    if (KELO.adrChanged) {
        if (KELO.adrAckReq < 0) {
            KELO.adrAckReq = 0;
        }
        KELO.adrChanged = 0;
    }
}

// Port, payload and its encryption behind FOpts; port 0 carries MAC
// commands and is therefore keyed with the network session key.
void appendPayload(int at, u4_t seqno)
{
    u1_t* const f = KELO.frame;
    f[at] = KELO.pendTxPort;
    os_copyMem(f + at + 1, KELO.pendTxData, KELO.pendTxLen);
    const u1_t* key = KELO.pendTxPort == 0 ? KELO.nwkKey : KELO.artKey;
    aes_cipher(key, KELO.devaddr, seqno, 0, f + at + 1, KELO.pendTxLen);
}

}  // namespace

void buildJoinRequest(u1_t ftype)
{
    u1_t* const f = KELO.frame;
    f[OFF_JR_HDR] = ftype;
    os_getArtEui(f + OFF_JR_ARTEUI);
    os_getDevEui(f + OFF_JR_DEVEUI);
    os_wlsbf2(f + OFF_JR_DEVNONCE, KELO.devNonce);
    aes_appendMic0(f, OFF_JR_MIC);
    KELO.dataLen = LEN_JR;
    // A fresh nonce for every request and rejoin attempt.
    KELO.devNonce = (u2_t)(KELO.devNonce + 1);
}

void buildDataFrame()
{
    u1_t* const f = KELO.frame;
    bit_t withPayload = payloadWanted();
    const int dlen = withPayload ? KELO.pendTxLen : 0;
    // A payload that no frame can hold (longer than the queueing operations
    // accept) is dropped, so nothing is ever written past the buffer.
    if (withPayload && OFF_DAT_OPTS + 1 + dlen + MIC_LEN > MAX_LEN_FRAME) {
        withPayload = 0;
    }
    int optEnd = appendFOpts();
    if (withPayload && optEnd + 1 + dlen + MIC_LEN > MAX_LEN_FRAME) {
        // Payload and answers do not fit together: the payload goes now, the
        // answers in the frame after it (the engine polls for them).
        optEnd = OFF_DAT_OPTS;
    } else {
        clearAnswers();
    }
    requestAdrAck();
    const int flen = withPayload ? optEnd + 1 + dlen + MIC_LEN : optEnd + MIC_LEN;

    f[OFF_DAT_HDR] = HDR_FTYPE_DAUP | HDR_MAJOR_V1;
    f[OFF_DAT_FCT] = (u1_t)(KELO.dnConf | KELO.adrEnabled | (KELO.adrAckReq >= 0 ? FCT_ADRARQ : 0) |
                            ((optEnd - OFF_DAT_OPTS) & FCT_OPTLEN));
    os_wlsbf4(f + OFF_DAT_ADDR, KELO.devaddr);
    // A retransmission repeats the counter of its first transmission.
    if (KELO.txCnt == 0) {
        KELO.seqnoUp += 1;
    }
    const u4_t seqno = KELO.seqnoUp - 1;
    os_wlsbf2(f + OFF_DAT_SEQNO, (u2_t)seqno);
    // A confirmed downlink is acknowledged once, in the first uplink after it.
    KELO.dnConf = 0;

    if (withPayload) {
        if (KELO.pendTxConf) {
            f[OFF_DAT_HDR] = HDR_FTYPE_DCUP | HDR_MAJOR_V1;
            if (KELO.txCnt == 0) {
                KELO.txCnt = 1;
            }
        }
        appendPayload(optEnd, seqno);
    }
    aes_appendMic(KELO.nwkKey, KELO.devaddr, seqno, 0, f, flen - MIC_LEN);
    KELO.dataLen = (u1_t)flen;
}

// Nothing owed to the network any more: every pending MAC answer dropped.
void clearAnswers()
{
    KELO.dutyCapAns = 0;
    KELO.dn2Ans = 0;
    KELO.rxTimingAns = 0;
    KELO.devsAns = 0;
    KELO.ladrAns = 0;
    KELO.pingSetAns = 0;
    KELO.snchAns = 0;
}

bit_t answersPending()
{
    return KELO.dutyCapAns || KELO.dn2Ans || KELO.rxTimingAns || KELO.devsAns || KELO.ladrAns || KELO.pingSetAns ||
           KELO.snchAns;
}
