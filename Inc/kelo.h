// MAC engine: the LoRaWAN 1.0 EU868 end device, its state record, flags and
// events, the radio operations it drives, and its public operations.
#pragma once

#include "lorabase.h"
#include "oskelo.h"

// ---------------------------------------------------------------------------
// Sizes and seeds of the record.
enum { MAX_CHANNELS = 16 };     // entries of the channel tables
enum { MAX_BANDS = 4 };         // duty-cycle bands
enum { MAX_LEN_FRAME = 64 };    // bytes of the shared frame buffer
enum { MAX_LEN_PAYLOAD = 52 };  // bytes of the queued application payload

// Duty-cycle band indices.
enum { BAND_MILLI = 0, BAND_CENTI = 1, BAND_DECI = 2, BAND_AUX = 3 };

// Values of adrAckReq: right after a join, after the link was declared dead,
// the threshold above which the link counts as dead, switched off.
enum { LINK_CHECK_INIT = -12, LINK_CHECK_CONT = 12, LINK_CHECK_DEAD = 24, LINK_CHECK_OFF = -128 };

// ---------------------------------------------------------------------------
// Operating-mode flags in KELO.opmode, any combination.
enum {
    OP_NONE = 0x0000,
    OP_SCAN = 0x0001,      // beacon scan running
    OP_TRACK = 0x0002,     // beacon tracking active
    OP_JOINING = 0x0004,   // join procedure running
    OP_TXDATA = 0x0008,    // application data queued
    OP_POLL = 0x0010,      // an uplink is owed even without application data
    OP_REJOIN = 0x0020,    // a rejoin request is to be sent
    OP_SHUTDOWN = 0x0040,  // engine stopped
    OP_TXRXPEND = 0x0080,  // a transmission and its receive windows in progress
    OP_RNDTX = 0x0100,     // globalDutyAvail holds a random transmit delay
    OP_PINGINI = 0x0200,   // ping-slot schedule initialised
    OP_PINGABLE = 0x0400,  // the device wants to listen in ping slots
    OP_NEXTCHNL = 0x0800,  // choose a new channel before the next transmission
    OP_LINKDEAD = 0x1000,  // link considered dead
    OP_TESTMODE = 0x2000,  // reserved, never set
};

// Outcome flags of the last transmit/receive cycle, in KELO.txrxFlags.
enum {
    TXRX_DNW1 = 0x01,    // reception in the first receive window
    TXRX_DNW2 = 0x02,    // reception in the second receive window
    TXRX_PING = 0x04,    // reception in a ping slot
    TXRX_PORT = 0x10,    // the frame carried a port: payload at dataBeg, dataLen bytes
    TXRX_NOPORT = 0x20,  // nothing usable received, or no port
    TXRX_NACK = 0x40,    // a confirmed uplink was not acknowledged
    TXRX_ACK = 0x80,     // a confirmed uplink was acknowledged
};

// Events reported to the application.
enum _ev_t {
    EV_SCAN_TIMEOUT = 1,
    EV_BEACON_FOUND,
    EV_BEACON_MISSED,
    EV_BEACON_TRACKED,
    EV_JOINING,
    EV_JOINED,
    EV_RFU1,
    EV_JOIN_FAILED,
    EV_REJOIN_FAILED,
    EV_TXCOMPLETE,
    EV_LOST_TSYNC,
    EV_RESET,
    EV_RXCOMPLETE,
    EV_LINK_DEAD,
    EV_LINK_ALIVE,
    EV_SCAN_FOUND,
    EV_TXSTART,
};
typedef enum _ev_t ev_t;

// ---------------------------------------------------------------------------
// The whole MAC state. The radio driver reads the channel, parameters,
// power, frame and window fields and writes its results back (txend; rxtime,
// dataLen, frame, rssi, snr) from its interrupt handler only, while an
// operation it started is outstanding.
struct kelo_t {
    ostime_t txend;   // planned start of the next transmission; after it, its end
    ostime_t rxtime;  // when to listen; after a reception, when the frame arrived
    u4_t freq;        // frequency in Hz of the next radio operation
    s1_t rssi;        // last frame: dBm + RSSI_OFF
    s1_t snr;         // last frame: quarter dB
    rps_t rps;        // radio parameters of the next radio operation
    u1_t rxsyms;      // LoRa receive time-out in symbols
    u1_t dndr;        // data rate of the last uplink
    s1_t txpow;       // transmit power in dBm of the next transmission
    osjob_t osjob;    // the engine's only job

    band_t bands[MAX_BANDS];
    u4_t channelFreq[MAX_CHANNELS];  // frequency with the band index in bits 0-1
    u2_t channelDrMap[MAX_CHANNELS];
    u2_t channelMap;
    u1_t txChnl;
    u1_t globalDutyRate;
    ostime_t globalDutyAvail;

    u4_t netid;
    u2_t opmode;  // OP_*
    u1_t upRepeat;
    s1_t adrTxPow;
    u1_t datarate;
    u1_t errcr;
    u1_t rejoinCnt;
    s2_t drift;
    s2_t lastDriftDiff;
    s2_t maxDriftDiff;

    u1_t pendTxPort;
    u1_t pendTxConf;
    u1_t pendTxLen;
    u1_t pendTxData[MAX_LEN_PAYLOAD];

    u2_t devNonce;
    u1_t nwkKey[16];
    u1_t artKey[16];
    devaddr_t devaddr;
    u4_t seqnoDn;
    u4_t seqnoUp;

    u1_t dnConf;
    s1_t adrAckReq;
    u1_t adrChanged;
    u1_t rxDelay;
    u1_t margin;  // DevStatusAns margin: SNR of the request's frame, signed 6 bits
    bit_t ladrAns;
    bit_t devsAns;
    u1_t adrEnabled;
    u1_t moreData;
    bit_t dutyCapAns;
    u1_t snchAns;
    u1_t dn2Dr;
    u4_t dn2Freq;
    u1_t dn2Ans;
    u1_t rx1DrOffset;  // RX1 listens this many data rates below the uplink's
    bit_t rxTimingAns;  // non-zero when an RXTimingSetupAns is due

    u1_t missedBcns;
    u1_t bcninfoTries;
    u1_t pingSetAns;
    rxsched_t ping;

    u1_t txCnt;
    u1_t txrxFlags;  // TXRX_*
    u1_t dataBeg;
    u1_t dataLen;
    u1_t frame[MAX_LEN_FRAME];

    u1_t bcnChnl;
    u1_t bcnRxsyms;
    ostime_t bcnRxtime;
    bcninfo_t bcninfo;

    u1_t noRXIQinversion;  // non-zero: receive without I/Q inversion
};

#define DEFINE_KELO struct kelo_t KELO
#define DECLARE_KELO extern struct kelo_t KELO
DECLARE_KELO;

// ---------------------------------------------------------------------------
// Radio operations, the engine's only way to drive the radio. Each starts
// from a sleeping chip; completion runs KELO.osjob with its current callback.
enum {
    RADIO_RST = 0,   // stop: chip to sleep
    RADIO_TX = 1,    // transmit KELO.dataLen bytes of KELO.frame
    RADIO_RX = 2,    // single reception opening at KELO.rxtime
    RADIO_RXON = 3,  // continuous reception
};
void os_radio(u1_t mode);

// ---------------------------------------------------------------------------
// Public operations. Scheduler jobs only, never interrupt context.

// Parks the engine with the radio stopped, before the first job runs.
void KELO_init();
// Stops the radio, unschedules the job and brings the record to its reset
// state.
void KELO_reset();
// 1 when a join was started, 0 when the device has joined already.
bit_t KELO_startJoining();
// Queues the payload already held in the pendTx* fields.
void KELO_setTxData();
// Copies and queues one payload; -2, with nothing changed, when it is longer
// than a frame carries beside header, port and MIC: 51 bytes, one less than
// the MAX_LEN_PAYLOAD the record keeps room for.
int KELO_setTxData2(u1_t port, xref2u1_t data, u1_t dlen, u1_t confirmed);
// Defines channel chidx; band -1 chooses by frequency. 0 when rejected.
bit_t KELO_setupChannel(u1_t chidx, u4_t freq, u2_t drmap, s1_t band);

// The application's event hook; the engine calls it only through
// ON_KELO_EVENT.
#define DECL_ON_KELO_EVENT void onEvent(ev_t e)
#define ON_KELO_EVENT(ev) onEvent(ev)
DECL_ON_KELO_EVENT;
