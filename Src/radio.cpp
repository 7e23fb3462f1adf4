// Radio driver for one SX1276 transceiver on SPI: register access, modem,
// frequency and power configuration, the transmit and receive sequences, the
// interrupt handler that hands results to the MAC engine, the start-up check
// and the noise-seeded random pool.
//
// Assumptions and limits:
// - Built for the SX1276 and the EU868 plan only; nothing detects another
//   chip beyond the version check at start-up.
// - The chip is reached only through the board port (reset, chip select,
//   antenna switch, SPI byte). Every register sequence from the run loop runs
//   under the board's interrupt lock (radio_init, os_radio), so it never
//   interleaves with the interrupt handler's.
// - One operation at a time, always started from a sleeping chip; every
//   interrupt puts the chip back to sleep.
// - A single reception opens at KELO.rxtime by busy-waiting with the lock
//   held: the engine starts it only shortly before that time.
// - No image or chain calibration is run. SPI errors are not detected.
// - No copy into KELO.frame is ever longer than MAX_LEN_FRAME: a reception
//   whose length says more, or nothing (a misbehaving chip), is reported as
//   nothing received, like a timeout, rather than cut: a cut frame could
//   only fail the engine's checks. FSK frames come in variable length: the
//   receiver takes at most MAX_LEN_FRAME bytes (FSKRegPayloadLength is the
//   maximum in receive) and puts the length byte first in the FIFO.
// - The driver remembers the operation it started. An interrupt that shows
//   no flag of it (a spurious edge on a DIO line, a line that fires while
//   the chip sleeps) does nothing: it records no time and runs no job.
//   Running the engine's job early would start its next step before its
//   time.
#include "kelo.h"

namespace {

// ---------------------------------------------------------------------------
// Registers. Where LoRa and FSK share an address, both names are kept.
constexpr u1_t RegFifo = 0x00;
constexpr u1_t RegOpMode = 0x01;
constexpr u1_t FSKRegBitrateMsb = 0x02;
constexpr u1_t FSKRegBitrateLsb = 0x03;
constexpr u1_t FSKRegFdevMsb = 0x04;
constexpr u1_t FSKRegFdevLsb = 0x05;
constexpr u1_t RegFrfMsb = 0x06;
constexpr u1_t RegFrfMid = 0x07;
constexpr u1_t RegFrfLsb = 0x08;
constexpr u1_t RegPaConfig = 0x09;
constexpr u1_t RegPaRamp = 0x0A;
constexpr u1_t RegLna = 0x0C;
constexpr u1_t LORARegFifoAddrPtr = 0x0D;
constexpr u1_t FSKRegRxConfig = 0x0D;
constexpr u1_t LORARegFifoTxBaseAddr = 0x0E;
constexpr u1_t LORARegFifoRxCurrentAddr = 0x10;
constexpr u1_t LORARegIrqFlagsMask = 0x11;
constexpr u1_t LORARegIrqFlags = 0x12;
constexpr u1_t FSKRegRxBw = 0x12;
constexpr u1_t LORARegRxNbBytes = 0x13;
constexpr u1_t FSKRegAfcBw = 0x13;
constexpr u1_t LORARegPktSnrValue = 0x19;
constexpr u1_t LORARegPktRssiValue = 0x1A;
constexpr u1_t LORARegModemConfig1 = 0x1D;
constexpr u1_t LORARegModemConfig2 = 0x1E;
constexpr u1_t LORARegSymbTimeoutLsb = 0x1F;
constexpr u1_t FSKRegPreambleDetect = 0x1F;
constexpr u1_t FSKRegRxTimeout2 = 0x21;
constexpr u1_t LORARegPayloadLength = 0x22;
constexpr u1_t LORARegPayloadMaxLength = 0x23;
constexpr u1_t FSKRegPreambleMsb = 0x25;
constexpr u1_t FSKRegPreambleLsb = 0x26;
constexpr u1_t LORARegModemConfig3 = 0x26;
constexpr u1_t FSKRegSyncConfig = 0x27;
constexpr u1_t FSKRegSyncValue1 = 0x28;
constexpr u1_t FSKRegSyncValue2 = 0x29;
constexpr u1_t FSKRegSyncValue3 = 0x2A;
constexpr u1_t LORARegRssiWideband = 0x2C;
constexpr u1_t FSKRegPacketConfig1 = 0x30;
constexpr u1_t FSKRegPacketConfig2 = 0x31;
constexpr u1_t FSKRegPayloadLength = 0x32;
constexpr u1_t LORARegInvertIQ = 0x33;
constexpr u1_t LORARegSyncWord = 0x39;
constexpr u1_t FSKRegIrqFlags1 = 0x3E;
constexpr u1_t FSKRegIrqFlags2 = 0x3F;
constexpr u1_t RegDioMapping1 = 0x40;
constexpr u1_t RegVersion = 0x42;
constexpr u1_t RegPaDac = 0x4D;

// RegOpMode.
constexpr u1_t OPMODE_LORA = 0x80;
constexpr u1_t OPMODE_MASK = 0x07;
constexpr u1_t OPMODE_SLEEP = 0x00;
constexpr u1_t OPMODE_STANDBY = 0x01;
constexpr u1_t OPMODE_TX = 0x03;
constexpr u1_t OPMODE_RX = 0x05;
constexpr u1_t OPMODE_RX_SINGLE = 0x06;
// Modem switch values, written while asleep.
constexpr u1_t OPMODE_LORA_SLEEP = 0x88;
constexpr u1_t OPMODE_FSK_SLEEP = 0x08;
// What txfsk writes (FSK modem, sleep; bit 4 is reserved on this chip and
// reads 0), and the bits it checks: long-range mode, modulation type, mode.
constexpr u1_t OPMODE_FSK_TX_SLEEP = 0x10;
constexpr u1_t OPMODE_DEFINED_FSK = 0xE7;

constexpr u1_t SX1276_VERSION = 0x12;

// LoRa modem configuration codes.
constexpr u1_t SX1276_MC1_BW_125 = 0x70;
constexpr u1_t SX1276_MC1_BW_250 = 0x80;
constexpr u1_t SX1276_MC1_BW_500 = 0x90;
constexpr u1_t SX1276_MC1_CR_4_5 = 0x02;
constexpr u1_t SX1276_MC1_CR_4_6 = 0x04;
constexpr u1_t SX1276_MC1_CR_4_7 = 0x06;
constexpr u1_t SX1276_MC1_CR_4_8 = 0x08;
constexpr u1_t SX1276_MC1_IMPLICIT_HEADER_MODE_ON = 0x01;
constexpr u1_t SX1276_MC2_RX_PAYLOAD_CRCON = 0x04;
constexpr u1_t SX1276_MC3_AGCAUTO = 0x04;
constexpr u1_t SX1276_MC3_LOW_DATA_RATE_OPTIMIZE = 0x08;

// Output on the PA_BOOST pin; RegPaDac bit that must be set to transmit.
constexpr u1_t PA_BOOST = 0x80;
constexpr u1_t PADAC_BOOST = 0x04;

constexpr u1_t LNA_RX_GAIN = 0x21;
constexpr u1_t LORA_MAC_PREAMBLE = 0x34;
constexpr u1_t INVERTIQ_RX = 0x40;
constexpr u1_t PAYLOAD_MAX_LEN = MAX_LEN_FRAME;

// LoRa interrupt flags (write 1 to clear) and mask bits (a set bit masks).
constexpr u1_t IRQ_LORA_RXTOUT_MASK = 0x80;
constexpr u1_t IRQ_LORA_RXDONE_MASK = 0x40;
constexpr u1_t IRQ_LORA_TXDONE_MASK = 0x08;
constexpr u1_t IRQ_LORA_ALL = 0xFF;
// FSK interrupt flags.
constexpr u1_t IRQ_FSK1_TIMEOUT_MASK = 0x04;
constexpr u1_t IRQ_FSK2_PACKETSENT_MASK = 0x08;
constexpr u1_t IRQ_FSK2_PAYLOADREADY_MASK = 0x04;

// DIO mapping: DIO0 bits 7-6, DIO1 bits 5-4, DIO2 bits 3-2.
constexpr u1_t MAP_DIO0_LORA_RXDONE = 0x00;
constexpr u1_t MAP_DIO0_LORA_TXDONE = 0x40;
constexpr u1_t MAP_DIO1_LORA_RXTOUT = 0x00;
constexpr u1_t MAP_DIO1_LORA_NOP = 0x30;
constexpr u1_t MAP_DIO2_LORA_NOP = 0xC0;
constexpr u1_t MAP_DIO0_FSK_READY = 0x00;
constexpr u1_t MAP_DIO1_FSK_NOP = 0x30;
constexpr u1_t MAP_DIO2_FSK_TXNOP = 0x04;
constexpr u1_t MAP_DIO2_FSK_TIMEOUT = 0x08;

// Receive modes.
constexpr u1_t RXMODE_SINGLE = 0;
constexpr u1_t RXMODE_SCAN = 1;
constexpr u1_t RXMODE_RSSI = 2;

// LoRa interrupts to enable, by receive mode.
constexpr u1_t rxlorairqmask[] = {
    IRQ_LORA_RXDONE_MASK | IRQ_LORA_RXTOUT_MASK,  // single
    IRQ_LORA_RXDONE_MASK,                         // scanning
    0x00,                                         // noise sampling
};

// Noise sampling at start-up: 125 kHz, CR 4/5, SF7 without CRC.
constexpr u1_t RXLORA_RXMODE_RSSI_REG_MODEM_CONFIG1 = 0x0A;
constexpr u1_t RXLORA_RXMODE_RSSI_REG_MODEM_CONFIG2 = 0x70;

// Ticks between the end of a LoRa reception at 125 kHz and the moment its
// interrupt time stands for, by spreading factor (FSK, SF7 ... SF12).
constexpr u2_t LORA_RXDONE_FIXUP[] = {0, 0, 52, 104, 225, 436, 998};

// Packet RSSI register to KELO.rssi.
constexpr int RSSI_REG_OFFSET = 61;

// FSK at 50 kbit/s with a 25 kHz deviation, from the 32 MHz crystal.
constexpr u1_t FSK_BITRATE_MSB = 0x02;
constexpr u1_t FSK_BITRATE_LSB = 0x80;
constexpr u1_t FSK_FDEV_MSB = 0x01;
constexpr u1_t FSK_FDEV_LSB = 0x99;
constexpr u1_t FSK_SYNC_CONFIG = 0x12;  // sync word on, 3 bytes
constexpr u1_t FSK_SYNC[] = {0xC1, 0x94, 0xC1};
constexpr u1_t FSK_PACKET_CONFIG2 = 0x40;  // packet mode

// Crystal and frequency-word scale: step = 32 MHz / 2^19.
constexpr uint64_t FXOSC = 32000000;
constexpr int FRF_SHIFT = 19;

// Pool of random bytes: byte 0 is the index of the next byte to hand out
// (16: used up, 0: never filled).
constexpr u1_t RANDBUF_USED_UP = 16;
u1_t randbuf[16];

// The operation the chip is busy with, until its interrupt or RADIO_RST.
enum : u1_t { BUSY_NONE = 0, BUSY_TX, BUSY_RX, BUSY_RXON };
u1_t busy;

// ---------------------------------------------------------------------------
// Register access: one chip-select frame per access, address byte first
// with bit 7 set for a write.
constexpr u1_t SPI_WRITE = 0x80;
constexpr u1_t SPI_ADDR_MASK = 0x7F;

void writeReg(u1_t addr, u1_t data)
{
    hal_pin_nss(0);
    hal_spi(addr | SPI_WRITE);
    hal_spi(data);
    hal_pin_nss(1);
}

u1_t readReg(u1_t addr)
{
    hal_pin_nss(0);
    hal_spi(addr & SPI_ADDR_MASK);
    const u1_t val = hal_spi(0x00);
    hal_pin_nss(1);
    return val;
}

void writeBuf(u1_t addr, xref2u1_t buf, u1_t len)
{
    hal_pin_nss(0);
    hal_spi(addr | SPI_WRITE);
    for (u1_t i = 0; i < len; i++) {
        hal_spi(buf[i]);
    }
    hal_pin_nss(1);
}

void readBuf(u1_t addr, xref2u1_t buf, u1_t len)
{
    hal_pin_nss(0);
    hal_spi(addr & SPI_ADDR_MASK);
    for (u1_t i = 0; i < len; i++) {
        buf[i] = hal_spi(0x00);
    }
    hal_pin_nss(1);
}

// ---------------------------------------------------------------------------
// Modes.

// Replaces the mode bits, keeping the modem and the other bits.
void opmode(u1_t mode)
{
    writeReg(RegOpMode, (u1_t)((readReg(RegOpMode) & ~OPMODE_MASK) | mode));
}

u1_t currentMode()
{
    return readReg(RegOpMode) & OPMODE_MASK;
}

// The chip takes a modem change only while asleep; callers see to it.
void opmodeLora()
{
    writeReg(RegOpMode, OPMODE_LORA_SLEEP);
}

void opmodeFSK()
{
    writeReg(RegOpMode, OPMODE_FSK_SLEEP);
}

// ---------------------------------------------------------------------------
// Configuration from KELO.

void configLoraModem()
{
    u1_t mc1 = 0;
    switch (getBw(KELO.rps)) {
    case BW125:
        mc1 = SX1276_MC1_BW_125;
        break;
    case BW250:
        mc1 = SX1276_MC1_BW_250;
        break;
    case BW500:
        mc1 = SX1276_MC1_BW_500;
        break;
    default:
        hal_failed();
    }
    switch (getCr(KELO.rps)) {
    case CR_4_5:
        mc1 |= SX1276_MC1_CR_4_5;
        break;
    case CR_4_6:
        mc1 |= SX1276_MC1_CR_4_6;
        break;
    case CR_4_7:
        mc1 |= SX1276_MC1_CR_4_7;
        break;
    default:
        mc1 |= SX1276_MC1_CR_4_8;
        break;
    }
    const int ih = getIh(KELO.rps);
    if (ih != 0) {
        mc1 |= SX1276_MC1_IMPLICIT_HEADER_MODE_ON;
        writeReg(LORARegPayloadLength, (u1_t)ih);
    }
    writeReg(LORARegModemConfig1, mc1);

    const sf_t sf = getSf(KELO.rps);
    // SF7 is code 0x70, each factor above it one step of 0x10. The upper
    // bits of the symbol time-out stay 0.
    u1_t mc2 = (u1_t)(0x70 + (sf - 1) * 16);
    if (!getNocrc(KELO.rps)) {
        mc2 |= SX1276_MC2_RX_PAYLOAD_CRCON;
    }
    writeReg(LORARegModemConfig2, mc2);

    // Symbols of 16 ms and more need the low-data-rate optimisation.
    u1_t mc3 = SX1276_MC3_AGCAUTO;
    if ((sf == SF11 || sf == SF12) && getBw(KELO.rps) == BW125) {
        mc3 |= SX1276_MC3_LOW_DATA_RATE_OPTIMIZE;
    }
    writeReg(LORARegModemConfig3, mc3);
}

void configChannel()
{
    const u4_t frf = (u4_t)(((uint64_t)KELO.freq << FRF_SHIFT) / FXOSC);
    writeReg(RegFrfMsb, (u1_t)(frf >> 16));
    writeReg(RegFrfMid, (u1_t)(frf >> 8));
    writeReg(RegFrfLsb, (u1_t)frf);
}

void configPower()
{
    s1_t pw = KELO.txpow;
    if (pw > 15) {
        pw = 15;
    } else if (pw < 2) {
        pw = 2;
    }
    writeReg(RegPaConfig, (u1_t)(PA_BOOST | (pw & 0x0F)));
    writeReg(RegPaDac, readReg(RegPaDac) | PADAC_BOOST);
}

// ---------------------------------------------------------------------------
// Transmission.

void txlora()
{
    opmodeLora();
    if ((readReg(RegOpMode) & OPMODE_LORA) == 0) {
        hal_failed();
    }
    opmode(OPMODE_STANDBY);
    configLoraModem();
    configChannel();
    writeReg(RegPaRamp, (u1_t)((readReg(RegPaRamp) & 0xF0) | 0x08));
    configPower();
    writeReg(LORARegSyncWord, LORA_MAC_PREAMBLE);
    writeReg(RegDioMapping1, MAP_DIO0_LORA_TXDONE | MAP_DIO1_LORA_NOP | MAP_DIO2_LORA_NOP);
    writeReg(LORARegIrqFlags, IRQ_LORA_ALL);
    writeReg(LORARegIrqFlagsMask, (u1_t)~IRQ_LORA_TXDONE_MASK);
    writeReg(LORARegFifoTxBaseAddr, 0x00);
    writeReg(LORARegFifoAddrPtr, 0x00);
    writeReg(LORARegPayloadLength, KELO.dataLen);
    writeBuf(RegFifo, KELO.frame, KELO.dataLen);
    hal_pin_rxtx(1);
    opmode(OPMODE_TX);
}

// Bit rate, deviation and sync word, the same for FSK transmission and
// reception.
void configFskRate()
{
    writeReg(FSKRegBitrateMsb, FSK_BITRATE_MSB);
    writeReg(FSKRegBitrateLsb, FSK_BITRATE_LSB);
    writeReg(FSKRegFdevMsb, FSK_FDEV_MSB);
    writeReg(FSKRegFdevLsb, FSK_FDEV_LSB);
}

void configFskSync()
{
    writeReg(FSKRegSyncValue1, FSK_SYNC[0]);
    writeReg(FSKRegSyncValue2, FSK_SYNC[1]);
    writeReg(FSKRegSyncValue3, FSK_SYNC[2]);
}

void txfsk()
{
    writeReg(RegOpMode, OPMODE_FSK_TX_SLEEP);
    if ((readReg(RegOpMode) & OPMODE_DEFINED_FSK) != (OPMODE_FSK_TX_SLEEP & OPMODE_DEFINED_FSK)) {
        hal_failed();
    }
    opmode(OPMODE_STANDBY);
    configFskRate();
    writeReg(FSKRegPreambleMsb, 0x00);
    writeReg(FSKRegPreambleLsb, 0x05);
    writeReg(FSKRegSyncConfig, FSK_SYNC_CONFIG);
    writeReg(FSKRegPacketConfig1, 0xD0);  // variable length, whitening, CRC
    writeReg(FSKRegPacketConfig2, FSK_PACKET_CONFIG2);
    configFskSync();
    configChannel();
    configPower();
    writeReg(RegDioMapping1, MAP_DIO0_FSK_READY | MAP_DIO1_FSK_NOP | MAP_DIO2_FSK_TXNOP);
    // The length byte goes out first and counts in the payload length.
    writeReg(FSKRegPayloadLength, (u1_t)(KELO.dataLen + 1));
    writeReg(RegFifo, KELO.dataLen);
    writeBuf(RegFifo, KELO.frame, KELO.dataLen);
    hal_pin_rxtx(1);
    opmode(OPMODE_TX);
}

void starttx()
{
    if (currentMode() != OPMODE_SLEEP) {
        hal_failed();
    }
    if (getSf(KELO.rps) == FSK) {
        txfsk();
    } else {
        txlora();
    }
}

// ---------------------------------------------------------------------------
// Reception.

void rxlora(u1_t rxmode)
{
    opmodeLora();
    if ((readReg(RegOpMode) & OPMODE_LORA) == 0) {
        hal_failed();
    }
    opmode(OPMODE_STANDBY);
    if (rxmode == RXMODE_RSSI) {
        // Noise sampling listens wherever the chip is tuned.
        writeReg(LORARegModemConfig1, RXLORA_RXMODE_RSSI_REG_MODEM_CONFIG1);
        writeReg(LORARegModemConfig2, RXLORA_RXMODE_RSSI_REG_MODEM_CONFIG2);
    } else {
        configLoraModem();
        configChannel();
    }
    writeReg(RegLna, LNA_RX_GAIN);
    writeReg(LORARegPayloadMaxLength, PAYLOAD_MAX_LEN);
    u1_t iq = readReg(LORARegInvertIQ);
    if (KELO.noRXIQinversion) {
        iq &= (u1_t)~INVERTIQ_RX;
    } else {
        iq |= INVERTIQ_RX;
    }
    writeReg(LORARegInvertIQ, iq);
    writeReg(LORARegSymbTimeoutLsb, KELO.rxsyms);
    writeReg(LORARegSyncWord, LORA_MAC_PREAMBLE);
    writeReg(RegDioMapping1, MAP_DIO0_LORA_RXDONE | MAP_DIO1_LORA_RXTOUT | MAP_DIO2_LORA_NOP);
    writeReg(LORARegIrqFlags, IRQ_LORA_ALL);
    writeReg(LORARegIrqFlagsMask, (u1_t)~rxlorairqmask[rxmode]);
    hal_pin_rxtx(0);
    if (rxmode == RXMODE_SINGLE) {
        hal_waitUntil((u4_t)KELO.rxtime);
        opmode(OPMODE_RX_SINGLE);
    } else {
        opmode(OPMODE_RX);
    }
}

void rxfsk(u1_t rxmode)
{
    // The FSK receiver here knows one window bounded by its preamble timeout.
    if (rxmode != RXMODE_SINGLE) {
        hal_failed();
    }
    opmodeFSK();
    if ((readReg(RegOpMode) & OPMODE_LORA) != 0) {
        hal_failed();
    }
    opmode(OPMODE_STANDBY);
    configChannel();
    writeReg(RegLna, LNA_RX_GAIN);
    writeReg(FSKRegRxConfig, 0x1E);        // AFC and AGC on, start on preamble
    writeReg(FSKRegRxBw, 0x0B);            // 50 kHz
    writeReg(FSKRegAfcBw, 0x12);           // 83.3 kHz
    writeReg(FSKRegPreambleDetect, 0xAA);  // on, 2 bytes, tolerance 10
    writeReg(FSKRegSyncConfig, FSK_SYNC_CONFIG);
    writeReg(FSKRegPacketConfig1, 0xD8);  // as on transmit, CRC auto-clear off
    writeReg(FSKRegPacketConfig2, FSK_PACKET_CONFIG2);
    // In variable length, the longest payload the receiver takes; the last
    // transmission left its own length here.
    writeReg(FSKRegPayloadLength, MAX_LEN_FRAME);
    configFskSync();
    writeReg(FSKRegRxTimeout2, 0xFF);
    configFskRate();
    writeReg(RegDioMapping1, MAP_DIO0_FSK_READY | MAP_DIO1_FSK_NOP | MAP_DIO2_FSK_TIMEOUT);
    hal_pin_rxtx(0);
    hal_waitUntil((u4_t)KELO.rxtime);
    opmode(OPMODE_RX);
}

void startrx(u1_t rxmode)
{
    if (currentMode() != OPMODE_SLEEP) {
        hal_failed();
    }
    if (getSf(KELO.rps) == FSK) {
        rxfsk(rxmode);
    } else {
        rxlora(rxmode);
    }
}

// ---------------------------------------------------------------------------
// Interrupt paths, interrupt context.

// Copies a received frame of `len` bytes from the FIFO; 0 when it is empty
// or would not fit the frame buffer, which then counts as nothing received.
bit_t takeFrame(u1_t len)
{
    if (len == 0 || len > MAX_LEN_FRAME) {
        KELO.dataLen = 0;
        return 0;
    }
    KELO.dataLen = len;
    readBuf(RegFifo, KELO.frame, len);
    return 1;
}

void takeLoraFrame(ostime_t now)
{
    const sf_t sf = getSf(KELO.rps);
    if (getBw(KELO.rps) == BW125 && sf <= SF12) {
        now -= LORA_RXDONE_FIXUP[sf];
    }
    const bool implicit = (readReg(LORARegModemConfig1) & SX1276_MC1_IMPLICIT_HEADER_MODE_ON) != 0;
    const u1_t len = implicit ? readReg(LORARegPayloadLength) : readReg(LORARegRxNbBytes);
    writeReg(LORARegFifoAddrPtr, readReg(LORARegFifoRxCurrentAddr));
    if (takeFrame(len)) {
        KELO.rxtime = now;
        KELO.snr = (s1_t)readReg(LORARegPktSnrValue);
        KELO.rssi = (s1_t)(readReg(LORARegPktRssiValue) - RSSI_REG_OFFSET);
    }
}

// 1 when the flags show the end of the operation the chip is busy with.
bit_t loraIrq(ostime_t now)
{
    const u1_t flags = readReg(LORARegIrqFlags);
    if (busy == BUSY_TX && (flags & IRQ_LORA_TXDONE_MASK)) {
        // The interrupt follows the end of the air time by about a tick.
        KELO.txend = now - 1;
    } else if (busy != BUSY_TX && (flags & IRQ_LORA_RXDONE_MASK)) {
        takeLoraFrame(now);
    } else if (busy == BUSY_RX && (flags & IRQ_LORA_RXTOUT_MASK)) {
        KELO.dataLen = 0;
    } else {
        return 0;
    }
    writeReg(LORARegIrqFlagsMask, IRQ_LORA_ALL);
    writeReg(LORARegIrqFlags, IRQ_LORA_ALL);
    return 1;
}

// The length byte comes first in the FIFO; the frame follows it.
void takeFskFrame(ostime_t now)
{
    if (takeFrame(readReg(RegFifo))) {
        KELO.rxtime = now;
        KELO.snr = 0;
        KELO.rssi = 0;
    }
}

// 1 when the flags show the end of the operation the chip is busy with.
bit_t fskIrq(ostime_t now)
{
    const u1_t flags1 = readReg(FSKRegIrqFlags1);
    const u1_t flags2 = readReg(FSKRegIrqFlags2);
    if (busy == BUSY_TX) {
        if ((flags2 & IRQ_FSK2_PACKETSENT_MASK) == 0) {
            return 0;
        }
        KELO.txend = now;
    } else if (flags2 & IRQ_FSK2_PAYLOADREADY_MASK) {
        takeFskFrame(now);
    } else if (flags1 & IRQ_FSK1_TIMEOUT_MASK) {
        KELO.dataLen = 0;
    } else {
        return 0;
    }
    return 1;
}

} // namespace

// ---------------------------------------------------------------------------
// Public operations.

void radio_init()
{
    hal_disableIRQs();

    hal_pin_rst(0);
    hal_waitUntil((u4_t)(os_getTime() + ms2osticks(1)));
    hal_pin_rst(2);
    // The chip answers 5 ms after the reset pulse; counted from the tick
    // under way, one tick more makes the wait at least that long.
    hal_waitUntil((u4_t)(os_getTime() + ms2osticks(5) + 1));
    opmode(OPMODE_SLEEP);

    if (readReg(RegVersion) != SX1276_VERSION) {
        hal_failed();
    }

    // Receiver noise seeds the pool: the low bit of the wideband RSSI, taken
    // only from pairs of reads that differ, which removes a bias of the bit.
    rxlora(RXMODE_RSSI);
    while (currentMode() != OPMODE_RX) {
    }
    for (int i = 1; i < 16; i++) {
        for (int j = 0; j < 8; j++) {
            u1_t b;
            do {
                b = readReg(LORARegRssiWideband) & 0x01;
            } while (b == (readReg(LORARegRssiWideband) & 0x01));
            randbuf[i] = (u1_t)((randbuf[i] << 1) | b);
        }
    }
    // Marked used up, so the first request encrypts the noise.
    randbuf[0] = RANDBUF_USED_UP;

    opmode(OPMODE_SLEEP);
    hal_enableIRQs();
}

// Run-loop context only. Each refill encrypts the previous block (index byte
// included), a feedback chain seeded by 120 bits of receiver noise.
u1_t radio_rand1()
{
    u1_t i = randbuf[0];
    if (i == 0) {
        hal_failed();
    }
    if (i == RANDBUF_USED_UP) {
        os_aes(AES_ENC, randbuf, sizeof randbuf);
        i = 0;
    }
    const u1_t v = randbuf[i];
    randbuf[0] = (u1_t)(i + 1);
    return v;
}

void os_radio(u1_t mode)
{
    hal_disableIRQs();
    switch (mode) {
    case RADIO_RST:
        busy = BUSY_NONE;
        opmode(OPMODE_SLEEP);
        break;
    case RADIO_TX:
        starttx();
        busy = BUSY_TX;
        break;
    case RADIO_RX:
        startrx(RXMODE_SINGLE);
        busy = BUSY_RX;
        break;
    case RADIO_RXON:
        startrx(RXMODE_SCAN);
        busy = BUSY_RXON;
        break;
    default:
        break;
    }
    hal_enableIRQs();
}

// Interrupt context. Which DIO line fired does not matter: the chip's flags
// tell what happened.
void radio_irq_handler(u1_t dio)
{
    (void)dio;
    // The time first: the engine's windows are computed from it.
    const ostime_t now = os_getTime();
    if (busy == BUSY_NONE) {
        return;
    }
    const bit_t done = (readReg(RegOpMode) & OPMODE_LORA) ? loraIrq(now) : fskIrq(now);
    if (!done) {
        return;
    }
    busy = BUSY_NONE;
    opmode(OPMODE_SLEEP);
    os_setCallback(&KELO.osjob, KELO.osjob.func);
}
