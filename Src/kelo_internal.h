// MAC engine internals shared between its source files: the EU868 data-rate
// tables and their accessors, the channel plan and duty-cycle bookkeeping,
// the frame-security functions, the uplink frame layout and builders, and
// the beacon frame and ping-slot schedule. Nothing outside the engine
// includes this.
#pragma once

#include "kelo.h"
#include "lorabase.h"
#include "oskelo.h"

// ---------------------------------------------------------------------------
// Data-rate tables, indexed by dr_t unless said otherwise.

// ILLEGAL_RPS, the uplink parameters of DR_SF12..DR_FSK, ILLEGAL_RPS: the
// sentinels let decDR step without a range check.
extern const u1_t _DR2RPS_CRC[10];
// Half a symbol in ticks, DR_SF12..DR_FSK.
extern const ostime_t DR2HSYM_osticks[8];
// Largest frame, DR_SF12..DR_SF9.
extern const u1_t maxFrameLens[4];
// Receiver sensitivity + 141 dBm; rows FSK, SF7..SF12, columns BW125..BW500.
extern const u1_t SENSITIVITY[7][3];
// dBm of the LinkADRReq power codes 0-15; EU868 defines codes 0-5 (20 to
// 2 dBm), the rest are reserved.
extern const s1_t TXPOWLEVELS[16];
enum { TXPOW_CODES = 6 };
// The power a join starts with, and the one a device that lost the link
// goes back to.
enum { DEFAULT_TXPOW = 14 };
// Data-rate steps down before the n-th attempt of a confirmed uplink.
extern const u1_t DRADJUST[10];
// Join set (0-5) and operating set (6-11): frequency | band index.
enum { NUM_DEFAULT_CHANNELS = 6 };
extern const u4_t iniChannelFreq[2 * NUM_DEFAULT_CHANNELS];

// Reasons for a data-rate change, kept for diagnostics only.
enum { DRCHG_SET = 0, DRCHG_NOJACC, DRCHG_NOACK, DRCHG_NOADRACK, DRCHG_NWKCMD };
// Power argument that leaves the transmit power as it is.
enum { KEEP_TXPOW = -128 };
// Data-rate map of a channel defined without one: DR_SF12..DR_SF7.
#define DR_MAP_DEFAULT DR_RANGE_MAP(DR_SF12, DR_SF7)

// Indices beyond DR_NONE are answered without reading past the tables.
inline rps_t updr2rps(dr_t dr)
{
    return dr <= DR_NONE ? (rps_t)_DR2RPS_CRC[dr + 1] : ILLEGAL_RPS;
}
inline rps_t dndr2rps(dr_t dr) { return setNocrc(updr2rps(dr), 1); }
inline bit_t validDR(dr_t dr) { return dr <= DR_FSK && updr2rps(dr) != ILLEGAL_RPS; }
inline dr_t decDR(dr_t dr)
{
    if (dr >= sizeof _DR2RPS_CRC || _DR2RPS_CRC[dr] == ILLEGAL_RPS) {
        return dr;
    }
    return (dr_t)(dr - 1);
}
inline dr_t lowerDR(dr_t dr, u1_t n)
{
    while (n-- > 0) {
        dr = decDR(dr);
    }
    return dr;
}
inline ostime_t dr2hsym(dr_t dr)
{
    ASSERT(dr <= DR_FSK);
    return DR2HSYM_osticks[dr];
}
inline u1_t maxFrameLen(dr_t dr) { return dr <= DR_SF9 ? maxFrameLens[dr] : 0xFF; }
// Only the four bits of the command's power field select an entry.
inline s1_t pow2dBm(u1_t powerField) { return TXPOWLEVELS[powerField & 0x0F]; }

// ---------------------------------------------------------------------------
// Channel plan, data rate and duty-cycle bands (KELO_setupChannel, public,
// is declared in kelo.h).
void initDefaultChannels(bit_t join);
// The channel mask chmap would leave (channels without a frequency dropped),
// 0 when it is refused; mapChannels applies it.
u2_t requestedMask(u1_t chpage, u2_t chmap);
u1_t mapChannels(u1_t chpage, u2_t chmap);
// 1 when dr is a rate of the plan that a channel of `mask` allows.
bit_t maskAllowsDr(u2_t mask, dr_t dr);
ostime_t nextTx(ostime_t now);
void updateTx(ostime_t txbeg);
void setDrTxpow(u1_t reason, u1_t dr, s1_t pow);
void setDrJoin(u1_t reason, u1_t dr);
ostime_t calcAirTime(rps_t rps, u1_t plen);
int getSensitivity(rps_t rps);
u4_t convFreq(xref2cu1_t ptr);

// ---------------------------------------------------------------------------
// Frame security. The device root key comes from os_getDevKey at each use.
void aes_appendMic0(xref2u1_t pdu, int len);
int aes_verifyMic0(xref2u1_t pdu, int len);
void aes_encrypt(xref2u1_t pdu, int len);
void aes_sessKeys(u2_t devnonce, xref2cu1_t artnonce, xref2u1_t nwkkey, xref2u1_t artkey);
void micB0(u4_t devaddr, u4_t seqno, int dndir, int len);
void aes_appendMic(xref2cu1_t key, u4_t devaddr, u4_t seqno, int dndir, xref2u1_t pdu, int len);
int aes_verifyMic(xref2cu1_t key, u4_t devaddr, u4_t seqno, int dndir, xref2u1_t pdu, int len);
void aes_cipher(xref2cu1_t key, u4_t devaddr, u4_t seqno, int dndir, xref2u1_t payload, int len);

// ---------------------------------------------------------------------------
// Uplink frames: MHDR types, field offsets and the MAC answers the device
// piggybacks in FOpts.
enum {
    HDR_FTYPE = 0xE0,         // frame type, bits 7-5
    HDR_MAJOR = 0x03,         // major version, bits 1-0
    HDR_MAJOR_V1 = 0x00,      // the only version we speak
    HDR_FTYPE_JREQ = 0x00,    // join request
    HDR_FTYPE_JACC = 0x20,    // join accept
    HDR_FTYPE_DADN = 0x60,    // unconfirmed data down
    HDR_FTYPE_DCDN = 0xA0,    // confirmed data down
    HDR_FTYPE_DAUP = 0x40,    // unconfirmed data up
    HDR_FTYPE_DCUP = 0x80,    // confirmed data up
    HDR_FTYPE_REJOIN = 0xC0,  // rejoin attempt, join-request layout
};

// Join request.
enum {
    OFF_JR_HDR = 0,
    OFF_JR_ARTEUI = 1,
    OFF_JR_DEVEUI = 9,
    OFF_JR_DEVNONCE = 17,
    OFF_JR_MIC = 19,
    LEN_JR = 23,
};

// Data frame header; FOpts follow at OFF_DAT_OPTS.
enum {
    OFF_DAT_HDR = 0,
    OFF_DAT_ADDR = 1,
    OFF_DAT_FCT = 5,
    OFF_DAT_SEQNO = 6,
    OFF_DAT_OPTS = 8,
};
enum { MIC_LEN = 4 };

// MAC command bytes the device sends.
enum {
    MCMD_LCHK_REQ = 0x02,  // never sent: the ADRACKReq bit supervises the link
    MCMD_LADR_ANS = 0x03,
    MCMD_DCAP_ANS = 0x04,
    MCMD_DN2P_ANS = 0x05,
    MCMD_DEVS_ANS = 0x06,
    MCMD_SNCH_ANS = 0x07,
    MCMD_RXTM_ANS = 0x08,
    MCMD_PING_IND = 0x10,
    MCMD_PING_ANS = 0x11,
    MCMD_BCNI_REQ = 0x12,
};

// MAC command bytes the network sends, with their lengths including the
// command byte.
enum {
    MCMD_LCHK_ANS = 0x02, MCMD_LCHK_ANS_LEN = 3,
    MCMD_LADR_REQ = 0x03, MCMD_LADR_REQ_LEN = 5,
    MCMD_DCAP_REQ = 0x04, MCMD_DCAP_REQ_LEN = 2,
    MCMD_DN2P_SET = 0x05, MCMD_DN2P_SET_LEN = 5,
    MCMD_DEVS_REQ = 0x06, MCMD_DEVS_REQ_LEN = 1,
    MCMD_SNCH_REQ = 0x07, MCMD_SNCH_REQ_LEN = 6,
    MCMD_RXTM_REQ = 0x08, MCMD_RXTM_REQ_LEN = 2,
    MCMD_PING_SET = 0x11, MCMD_PING_SET_LEN = 4,
    MCMD_BCNI_ANS = 0x12, MCMD_BCNI_ANS_LEN = 4,
};
// Fields of LinkADRReq.
enum {
    MCMD_LADR_DR_MASK = 0xF0,
    MCMD_LADR_POW_MASK = 0x0F,
    MCMD_LADR_CHPAGE_MASK = 0xF0,
    MCMD_LADR_REPEAT_MASK = 0x0F,
};
// RXParamSetupReq's DLSettings: RX1 data-rate offset in bits 6-4 (bit 7 is
// reserved), RX2 data rate in bits 3-0. The join accept's DLSettings has the
// same layout.
enum { DLSET_RX1DROFF_SHIFT = 4, DLSET_RX1DROFF = 0x07, DLSET_RX2DR = 0x0F };
// EU868: RX1 listens at the uplink's data rate lowered by 0 to 5 steps.
enum { MAX_RX1_DR_OFFSET = 5 };
// RXTimingSetupReq: the RX1 delay in seconds in bits 3-0, 0 meaning 1 s;
// bits 7-4 are reserved.
enum { MCMD_RXTM_DEL_MASK = 0x0F };
// FOptsLen is four bits: at most 15 bytes of MAC answers in one frame.
enum { MAX_FOPTS_LEN = 15 };
// BeaconTimingAns counts its delay in units of 30 ms.
enum { MCMD_BCNI_TUNIT = 30 };

// Acknowledgement bits of the answers; the pending fields add bit 7 so that
// an answer with all bits clear is still sent.
enum {
    MCMD_ANS_PENDING = 0x80,
    MCMD_LADR_ANS_POWACK = 0x04,
    MCMD_LADR_ANS_DRACK = 0x02,
    MCMD_LADR_ANS_CHACK = 0x01,
    MCMD_DN2P_ANS_RX1DROFF_ACK = 0x04,
    MCMD_DN2P_ANS_DRACK = 0x02,
    MCMD_DN2P_ANS_CHACK = 0x01,
    MCMD_PING_ANS_FQACK = 0x01,
    MCMD_SNCH_ANS_DRACK = 0x02,
    MCMD_SNCH_ANS_FQACK = 0x01,
    MCMD_DEVS_BATT_NOINFO = 0xFF,
};

// Frame construction into KELO.frame / KELO.dataLen. ftype is the whole
// MHDR: HDR_FTYPE_JREQ or HDR_FTYPE_REJOIN.
void buildJoinRequest(u1_t ftype);
void buildDataFrame();
// 1 while a MAC answer waits for an uplink: one that did not fit beside the
// payload of the last frame.
bit_t answersPending();
void clearAnswers();

// ---------------------------------------------------------------------------
// Engine timing.
#define DELAY_JACC1_osticks (sec2osticks(5))  // RX1 after a join request
#define DELAY_JACC2_osticks (sec2osticks(6))  // RX2 after a join request
#define DELAY_EXTDNW2 1                       // RX2 opens this many seconds after RX1
#define DNW2_SAFETY_ZONE (ms2osticks(3000))   // after a silent RX2, before the cycle completes
#define TXRX_GUARD_osticks (ms2osticks(6000)) // data uplink with its windows, before a beacon
#define JOIN_GUARD_osticks (ms2osticks(9000)) // join request with its windows, before a beacon
#define BCN_RESERVE_osticks (ms2osticks(2120))
enum {
    MINRX_SYMS = 5,  // LoRa receive time-out in symbols
    PAMBL_SYMS = 8,  // LoRa preamble length in symbols
    PRERX_FSK = 1,   // an FSK window opens this many byte times early
    RXLEN_FSK = 1 + 5 + 2,
};
// Transmissions of a confirmed uplink in all; random spread of the delay
// before each repetition.
enum { TXCONF_ATTEMPTS = 8, RETRY_PERIOD_secs = 3 };
// Counted rejoin failures, each sending the next rejoin one data rate slower.
enum { MAX_REJOIN_CNT = 10 };

// Times planned by the engine lie at most this far ahead: no band is closed
// this long (the longest frame times the largest txcap stays under three
// hours) and the global duty-cycle wait is capped here. A stored time
// further ahead is one left from so long ago that its difference to now has
// wrapped.
constexpr ostime_t PLAN_HORIZON = 1152000000;  // 10 hours
// 1 when t lies after now and within the horizon.
inline bit_t isPlannedAfter(ostime_t t, ostime_t now)
{
    const ostime_t d = os_timeDiff(t, now);
    return d > 0 && d < PLAN_HORIZON;
}

// ---------------------------------------------------------------------------
// The decision routine and its random back-off.
void engineUpdate();
ostime_t rndDelay(u1_t secSpan);
void txDelay(ostime_t reftime, u1_t secSpan);

// Events to the application, then the engine; the engine's one-line jobs.
void reportEvent(ev_t ev);
void runReset(xref2osjob_t job);
void runEngineUpdate(xref2osjob_t job);

// Receive windows: the jobs the radio driver runs at the end of an uplink,
// and the window widening of beacon and ping-slot receptions.
void updataDone(xref2osjob_t job);
void jreqDone(xref2osjob_t job);
ostime_t calcRxWindow(u1_t secs, dr_t dr);

// Join procedure.
void initJoinLoop();
void startJoining(xref2osjob_t job);
bit_t processJoinAccept();

// Downlink completion of a data uplink's cycle: 0 only for a frame in RX1
// that was not accepted (RX2 opens next).
bit_t processDnData();
bit_t decodeFrame();

// Beacon timing: the time between two beacons, and the window for a beacon
// expected one interval after bcninfo.txtime, ms milliseconds either way.
#define BCN_INTV_osticks (sec2osticks(128))
void calcBcnRxWindowFromMillis(u1_t ms, bit_t ini);

// The beacon frame: 17 bytes at DR_BCN, implicit header, no radio CRC;
// fields least significant byte first. The first CRC byte covers network
// and time, the second CRC the whole frame before it.
enum {
    OFF_BCN_NETID = 0,  // 3 bytes
    OFF_BCN_TIME = 3,   // 4 bytes, seconds
    OFF_BCN_CRC1 = 7,   // low byte of os_crc16 over bytes 0-6
    OFF_BCN_INFO = 8,
    OFF_BCN_LAT = 9,    // 3 bytes, signed
    OFF_BCN_LON = 12,   // 3 bytes, signed
    OFF_BCN_CRC2 = 15,  // os_crc16 over bytes 0-14
    LEN_BCN = 17,
};
enum { BCN_INTV_exp = 7 };  // 128 s = 2^7 s
// Air time of a beacon (144 384 us, truncated): its reception ends this long
// after the gateway started sending it.
#define AIRTIME_BCN_osticks (us2osticks(144384))

// What decodeBeacon made of the frame just received (dataLen == LEN_BCN).
enum {
    BCN_DECODE_FOREIGN = -1,  // another network's beacon; nothing taken
    BCN_DECODE_NONE = 0,      // first CRC wrong; nothing taken
    BCN_DECODE_PARTIAL = 1,   // time and timing taken, second CRC wrong
    BCN_DECODE_FULL = 2,      // gateway fields taken too
};
int decodeBeacon();
// Radio parameters of a beacon reception on the beacon channel.
void setBcnRxParams();

// Beacon acquisition and tracking. Nothing the application calls starts
// them: startBeaconAcquisition asks the network for the beacon timing in the
// next `tries` uplinks (and scans when none is answered), startScan listens
// for up to one interval and a second at once.
enum { MAX_MISSED_BCNS = 20, MAX_RXSYMS = 100 };
#define BCN_SCAN_osticks (sec2osticks(128 + 1))
void startBeaconAcquisition(u1_t tries);
void startScan();
// Timed job opening a tracking window, and the window's completion job.
void startRxBcn(xref2osjob_t job);
void processBeacon(xref2osjob_t job);
// Moves a beacon window that now + RX_RAMPUP has overtaken on by whole
// intervals (a network announcement too close to act on, or a window whose
// job was held up).
void skipPassedBeacons(ostime_t now);

// Ping slots. After each beacon a reserved period, then a window of 128
// slot units of 960 ms; a slot's offset is counted in 30 ms steps.
#define BCN_WINDOW_osticks (ms2osticks(122880))
#define BCN_SLOT_SPAN_osticks (ms2osticks(30))
#define PING_SLOT_UNIT_osticks (BCN_WINDOW_osticks >> BCN_INTV_exp)
enum { PING_SLOTS_PER_BCN = 1 << BCN_INTV_exp, MAX_PING_INTV_EXP = 7 };
typedef rxsched_t* xref2rxsched_t;
// Lays out the slots of the beacon period in bcninfo (uses the AES key
// buffer and the first 16 bytes of frame). A schedule whose period is not
// set (intvExp above 7, as after reset) is left without slots.
void rxschedInit(xref2rxsched_t rxsched);
// 1 with rxtime and rxsyms of the first slot whose window opens at cando or
// later, 0 when this period has none left.
bit_t rxschedNext(xref2rxsched_t rxsched, ostime_t cando);
// Makes a tracking device listen in ping slots every 2^intvExp slot units
// (0 to 7); the slots start after its next uplink.
void startPinging(u1_t intvExp);
// Timed job opening a ping slot's window, and the window's completion job.
void startRxPing(xref2osjob_t job);
void processPingRx(xref2osjob_t job);

// The largest payload a data frame carries: the frame buffer less header,
// port and MIC. KELO_setTxData2 refuses anything longer.
constexpr int MAX_TXDATA_LEN = (int)MAX_LEN_FRAME - (int)OFF_DAT_OPTS - 1 - (int)MIC_LEN;
