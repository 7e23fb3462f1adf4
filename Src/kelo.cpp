// MAC engine: the state record, the public operations the application drives
// it with, and the delivery of events back to the application. Every
// operation that changes what is pending ends in engineUpdate, which decides
// what the engine does next.
#include "kelo_internal.h"

DEFINE_KELO;

void KELO_init()
{
    // Power-up state: nothing runs until the application resets the engine.
    os_clearMem(&KELO, sizeof KELO);
    KELO.opmode = OP_SHUTDOWN;
}

void KELO_reset()
{
    os_radio(RADIO_RST);
    os_clearCallback(&KELO.osjob);
    os_clearMem(&KELO, sizeof KELO);
    KELO.devNonce = os_getRndU2();
    KELO.opmode = OP_NONE;
    KELO.errcr = CR_4_5;
    KELO.adrEnabled = FCT_ADREN;
    KELO.dn2Dr = DR_DNW2;
    KELO.dn2Freq = FREQ_DNW2;
    KELO.rxDelay = DELAY_DNW1;
    KELO.ping.freq = FREQ_PING;
    KELO.ping.dr = DR_PING;
    KELO.ping.intvExp = 0xFF;
}

bit_t KELO_startJoining()
{
    if (KELO.devaddr != 0) {
        return 0;
    }
    ASSERT((KELO.opmode & (OP_TXRXPEND | OP_POLL)) == 0);
    KELO.globalDutyRate = 0;
    KELO.opmode &= (u2_t)~(OP_SCAN | OP_REJOIN | OP_NEXTCHNL | OP_LINKDEAD);
    // A payload queued before the join keeps its confirmed flag: it goes
    // out as the application asked once the session is open.
    KELO.txCnt = 0;
    KELO.rejoinCnt = 0;
    initJoinLoop();
    KELO.opmode |= OP_JOINING;
    // EV_JOINING comes from the job; the engine run after it plans the
    // first request.
    os_setCallback(&KELO.osjob, startJoining);
    return 1;
}

void KELO_setTxData()
{
    KELO.opmode |= OP_TXDATA;
    // While joining, txCnt counts join attempts.
    if ((KELO.opmode & OP_JOINING) == 0) {
        KELO.txCnt = 0;
    }
    engineUpdate();
}

// A payload longer than a frame can carry is refused here: queued, it would
// be dropped at transmission and its completion reported all the same.
int KELO_setTxData2(u1_t port, xref2u1_t data, u1_t dlen, u1_t confirmed)
{
    if (dlen > MAX_TXDATA_LEN) {
        return -2;
    }
    if (data != nullptr) {
        os_copyMem(KELO.pendTxData, data, dlen);
    }
    KELO.pendTxConf = confirmed;
    KELO.pendTxPort = port;
    KELO.pendTxLen = dlen;
    KELO_setTxData();
    return 0;
}

void reportEvent(ev_t ev)
{
    ON_KELO_EVENT(ev);
    engineUpdate();
}

void runReset(xref2osjob_t job)
{
    (void)job;
    KELO_reset();
    KELO_startJoining();
    reportEvent(EV_RESET);
}

void runEngineUpdate(xref2osjob_t job)
{
    (void)job;
    engineUpdate();
}
