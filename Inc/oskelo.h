// Run-time services: integer and time types, the job scheduler and its run
// loop, time conversions, byte-order and CRC helpers, the AES engine's
// interface and the application's hooks.
#pragma once

#include <cstdint>
#include <cstring>

#include "hal.h"

// ---------------------------------------------------------------------------
// Integer types.
typedef uint8_t bit_t;
typedef int8_t s1_t;
typedef int16_t s2_t;
typedef int32_t s4_t;
typedef int64_t s8_t;
typedef unsigned int uint;
typedef u1_t* xref2u1_t;
typedef const u1_t* xref2cu1_t;

// ---------------------------------------------------------------------------
// Time: ticks of 31.25 us. Two times are compared only by their signed
// difference, so they must lie less than 2^31 ticks (18.6 hours) apart.
typedef s4_t ostime_t;

#define OSTICKS_PER_SEC 32000

// a - b as a signed tick count, exact across the wrap of the count (the
// subtraction is done unsigned, so it never overflows).
inline ostime_t os_timeDiff(ostime_t a, ostime_t b)
{
    return (ostime_t)((u4_t)a - (u4_t)b);
}

// Conversions compute in 64 bits and truncate toward zero.
#define us2osticks(us) ((ostime_t)(((s8_t)(us) * OSTICKS_PER_SEC) / 1000000))
#define ms2osticks(ms) ((ostime_t)(((s8_t)(ms) * OSTICKS_PER_SEC) / 1000))
#define sec2osticks(sec) ((ostime_t)((s8_t)(sec) * OSTICKS_PER_SEC))
#define us2osticksCeil(us) ((ostime_t)(((s8_t)(us) * OSTICKS_PER_SEC + 999999) / 1000000))
#define ms2osticksCeil(ms) ((ostime_t)(((s8_t)(ms) * OSTICKS_PER_SEC + 999) / 1000))
#define us2osticksRound(us) ((ostime_t)(((s8_t)(us) * OSTICKS_PER_SEC + 500000) / 1000000))
#define ms2osticksRound(ms) ((ostime_t)(((s8_t)(ms) * OSTICKS_PER_SEC + 500) / 1000))
#define osticks2ms(os) ((s4_t)(((os) * (s8_t)1000) / OSTICKS_PER_SEC))
#define osticks2us(os) ((s4_t)(((os) * (s8_t)1000000) / OSTICKS_PER_SEC))

// How early a receive or transmit job runs before the radio must act.
#define RX_RAMPUP (us2osticks(2000))
#define TX_RAMPUP (us2osticks(2000))

// ---------------------------------------------------------------------------
// Jobs and the scheduler. A job is owned by its user and must outlive its
// time in a queue; it is in at most one queue at a time.
struct osjob_t;
typedef void (*osjobcb_t)(struct osjob_t*);
struct osjob_t {
    struct osjob_t* next;
    ostime_t deadline;
    osjobcb_t func;
};
typedef osjob_t* xref2osjob_t;

void os_init();
ostime_t os_getTime();
// Interrupt context allowed: the radio's interrupt path queues the MAC job.
void os_setCallback(xref2osjob_t job, osjobcb_t cb);
void os_setTimedCallback(xref2osjob_t job, ostime_t time, osjobcb_t cb);
void os_clearCallback(xref2osjob_t job);
[[noreturn]] void os_runloop();

// ---------------------------------------------------------------------------
// Byte order: LoRaWAN fields are least significant byte first, MICs most
// significant first. Byte by byte, so fields may sit at any address.
u2_t os_rlsbf2(xref2cu1_t buf);
u4_t os_rlsbf4(xref2cu1_t buf);
u4_t os_rmsbf4(xref2cu1_t buf);
void os_wlsbf2(xref2u1_t buf, u2_t v);
void os_wlsbf4(xref2u1_t buf, u4_t v);
void os_wmsbf4(xref2u1_t buf, u4_t v);
// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection).
u2_t os_crc16(xref2u1_t data, uint len);
// Battery level for the device-status answer: 255, cannot measure.
u1_t os_getBattLevel();

#define os_clearMem(a, b) memset((a), 0, (b))
#define os_copyMem(a, b, c) memcpy((a), (b), (c))

// ---------------------------------------------------------------------------
// AES-128 engine. Key and auxiliary block travel through two global word
// buffers, filled by the caller right before each call through their byte
// views. Not re-entrant; run-loop context only.
extern u4_t AESKEY[];
extern u4_t AESAUX[];
#define AESkey ((u1_t*)AESKEY)
#define AESaux ((u1_t*)AESAUX)

#define AES_ENC 0x00       // ECB encryption of each 16-byte block in place
#define AES_DEC 0x01       // declared only: behaves as AES_ENC
#define AES_MIC 0x02       // CMAC over AESAUX then buf; returns the tag's first 4 bytes
#define AES_CTR 0x04       // counter mode keystream from AESAUX, XORed into buf
#define AES_MICNOAUX 0x08  // with AES_MIC: CMAC over buf alone

u4_t os_aes(u1_t mode, xref2u1_t buf, u2_t len);

// ---------------------------------------------------------------------------
// Radio driver: start-up check and random pool (os_init), the DIO lines'
// handler (interrupt context, through the board port).
void radio_init();
void radio_irq_handler(u1_t dio);

// Random bytes from the radio's noise-seeded pool.
u1_t radio_rand1();
#define os_getRndU1() (radio_rand1())
// Two draws, the first one as the high byte.
inline u2_t os_getRndU2()
{
    const u1_t high = radio_rand1();
    const u1_t low = radio_rand1();
    return (u2_t)((high << 8) | low);
}

// ---------------------------------------------------------------------------
// A broken internal precondition stops the device.
#define ASSERT(cond)       \
    do {                   \
        if (!(cond)) {     \
            hal_failed();  \
        }                  \
    } while (0)

// Provisioning, supplied by the application.
void os_getArtEui(xref2u1_t buf);
void os_getDevEui(xref2u1_t buf);
void os_getDevKey(xref2u1_t buf);
