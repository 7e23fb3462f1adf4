// Byte-order helpers, the CRC-16 of beacons and the battery level.
//
// Every field is read and written byte by byte: LoRaWAN fields sit at odd
// offsets inside frames, and the result must not depend on the processor's
// own byte order.
#include "oskelo.h"

u2_t os_rlsbf2(xref2cu1_t buf)
{
    return static_cast<u2_t>(buf[0] | (buf[1] << 8));
}

u4_t os_rlsbf4(xref2cu1_t buf)
{
    return u4_t(buf[0]) | (u4_t(buf[1]) << 8) | (u4_t(buf[2]) << 16) | (u4_t(buf[3]) << 24);
}

u4_t os_rmsbf4(xref2cu1_t buf)
{
    return (u4_t(buf[0]) << 24) | (u4_t(buf[1]) << 16) | (u4_t(buf[2]) << 8) | u4_t(buf[3]);
}

void os_wlsbf2(xref2u1_t buf, u2_t v)
{
    buf[0] = u1_t(v);
    buf[1] = u1_t(v >> 8);
}

void os_wlsbf4(xref2u1_t buf, u4_t v)
{
    buf[0] = u1_t(v);
    buf[1] = u1_t(v >> 8);
    buf[2] = u1_t(v >> 16);
    buf[3] = u1_t(v >> 24);
}

void os_wmsbf4(xref2u1_t buf, u4_t v)
{
    buf[0] = u1_t(v >> 24);
    buf[1] = u1_t(v >> 16);
    buf[2] = u1_t(v >> 8);
    buf[3] = u1_t(v);
}

// CRC-16/XMODEM, bit by bit: it runs over two short beacon fields every
// beacon period, too little work to pay 512 bytes of flash for a table.
u2_t os_crc16(xref2u1_t data, uint len)
{
    constexpr u2_t poly = 0x1021;
    u2_t crc = 0;
    for (uint i = 0; i < len; i++) {
        crc ^= static_cast<u2_t>(data[i] << 8);
        for (int bit = 0; bit < 8; bit++) {
            const bool top = (crc & 0x8000) != 0;
            crc = static_cast<u2_t>(crc << 1);
            if (top) {
                crc ^= poly;
            }
        }
    }
    return crc;
}

// The board cannot measure its supply; 255 tells the network so.
u1_t os_getBattLevel()
{
    return 255;
}
