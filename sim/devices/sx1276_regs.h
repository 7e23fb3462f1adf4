// Register addresses, bits and reset values of the SX1276 model, named as
// the chip's datasheet names them. Addresses 0x0D to 0x3F have two pages:
// the LoRa page (LORA_*) while RegOpMode selects LoRa, the FSK page (FSK_*)
// otherwise; the others are shared by both modems.
#pragma once

#include <cstdint>

namespace sim::sx1276 {

// Shared registers.
inline constexpr uint8_t REG_FIFO = 0x00;
inline constexpr uint8_t REG_OP_MODE = 0x01;
inline constexpr uint8_t REG_BITRATE_MSB = 0x02;  // FSK
inline constexpr uint8_t REG_BITRATE_LSB = 0x03;
inline constexpr uint8_t REG_FRF_MSB = 0x06;
inline constexpr uint8_t REG_FRF_MID = 0x07;
inline constexpr uint8_t REG_FRF_LSB = 0x08;
inline constexpr uint8_t REG_PA_CONFIG = 0x09;
inline constexpr uint8_t REG_DIO_MAPPING1 = 0x40;
inline constexpr uint8_t REG_VERSION = 0x42;
inline constexpr uint8_t REG_PA_DAC = 0x4D;

// LoRa page.
inline constexpr uint8_t LORA_FIFO_ADDR_PTR = 0x0D;
inline constexpr uint8_t LORA_FIFO_TX_BASE_ADDR = 0x0E;
inline constexpr uint8_t LORA_FIFO_RX_BASE_ADDR = 0x0F;
inline constexpr uint8_t LORA_FIFO_RX_CURRENT_ADDR = 0x10;
inline constexpr uint8_t LORA_IRQ_FLAGS_MASK = 0x11;
inline constexpr uint8_t LORA_IRQ_FLAGS = 0x12;        // write 1 to clear
inline constexpr uint8_t LORA_RX_NB_BYTES = 0x13;
inline constexpr uint8_t LORA_MODEM_STAT = 0x18;
inline constexpr uint8_t LORA_PKT_SNR_VALUE = 0x19;    // SNR x 4, signed
inline constexpr uint8_t LORA_PKT_RSSI_VALUE = 0x1A;   // RSSI + 157 (HF port)
inline constexpr uint8_t LORA_RSSI_VALUE = 0x1B;
inline constexpr uint8_t LORA_HOP_CHANNEL = 0x1C;
inline constexpr uint8_t LORA_MODEM_CONFIG1 = 0x1D;
inline constexpr uint8_t LORA_MODEM_CONFIG2 = 0x1E;
inline constexpr uint8_t LORA_SYMB_TIMEOUT_LSB = 0x1F;
inline constexpr uint8_t LORA_PREAMBLE_MSB = 0x20;
inline constexpr uint8_t LORA_PREAMBLE_LSB = 0x21;
inline constexpr uint8_t LORA_PAYLOAD_LENGTH = 0x22;
inline constexpr uint8_t LORA_PAYLOAD_MAX_LENGTH = 0x23;
inline constexpr uint8_t LORA_FIFO_RX_BYTE_ADDR = 0x25;
inline constexpr uint8_t LORA_MODEM_CONFIG3 = 0x26;
inline constexpr uint8_t LORA_RSSI_WIDEBAND = 0x2C;
inline constexpr uint8_t LORA_INVERT_IQ = 0x33;
inline constexpr uint8_t LORA_SYNC_WORD = 0x39;

// FSK page.
inline constexpr uint8_t FSK_RSSI_VALUE = 0x11;        // -RSSI x 2
inline constexpr uint8_t FSK_PREAMBLE_DETECT = 0x1F;
inline constexpr uint8_t FSK_RX_TIMEOUT2 = 0x21;       // preamble timeout, x 16 bits
inline constexpr uint8_t FSK_PREAMBLE_MSB = 0x25;
inline constexpr uint8_t FSK_PREAMBLE_LSB = 0x26;
inline constexpr uint8_t FSK_SYNC_CONFIG = 0x27;
inline constexpr uint8_t FSK_PACKET_CONFIG1 = 0x30;
inline constexpr uint8_t FSK_PAYLOAD_LENGTH = 0x32;
inline constexpr uint8_t FSK_IRQ_FLAGS1 = 0x3E;
inline constexpr uint8_t FSK_IRQ_FLAGS2 = 0x3F;

// RegOpMode.
inline constexpr uint8_t OPMODE_LORA = 0x80;            // LongRangeMode, changes only in sleep
inline constexpr uint8_t OPMODE_ACCESS_SHARED = 0x40;   // LoRa: FSK page at 0x0D..0x3F
inline constexpr uint8_t OPMODE_MODE_MASK = 0x07;

enum Mode : uint8_t {
    MODE_SLEEP = 0,
    MODE_STANDBY = 1,
    MODE_FSTX = 2,
    MODE_TX = 3,
    MODE_FSRX = 4,
    MODE_RX_CONTINUOUS = 5,
    MODE_RX_SINGLE = 6,  // LoRa only
    MODE_CAD = 7,        // LoRa only
};

// RegIrqFlags (LoRa).
inline constexpr uint8_t IRQ_RX_TIMEOUT = 0x80;
inline constexpr uint8_t IRQ_RX_DONE = 0x40;
inline constexpr uint8_t IRQ_PAYLOAD_CRC_ERROR = 0x20;
inline constexpr uint8_t IRQ_VALID_HEADER = 0x10;
inline constexpr uint8_t IRQ_TX_DONE = 0x08;
inline constexpr uint8_t IRQ_CAD_DONE = 0x04;
inline constexpr uint8_t IRQ_FHSS_CHANGE_CHANNEL = 0x02;
inline constexpr uint8_t IRQ_CAD_DETECTED = 0x01;

// RegIrqFlags1 (FSK).
inline constexpr uint8_t FSK1_MODE_READY = 0x80;
inline constexpr uint8_t FSK1_RX_READY = 0x40;
inline constexpr uint8_t FSK1_TX_READY = 0x20;
inline constexpr uint8_t FSK1_PLL_LOCK = 0x10;
inline constexpr uint8_t FSK1_TIMEOUT = 0x04;
inline constexpr uint8_t FSK1_PREAMBLE_DETECT = 0x02;
inline constexpr uint8_t FSK1_SYNC_ADDRESS_MATCH = 0x01;
// RegIrqFlags2 (FSK).
inline constexpr uint8_t FSK2_FIFO_FULL = 0x80;
inline constexpr uint8_t FSK2_FIFO_EMPTY = 0x40;
inline constexpr uint8_t FSK2_FIFO_LEVEL = 0x20;
inline constexpr uint8_t FSK2_FIFO_OVERRUN = 0x10;     // write 1 to clear
inline constexpr uint8_t FSK2_PACKET_SENT = 0x08;
inline constexpr uint8_t FSK2_PAYLOAD_READY = 0x04;
inline constexpr uint8_t FSK2_CRC_OK = 0x02;

inline constexpr uint8_t VERSION = 0x12;
inline constexpr unsigned FSK_FIFO_BYTES = 64;

struct ResetValue {
    uint8_t addr;
    uint8_t value;
};

// Registers whose reset value is not 0x00.
inline constexpr ResetValue SHARED_RESET[] = {
    {REG_OP_MODE, 0x09},  // FSK, low-frequency mode on, standby
    {0x02, 0x1A}, {0x03, 0x0B},  // 4.8 kbit/s
    {0x04, 0x00}, {0x05, 0x52},  // 5 kHz deviation
    {0x06, 0x6C}, {0x07, 0x80}, {0x08, 0x00},  // 434 MHz
    {REG_PA_CONFIG, 0x4F}, {0x0A, 0x09}, {0x0B, 0x2B}, {0x0C, 0x20},
    {0x44, 0x2D}, {0x4B, 0x09}, {REG_PA_DAC, 0x84}, {0x61, 0x13}, {0x62, 0x0E},
    {0x63, 0x5B}, {0x64, 0xDB}, {0x70, 0xD0}, {REG_VERSION, VERSION},
};

inline constexpr ResetValue LORA_RESET[] = {
    {LORA_FIFO_TX_BASE_ADDR, 0x80}, {LORA_MODEM_STAT, 0x10},
    {LORA_MODEM_CONFIG1, 0x72},  // 125 kHz, 4/5, explicit header
    {LORA_MODEM_CONFIG2, 0x70},  // SF7, no CRC
    {LORA_SYMB_TIMEOUT_LSB, 0x64}, {LORA_PREAMBLE_LSB, 0x08}, {LORA_PAYLOAD_LENGTH, 0x01},
    {LORA_PAYLOAD_MAX_LENGTH, 0xFF}, {LORA_MODEM_CONFIG3, 0x04}, {0x31, 0xC3},
    {LORA_INVERT_IQ, 0x27},  // RX normal (bit 6 clear), TX normal (bit 0 set)
    {0x37, 0x0A}, {LORA_SYNC_WORD, 0x12}, {0x3B, 0x1D},
};

inline constexpr ResetValue FSK_RESET[] = {
    {0x0D, 0x08}, {0x0E, 0x02}, {0x0F, 0x0A}, {0x10, 0xFF}, {0x12, 0x15}, {0x13, 0x0B},
    {0x14, 0x28}, {0x15, 0x0C}, {0x16, 0x12}, {FSK_PREAMBLE_DETECT, 0x40}, {0x24, 0x05},
    {FSK_PREAMBLE_LSB, 0x03}, {FSK_SYNC_CONFIG, 0x93}, {0x28, 0x01}, {0x29, 0x01},
    {0x2A, 0x01}, {0x2B, 0x01}, {0x2C, 0x01}, {0x2D, 0x01}, {0x2E, 0x01}, {0x2F, 0x01},
    {FSK_PACKET_CONFIG1, 0x90}, {0x31, 0x40}, {FSK_PAYLOAD_LENGTH, 0x40}, {0x35, 0x0F},
    {0x39, 0xF5}, {0x3A, 0x20}, {0x3B, 0x82}, {0x3D, 0x02},
};

// The register map as the datasheet documents it. Addresses the datasheet
// lists as reserved, or does not list, are refused (a write is lost, a read
// gives 0x00) and reported: a driver that reaches one has a wrong address.
// Shared: 0x00-0x0C (FIFO, mode, FSK bit rate and deviation, frequency,
// PA, OCP, LNA), 0x40-0x42 (DIO mapping, version), 0x44 RegPllHop, 0x4B
// RegTcxo, 0x4D RegPaDac, 0x5B RegFormerTemp, 0x5D RegBitRateFrac,
// 0x61-0x64 (AGC), 0x70 RegPll. FSK page: 0x0D-0x16 and 0x1A-0x3F (0x17-0x19
// are reserved). LoRa page: 0x0D-0x2A, 0x2C, 0x31, 0x33, 0x37, 0x39, and the
// ones the chip's errata note documents for its workarounds (0x2F, 0x30
// RegIfFreq2/1, 0x36, 0x3A RegHighBwOptimize1/2, 0x3B RegInvertIQ2).
inline constexpr bool shared_defined(uint8_t addr)
{
    return addr <= 0x0C || (addr >= 0x40 && addr <= 0x42) || addr == 0x44 || addr == 0x4B || addr == REG_PA_DAC ||
           addr == 0x5B || addr == 0x5D || (addr >= 0x61 && addr <= 0x64) || addr == 0x70;
}

inline constexpr bool fsk_page_defined(uint8_t addr)
{
    return (addr >= 0x0D && addr <= 0x16) || (addr >= 0x1A && addr <= 0x3F);
}

inline constexpr bool lora_page_defined(uint8_t addr)
{
    return (addr >= 0x0D && addr <= 0x2A) || addr == 0x2C || addr == 0x2F || addr == 0x30 || addr == 0x31 ||
           addr == LORA_INVERT_IQ || addr == 0x36 || addr == 0x37 || addr == LORA_SYNC_WORD || addr == 0x3A ||
           addr == 0x3B;
}

// Reserved and unused bits: whatever is written, they keep the value the
// datasheet gives them. RegOpMode's depend on the modem and are kept apart
// (OPMODE_RESERVED_*).
struct ReservedBits {
    uint8_t addr;
    uint8_t mask;   // the reserved bits
    uint8_t value;  // what they read
};

inline constexpr ReservedBits SHARED_RESERVED[] = {
    {0x0A, 0x90, 0x00},        // RegPaRamp: bit 7 unused, bit 4 reserved
    {0x0B, 0xC0, 0x00},        // RegOcp: bits 7-6 unused
    {0x0C, 0x04, 0x00},        // RegLna: bit 2 reserved
    {0x41, 0x0E, 0x00},        // RegDioMapping2: bits 3-1 reserved
    {REG_PA_DAC, 0xF8, 0x80},  // RegPaDac: bits 7-3 reserved, 0x10
};

inline constexpr ReservedBits LORA_RESERVED[] = {
    {LORA_MODEM_CONFIG3, 0xF3, 0x00},  // bits 7-4 unused, bits 1-0 reserved
    {LORA_INVERT_IQ, 0xBE, 0x26},      // all but InvertIQ RX (bit 6) and TX (bit 0)
};

// RegOpMode: LoRa bits 5-4 and FSK bit 4 are reserved and read 0 (the FSK
// modulation shaping of older chips lives in RegPaRamp here).
inline constexpr uint8_t OPMODE_RESERVED_LORA = 0x30;
inline constexpr uint8_t OPMODE_RESERVED_FSK = 0x10;


} // namespace sim::sx1276
