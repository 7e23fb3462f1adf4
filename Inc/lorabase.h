// LoRaWAN 1.0 EU868 basics: the packed radio parameter set and its
// elements, data rates, frequencies, frame-control bits and the small
// records nested in the MAC state (duty-cycle band, beacon information,
// ping-slot schedule).
#pragma once

#include "oskelo.h"

// ---------------------------------------------------------------------------
// Radio parameters. Each element is one byte; `rps_t` packs a complete set.
typedef u1_t sf_t;
typedef u1_t bw_t;
typedef u1_t cr_t;
typedef u2_t rps_t;

// Spreading factor; FSK selects FSK modulation instead of LoRa.
enum _sf_t : u1_t { FSK = 0, SF7, SF8, SF9, SF10, SF11, SF12, SFrfu };
enum _bw_t : u1_t { BW125 = 0, BW250, BW500, BWrfu };
enum _cr_t : u1_t { CR_4_5 = 0, CR_4_6, CR_4_7, CR_4_8 };

// Layout of rps_t: SF bits 0-2, bandwidth 3-4, coding rate 5-6, no-CRC
// flag 7, implicit-header payload length 8-15 (0: explicit header).
#define RPS_SF_MASK 0x0007u
#define RPS_BW_SHIFT 3
#define RPS_BW_MASK 0x0018u
#define RPS_CR_SHIFT 5
#define RPS_CR_MASK 0x0060u
#define RPS_NOCRC 0x0080u
#define RPS_IH_SHIFT 8
#define RPS_IH_MASK 0xFF00u

#define MAKERPS(sf, bw, cr, ih, nocrc)                                                                   \
    ((rps_t)(((sf) & RPS_SF_MASK) | (((bw) << RPS_BW_SHIFT) & RPS_BW_MASK) |                            \
             (((cr) << RPS_CR_SHIFT) & RPS_CR_MASK) | ((nocrc) ? RPS_NOCRC : 0u) |                      \
             (((u2_t)(ih) << RPS_IH_SHIFT) & RPS_IH_MASK)))

inline sf_t getSf(rps_t params) { return (sf_t)(params & RPS_SF_MASK); }
inline rps_t setSf(rps_t params, sf_t sf) { return (rps_t)((params & ~RPS_SF_MASK) | (sf & RPS_SF_MASK)); }
inline bw_t getBw(rps_t params) { return (bw_t)((params & RPS_BW_MASK) >> RPS_BW_SHIFT); }
inline rps_t setBw(rps_t params, bw_t bw)
{
    return (rps_t)((params & ~RPS_BW_MASK) | ((bw << RPS_BW_SHIFT) & RPS_BW_MASK));
}
inline cr_t getCr(rps_t params) { return (cr_t)((params & RPS_CR_MASK) >> RPS_CR_SHIFT); }
inline rps_t setCr(rps_t params, cr_t cr)
{
    return (rps_t)((params & ~RPS_CR_MASK) | ((cr << RPS_CR_SHIFT) & RPS_CR_MASK));
}
inline int getNocrc(rps_t params) { return (params & RPS_NOCRC) != 0; }
inline rps_t setNocrc(rps_t params, int nocrc)
{
    return (rps_t)((params & ~RPS_NOCRC) | (nocrc ? RPS_NOCRC : 0u));
}
inline int getIh(rps_t params) { return (params & RPS_IH_MASK) >> RPS_IH_SHIFT; }
inline rps_t setIh(rps_t params, int ih)
{
    return (rps_t)((params & ~RPS_IH_MASK) | (((u2_t)ih << RPS_IH_SHIFT) & RPS_IH_MASK));
}

// Marks a data rate that the plan does not have.
#define ILLEGAL_RPS ((rps_t)0xFF)

// ---------------------------------------------------------------------------
// EU868 data rates.
typedef u1_t dr_t;
enum _dr_eu868_t : u1_t { DR_SF12 = 0, DR_SF11, DR_SF10, DR_SF9, DR_SF8, DR_SF7, DR_SF7B, DR_FSK, DR_NONE };
#define DR_PAGE_EU868 0x00

// The data rates drlo to drhi as a bit set.
#define DR_RANGE_MAP(drlo, drhi) ((u2_t)((0xFFFFu << (drlo)) & (0xFFFFu >> (15 - (drhi)))))

// ---------------------------------------------------------------------------
// EU868 frequencies in Hz.
enum {
    EU868_F1 = 868100000,
    EU868_F2 = 868300000,
    EU868_F3 = 868500000,
    EU868_F4 = 868850000,
    EU868_F5 = 869050000,
    EU868_F6 = 869525000,
    EU868_J4 = 864100000,
    EU868_J5 = 864300000,
    EU868_J6 = 864500000,
};
enum { EU868_FREQ_MIN = 863000000, EU868_FREQ_MAX = 870000000 };

// Second receive window and ping slots: defaults after reset and join.
#define FREQ_DNW2 EU868_F6
#define DR_DNW2 DR_SF12
#define FREQ_PING EU868_F6
#define DR_PING DR_SF9
// Beacons: data rate, and the channel index, the default after a join.
#define DR_BCN DR_SF9
enum { CHNL_BCN = 5 };
// First receive window: delay after a data uplink, in seconds.
#define DELAY_DNW1 1

// Packet RSSI is kept in dBm plus this offset, SNR in quarter dB.
#define RSSI_OFF 64
#define SNR_SCALEUP 4

// ---------------------------------------------------------------------------
// Frames.
typedef u4_t devaddr_t;

// Frame-control byte of data frames.
enum {
    FCT_ADREN = 0x80,   // uplink: adaptive data rate on
    FCT_ADRARQ = 0x40,  // uplink: acknowledgement of the data rate requested
    FCT_ACK = 0x20,     // acknowledges the last confirmed frame
    FCT_MORE = 0x10,    // downlink: the network has more data
    FCT_OPTLEN = 0x0F,  // length of the frame options
};

// ---------------------------------------------------------------------------
// Duty-cycle band.
struct band_t {
    u2_t txcap;      // after air time t the band stays closed for t * txcap
    s1_t txpow;      // transmit power in dBm on the band's channels
    u1_t lastchnl;   // channel last used; the channel search starts after it
    ostime_t avail;  // the band may transmit again from this time
};

// Beacon information, flags.
enum {
    BCN_NONE = 0x00,
    BCN_PARTIAL = 0x01,  // first part of the beacon valid
    BCN_FULL = 0x02,     // whole beacon valid
    BCN_NODRIFT = 0x04,  // no drift estimate yet
    BCN_NODDIFF = 0x08,  // no drift-difference statistics yet
};

// What the last beacon said.
struct bcninfo_t {
    ostime_t txtime;  // local time the beacon transmission began
    s1_t rssi;        // as KELO.rssi
    s1_t snr;         // as KELO.snr
    u1_t flags;       // BCN_*
    u4_t time;        // beacon time in seconds
    u1_t info;        // gateway information byte of the last full beacon
    s4_t lat;         // sign-extended latitude of the last full beacon
    s4_t lon;         // sign-extended longitude of the last full beacon
};

// Ping-slot receive schedule.
struct rxsched_t {
    u1_t dr;          // data rate of the ping slots
    u1_t intvExp;     // period exponent 0-7, 0xFF when no period is set
    u1_t slot;        // current slot in 960 ms units from rxbase; 128+ none left
    u1_t rxsyms;      // receive window length in symbols
    ostime_t rxbase;  // time of the period's first slot
    ostime_t rxtime;  // start of the current slot's window
    u4_t freq;        // ping frequency in Hz
};
