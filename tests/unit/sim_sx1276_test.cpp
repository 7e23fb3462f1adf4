// The SX1276 model driven as the firmware drives it: SPI1 frames with chip
// select on PA4, the reset line on PA2, and the DIO lines read back on PA3,
// PB10 and PB11. Frames from other nodes come through the air.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "air.h"
#include "gateway.h"
#include "lora_timing.h"
#include "mcu.h"
#include "stm32f303xc.h"
#include "sx1276.h"
#include "support/bus_pins.h"

namespace {

using sim::cycles_t;
namespace r = sim::sx1276;

// Bit 7 selects the LoRa modem and bits 2:0 the mode, so 0x81 is LoRa standby and 0x86 is LoRa
// single reception.
constexpr uint8_t LORA_SLEEP = 0x80;
constexpr uint8_t LORA_STANDBY = 0x81;
constexpr uint8_t LORA_TX = 0x83;
constexpr uint8_t LORA_RX_CONTINUOUS = 0x85;
constexpr uint8_t LORA_RX_SINGLE = 0x86;
// The downlinks are sent on this frequency. FRF below is the register form of the same channel.
constexpr uint32_t FREQ = 868'100'000;
// Frf of 868.1 MHz.
constexpr uint8_t FRF[] = {0xD9, 0x06, 0x66};
// One SF7 symbol at 125 kHz is 2^7 / 125000 s = 1.024 ms, and 1.024 ms * 72 MHz = 73,728 cycles.
constexpr cycles_t SF7_SYMBOL = 73'728;  // 1.024 ms at 72 MHz

// The board with the radio on SPI1, the way the firmware wires it.
class Radio : public ::testing::Test {
protected:
    Radio()
    {
        // Caps the simulated time at 1000 s.
        mcu.clock.stop_at(sim::sec_to_cycles(1000));
        // The GPIO and SPI1 clocks are turned on before their registers are written.
        RCC->AHBENR |= RCC_AHBENR_IOPAEN | RCC_AHBENR_IOPBEN;
        RCC->APB2ENR |= RCC_APB2ENR_SPI1EN;
        // PA4 (NSS) is set high in the output data register before it becomes an output, so the
        // radio never sees a select glitch.
        GPIOA->BSRR = 1u << 4;
        GPIOA->MODER = (GPIOA->MODER & ~(3u << 8)) | (1u << 8);  // PA4 output, high
        test::route_bus_pins();
        // DS = 7 gives 8-bit frames. FRXTH raises RXNE after one byte instead of two.
        SPI1->CR2 = (7u << SPI_CR2_DS_Pos) | SPI_CR2_FRXTH;
        // Software NSS with SSI high keeps the master from a mode fault. BR = 2 divides the bus
        // clock by 8. SPE is set only after the rest of CR1 is in place.
        SPI1->CR1 = SPI_CR1_MSTR | SPI_CR1_SSM | SPI_CR1_SSI | (2u << SPI_CR1_BR_Pos);
        SPI1->CR1 |= SPI_CR1_SPE;
        // A node with no radio attached to the air; its id marks frames as coming from the
        // gateway.
        gateway = air.attach(nullptr);
    }

    // BSRR bit n sets pin n and bit n + 16 resets it, so 1 << 20 drives PA4 low.
    static void nss(bool high) { GPIOA->BSRR = high ? (1u << 4) : (1u << 20); }

    // Byte-wide DR accesses send and receive exactly one 8-bit frame. The busy wait ends when the
    // byte clocked back in has arrived.
    static uint8_t transfer(uint8_t out)
    {
        reg_write8(SPI1->DR, out);
        while ((SPI1->SR & SPI_SR_RXNE) == 0) {
        }
        return reg_read8(SPI1->DR);
    }

    // Bit 7 of the address byte marks a write. The bytes that follow go to consecutive addresses,
    // except on the FIFO.
    static void write(uint8_t addr, std::initializer_list<uint8_t> data)
    {
        nss(false);
        transfer(addr | 0x80);
        for (uint8_t byte : data) {
            transfer(byte);
        }
        nss(true);
    }

    // Bit 7 clear marks a read. A dummy 0x00 is clocked out for every byte read back.
    static std::vector<uint8_t> read(uint8_t addr, std::size_t count)
    {
        std::vector<uint8_t> data;
        nss(false);
        transfer(addr & 0x7F);
        for (std::size_t i = 0; i < count; ++i) {
            data.push_back(transfer(0x00));
        }
        nss(true);
        return data;
    }

    static uint8_t read(uint8_t addr) { return read(addr, 1).front(); }

    // DIO0 is read on PA3 and DIO1 on PB10; DIO2, on PB11, is read directly in the FSK tests.
    bool dio0() { return mcu.gpioa.level(3); }
    bool dio1() { return mcu.gpiob.level(10); }

    // The LoRa modem in standby on 868.1 MHz at SF7/125 kHz, CR 4/5, CRC.
    void lora_standby()
    {
        // The modem bit only changes in sleep. The chip therefore goes to FSK sleep first, then
        // LoRa sleep, then LoRa standby, whatever state it was in.
        write(r::REG_OP_MODE, {0x00});
        write(r::REG_OP_MODE, {LORA_SLEEP});
        write(r::REG_OP_MODE, {LORA_STANDBY});
        // One burst fills the three Frf registers by auto-increment.
        write(r::REG_FRF_MSB, {FRF[0], FRF[1], FRF[2]});
        // The burst fills ModemConfig1 and then ModemConfig2. The spreading factor is
        // ModemConfig2's high nibble, 7, as the TX test's sent.sf check relies on.
        write(r::LORA_MODEM_CONFIG1, {0x72, 0x74});
        // Received frames must carry this sync word; the 0x12 case is refused.
        write(r::LORA_SYNC_WORD, {0x34});
    }

    // Receiver set up for a single window of `symbols`, all its interrupts on.
    void arm_rx(uint8_t symbols, bool inverted_iq)
    {
        lora_standby();
        write(r::LORA_SYMB_TIMEOUT_LSB, {symbols});
        // Downlinks use inverted IQ, so 0x67 is needed to hear them; 0x27 is the normal setting.
        write(r::LORA_INVERT_IQ, {static_cast<uint8_t>(inverted_iq ? 0x67 : 0x27)});
        write(r::LORA_PAYLOAD_MAX_LENGTH, {0x40});
        // With mapping 0, DIO0 shows RxDone and DIO1 shows RxTimeout, as the reception tests read
        // them.
        write(r::REG_DIO_MAPPING1, {0x00});
        // Writing ones clears the flags, so a window starts with none pending.
        write(r::LORA_IRQ_FLAGS, {0xFF});
        // A set mask bit disables its interrupt, so 0x3F leaves only bits 7 and 6 (RxTimeout and
        // RxDone) enabled.
        write(r::LORA_IRQ_FLAGS_MASK, {0x3F});
    }

    // A downlink from the gateway as the network sends it.
    sim::Transmission downlink(cycles_t start, std::vector<uint8_t> payload) const
    {
        sim::Transmission f = sim::downlink_frame(FREQ, 7, start, 14, payload);
        // Marks the gateway as sender, so the path loss set between it and this radio applies.
        f.source = gateway;
        return f;
    }

    // Advancing the clock runs every model up to t, the radio's timers included.
    void run_until(cycles_t t) { mcu.clock.advance_to(t); }

    // Declaration order matters: air needs mcu's clock, and radio needs both. The seed 42 is what
    // the wideband test's twin copies.
    sim::Mcu mcu;
    sim::Air air{mcu.clock};
    sim::Sx1276 radio{mcu, air, 42};
    int gateway = -1;
};

// The chip comes up in FSK standby (0x09). REG_VERSION and 0x06 are checked on both pages because
// they read the same value there.
TEST_F(Radio, RegistersComeOutOfResetWithTheChipsValuesOnBothPages)
{
    struct Case {
        uint8_t addr;
        uint8_t value;
    };
    const Case fsk[] = {{r::REG_VERSION, 0x12}, {r::REG_OP_MODE, 0x09}, {0x06, 0x6C}, {0x07, 0x80},
                        {0x08, 0x00}, {r::REG_PA_CONFIG, 0x4F}, {r::REG_BITRATE_MSB, 0x1A},
                        {r::FSK_PREAMBLE_LSB, 0x03}, {r::FSK_SYNC_CONFIG, 0x93}, {r::FSK_PAYLOAD_LENGTH, 0x40},
                        {r::REG_PA_DAC, 0x84}};
    for (const Case& c : fsk) {
        EXPECT_EQ(read(c.addr), c.value) << "FSK page, register 0x" << std::hex << int(c.addr);
    }
    // Going from FSK standby to LoRa needs FSK sleep (0x08) first, then LoRa sleep (0x88).
    write(r::REG_OP_MODE, {0x08});
    write(r::REG_OP_MODE, {0x88});
    const Case lora[] = {{r::LORA_FIFO_TX_BASE_ADDR, 0x80}, {r::LORA_FIFO_RX_BASE_ADDR, 0x00},
                         {r::LORA_MODEM_CONFIG1, 0x72}, {r::LORA_MODEM_CONFIG2, 0x70},
                         {r::LORA_SYMB_TIMEOUT_LSB, 0x64}, {r::LORA_PREAMBLE_MSB, 0x00},
                         {r::LORA_PREAMBLE_LSB, 0x08}, {r::LORA_PAYLOAD_LENGTH, 0x01},
                         {r::LORA_PAYLOAD_MAX_LENGTH, 0xFF}, {r::LORA_MODEM_CONFIG3, 0x04},
                         {r::LORA_INVERT_IQ, 0x27}, {r::LORA_SYNC_WORD, 0x12}, {r::LORA_IRQ_FLAGS, 0x00},
                         {r::REG_VERSION, 0x12}, {0x06, 0x6C}};
    for (const Case& c : lora) {
        EXPECT_EQ(read(c.addr), c.value) << "LoRa page, register 0x" << std::hex << int(c.addr);
    }
}

TEST_F(Radio, BurstsAutoIncrementExceptOnTheFifo)
{
    lora_standby();
    // The burst auto-increments, so the read-back of REG_FRF_LSB alone confirms the third byte
    // landed there.
    write(r::REG_FRF_MSB, {0xD9, 0x61, 0x99});
    EXPECT_EQ(read(r::REG_FRF_MSB, 3), (std::vector<uint8_t>{0xD9, 0x61, 0x99}));
    EXPECT_EQ(read(r::REG_FRF_LSB), 0x99);

    // FIFO bytes all go to address 0 and each advances the FIFO pointer, so four bytes take it
    // from 0x10 to 0x14. Had the burst moved on, the second byte would have hit REG_OP_MODE and
    // changed it.
    write(r::LORA_FIFO_ADDR_PTR, {0x10});
    write(r::REG_FIFO, {1, 2, 3, 4});
    EXPECT_EQ(read(r::LORA_FIFO_ADDR_PTR), 0x14) << "each FIFO byte moves the pointer";
    EXPECT_EQ(read(r::REG_OP_MODE), LORA_STANDBY) << "the FIFO burst stayed at address 0";
    // Starting at 0x11 the FIFO reads back the second to fourth bytes written.
    write(r::LORA_FIFO_ADDR_PTR, {0x11});
    EXPECT_EQ(read(r::REG_FIFO, 3), (std::vector<uint8_t>{2, 3, 4}));
    EXPECT_EQ(radio.lora_fifo(0x10), 1);

    // The address byte is answered with 0; bytes without chip select are ignored.
    nss(false);
    // The byte clocked in with the address is 0; the next one returns REG_VERSION.
    EXPECT_EQ(transfer(r::REG_VERSION), 0x00);
    EXPECT_EQ(transfer(0x00), 0x12);
    nss(true);
    // With NSS high the radio does not drive MISO, so 0xFF comes back, and neither byte reaches a
    // register.
    EXPECT_EQ(transfer(r::LORA_SYNC_WORD | 0x80), 0xFF);
    transfer(0x55);
    EXPECT_EQ(read(r::LORA_SYNC_WORD), 0x34);
}

TEST_F(Radio, TheModemChangesOnlyInSleep)
{
    // Outside sleep, the modem bit in 0x89 is ignored and the FSK modem stays.
    write(r::REG_OP_MODE, {0x89});
    EXPECT_EQ(read(r::REG_OP_MODE), 0x09) << "standby keeps the FSK modem";
    write(r::REG_OP_MODE, {0x08});
    write(r::REG_OP_MODE, {0x88});
    EXPECT_EQ(read(r::REG_OP_MODE), 0x88);
    // In the reverse direction, writing 0x09 from LoRa standby keeps the LoRa bit set.
    write(r::REG_OP_MODE, {0x89});
    write(r::REG_OP_MODE, {0x09});
    EXPECT_EQ(read(r::REG_OP_MODE), 0x89) << "standby keeps the LoRa modem";
    EXPECT_EQ(read(r::LORA_MODEM_CONFIG1), 0x72) << "the LoRa page is shown";
}

TEST_F(Radio, AResetPulseOfAtLeast100UsRestoresTheRegistersAndTheChipWaits5Ms)
{
    lora_standby();
    // BSRR bit 2 + 16 clears PA2's output data before the pin becomes an output, so it goes
    // straight low. Setting MODER back to input releases it to the chip's pull-up.
    const auto pulse = [&](cycles_t length) {
        GPIOA->BSRR = 1u << (2 + 16);
        GPIOA->MODER = (GPIOA->MODER & ~(3u << 4)) | (1u << 4);  // PA2 output low
        run_until(mcu.clock.now() + length);
        GPIOA->MODER = GPIOA->MODER & ~(3u << 4);  // released: the chip pulls it up
    };
    // 50 us is under the 100 us minimum, so the registers keep their values.
    pulse(sim::us_to_cycles(50));
    EXPECT_TRUE(mcu.gpioa.level(2));
    EXPECT_EQ(read(r::LORA_SYNC_WORD), 0x34) << "a short pulse does not reset";

    // After a 100 us pulse the chip resets and answers nothing for 5 ms from release. An access in
    // that time reads 0 and is reported once per frame as "not-ready", with the address it read
    // (0x42) in the detail.
    pulse(sim::us_to_cycles(100));
    const cycles_t released = mcu.clock.now();
    EXPECT_TRUE(mcu.violations.empty()) << "a reset pulse is no fault";
    EXPECT_EQ(read(r::REG_VERSION), 0x00) << "not answering yet";
    ASSERT_EQ(mcu.violations.count(), 1u) << "one report for the frame";
    const sim::Violation& early = mcu.violations.kept().front();
    EXPECT_EQ(early.model, "SX1276");
    EXPECT_EQ(early.rule, "not-ready");
    EXPECT_NE(early.detail.find("0x42"), std::string::npos) << early.detail;
    // From 5 ms after release the chip answers again, with its reset values: the FSK standby of
    // power-on, not the LoRa standby set before.
    run_until(released + sim::ms_to_cycles(5));
    EXPECT_EQ(read(r::REG_VERSION), 0x12);
    EXPECT_EQ(read(r::REG_OP_MODE), 0x09);
    // Bytes clocked in during the not-ready time are counted as ignored.
    EXPECT_GT(radio.ignored_bytes(), 0u);
    EXPECT_EQ(mcu.violations.count(), 1u) << "ready at 5 ms";
}

// The register map as the datasheet has it: an address it does not define
// (reserved, or not listed) loses what is written, reads 0 and is reported
// with its address; its documented neighbours work as before.
TEST_F(Radio, AnUndefinedAddressIsRefusedAndReported)
{
    // For each case the modem is chosen through sleep, since it only changes there. peek reads the
    // model's storage without SPI, so it adds no report. A write followed by a read produces two
    // reports, the write's first. Its detail text is matched exactly.
    struct Case {
        const char* what;
        bool lora;
        uint8_t addr;
        const char* detail;
    };
    const Case cases[] = {
        {"between RegPaDac and RegFormerTemp", true, 0x5A, "write of 0xA5 to 0x5A"},
        {"after RegVersion", false, 0x43, "write of 0xA5 to 0x43"},
        {"the test range", true, 0x7F, "write of 0xA5 to 0x7F"},
        {"FSK page, reserved", false, 0x18, "write of 0xA5 to 0x18 (FSK page)"},
        {"LoRa page, FSK IRQ flags' address", true, 0x3E, "write of 0xA5 to 0x3E (LoRa page)"},
        {"LoRa page, reserved", true, 0x2B, "write of 0xA5 to 0x2B (LoRa page)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(r::REG_OP_MODE, {0x08});
        write(r::REG_OP_MODE, {static_cast<uint8_t>(c.lora ? 0x88 : 0x08)});
        const uint64_t before = mcu.violations.count();
        const uint8_t held = radio.peek(c.addr);
        write(c.addr, {0xA5});
        EXPECT_EQ(radio.peek(c.addr), held) << "the write is lost";
        EXPECT_EQ(read(c.addr), 0x00);
        ASSERT_EQ(mcu.violations.count(), before + 2);
        const sim::Violation& w = mcu.violations.kept()[before];
        EXPECT_EQ(w.model, "SX1276");
        EXPECT_EQ(w.rule, "undefined-address");
        EXPECT_EQ(w.detail, c.detail);
        EXPECT_EQ(mcu.violations.kept()[before + 1].detail.rfind("read of ", 0), 0u);
    }
    // A defined neighbour still works. On the FSK page, 0x3E holds IRQ flags 1, with ModeReady set
    // in sleep. Neither access adds a report.
    const uint64_t before = mcu.violations.count();
    write(r::REG_PA_DAC, {0x87});
    EXPECT_EQ(read(r::REG_PA_DAC), 0x87);
    write(r::REG_OP_MODE, {0x08});
    EXPECT_EQ(read(r::FSK_IRQ_FLAGS1), r::FSK1_MODE_READY) << "the FSK page has the flags at 0x3E";
    EXPECT_EQ(mcu.violations.count(), before);
}

// Reserved and unused bits read what the datasheet gives them whatever is
// written; the others keep the value written. Expected values worked out
// from the datasheet's bit tables.
TEST_F(Radio, ReservedBitsReadTheirDatasheetValues)
{
    struct Case {
        const char* what;
        bool lora;
        uint8_t addr;
        uint8_t written;
        uint8_t reads;
    };
    // Worked values: RegPaRamp 0xFF & ~0x90 = 0x6F; RegOcp 0xFF & 0x3F = 0x3F; RegLna 0xFF & ~0x04
    // = 0xFB. For RegPaDac, bits 7-3 always read 0x10, that is 0x80, with bits 2-0 kept, so 0x07
    // and 0xFF both read 0x87. RegOpMode FSK 0x38 drops bit 4 and keeps bits 5 and 3, giving 0x28.
    const Case cases[] = {
        {"RegOpMode FSK: bit 4", false, r::REG_OP_MODE, 0x10, 0x00},
        {"RegOpMode FSK: OOK and low frequency kept", false, r::REG_OP_MODE, 0x38, 0x28},
        {"RegOpMode LoRa: bits 5-4", true, r::REG_OP_MODE, 0xB8, 0x88},
        {"RegPaRamp: bits 7 and 4", false, 0x0A, 0xFF, 0x6F},
        {"RegOcp: bits 7-6", false, 0x0B, 0xFF, 0x3F},
        {"RegLna: bit 2", false, 0x0C, 0xFF, 0xFB},
        {"RegDioMapping2: bits 3-1", false, 0x41, 0xFF, 0xF1},
        {"RegPaDac: bits 7-3 are 0x10", false, r::REG_PA_DAC, 0x07, 0x87},
        {"RegPaDac: set to all ones", false, r::REG_PA_DAC, 0xFF, 0x87},
        {"LoRa RegModemConfig3: 7-4 and 1-0", true, r::LORA_MODEM_CONFIG3, 0xFF, 0x0C},
        {"LoRa RegInvertIQ: all ones", true, r::LORA_INVERT_IQ, 0xFF, 0x67},
        {"LoRa RegInvertIQ: all zeros", true, r::LORA_INVERT_IQ, 0x00, 0x26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes from sleep with the modem chosen there; the op mode values written keep
        // mode bits 000, so the chip stays asleep.
        write(r::REG_OP_MODE, {0x08});
        write(r::REG_OP_MODE, {static_cast<uint8_t>(c.lora ? 0x88 : 0x08)});
        write(c.addr, {c.written});
        EXPECT_EQ(read(c.addr), c.reads);
    }
    // Reserved bits are not undefined addresses, so none of these writes is reported.
    EXPECT_TRUE(mcu.violations.empty());
}

TEST_F(Radio, TransmissionTakesTheDatasheetAirTimeThenRaisesTxDoneOnDio0)
{
    struct Case {
        uint8_t config2;
        uint8_t config3;
        cycles_t air;  // 23 bytes, CR 4/5, CRC, explicit header, 8-symbol preamble
    };
    // 60.25 symbols of 1.024 ms = 1974.3 ticks of 31.25 us; 45.25 symbols of
    // 32.768 ms = 47448.1 ticks.
    const Case cases[] = {{0x74, 0x04, 4'442'112}, {0xC4, 0x0C, 106'758'144}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "config2 0x" << std::hex << int(c.config2));
        lora_standby();
        write(r::LORA_MODEM_CONFIG2, {c.config2});
        write(r::LORA_MODEM_CONFIG3, {c.config3});
        // 0x8E selects PA_BOOST with output power 14, which gives 17 - (15 - 14) = 16 dBm.
        write(r::REG_PA_CONFIG, {0x8E});
        // 0x40 maps TxDone to DIO0, and mask 0xF7 enables only that flag (bit 3).
        write(r::REG_DIO_MAPPING1, {0x40});
        write(r::LORA_IRQ_FLAGS, {0xFF});
        write(r::LORA_IRQ_FLAGS_MASK, {0xF7});
        write(r::LORA_FIFO_TX_BASE_ADDR, {0x00});
        write(r::LORA_FIFO_ADDR_PTR, {0x00});
        write(r::LORA_PAYLOAD_LENGTH, {23});
        std::vector<uint8_t> payload(23);
        for (uint8_t i = 0; i < 23; ++i) {
            payload[i] = static_cast<uint8_t>(0xA0 + i);
        }
        // 0x80 is a write to the FIFO, address 0, so the 23 payload bytes fill it from the TX base
        // address 0.
        nss(false);
        transfer(0x80);
        for (uint8_t b : payload) {
            transfer(b);
        }
        nss(true);
        // TX starts at once from standby, so the frame is already in the air log when the write
        // returns.
        write(r::REG_OP_MODE, {LORA_TX});
        const cycles_t start = radio.mode_entered();

        const sim::Transmission& sent = air.log().back();
        EXPECT_EQ(sent.payload, payload);
        // The frequency is quantised to the synthesizer's step, so it is 24 Hz under FREQ.
        EXPECT_EQ(sent.freq_hz, 868'099'976u);
        EXPECT_EQ(sent.sf, c.config2 >> 4);
        EXPECT_DOUBLE_EQ(sent.power_dbm, 16.0) << "PA_BOOST, output power 14";
        EXPECT_FALSE(sent.iq_inverted);
        EXPECT_EQ(sent.end - sent.start, c.air);

        // No ramp-up is modelled: the frame starts the cycle the mode is entered.
        EXPECT_EQ(sent.start, start);
        // One cycle before the air time ends the chip is still in TX. At the exact end it raises
        // TxDone and falls back to standby.
        run_until(start + c.air - 1);
        EXPECT_FALSE(dio0());
        EXPECT_EQ(radio.mode(), r::MODE_TX);
        run_until(start + c.air);
        EXPECT_TRUE(dio0());
        EXPECT_EQ(read(r::LORA_IRQ_FLAGS), r::IRQ_TX_DONE);
        EXPECT_EQ(read(r::REG_OP_MODE), LORA_STANDBY);
        // Writing a one to the flag clears it, and DIO0 follows the flag.
        write(r::LORA_IRQ_FLAGS, {r::IRQ_TX_DONE});
        EXPECT_FALSE(dio0()) << "clearing the flag drops the line";
        EXPECT_EQ(radio.transmissions().back().end - radio.transmissions().back().start, c.air);
    }
    // time_in adds up the TX time of both cases.
    EXPECT_EQ(radio.time_in(sim::Sx1276::State::Tx), 4'442'112u + 106'758'144u);
}

TEST_F(Radio, AMaskedInterruptNeitherFlagsNorRaisesItsLine)
{
    lora_standby();
    write(r::REG_DIO_MAPPING1, {0x40});
    write(r::LORA_IRQ_FLAGS_MASK, {0xFF});
    write(r::REG_OP_MODE, {LORA_TX});
    // 100 ms is well past the frame's SF7 air time, so TX has finished without setting a flag or
    // raising DIO0.
    run_until(mcu.clock.now() + sim::ms_to_cycles(100));
    EXPECT_EQ(read(r::REG_OP_MODE), LORA_STANDBY);
    EXPECT_EQ(read(r::LORA_IRQ_FLAGS), 0x00);
    EXPECT_FALSE(dio0());
}

TEST_F(Radio, SingleReceptionTimesOutAfterTheProgrammedSymbols)
{
    arm_rx(8, true);
    write(r::REG_OP_MODE, {LORA_RX_SINGLE});
    const cycles_t open = radio.mode_entered();
    // 8 symbols = 8 * 73,728 = 589,824 cycles after the window opened, and not one cycle before.
    run_until(open + 8 * SF7_SYMBOL - 1);
    EXPECT_FALSE(dio1());
    EXPECT_EQ(radio.mode(), r::MODE_RX_SINGLE);
    run_until(open + 8 * SF7_SYMBOL);
    EXPECT_TRUE(dio1());
    // A timeout is not RxDone, so DIO0 stays low and the chip falls back to standby.
    EXPECT_FALSE(dio0());
    EXPECT_EQ(read(r::LORA_IRQ_FLAGS), r::IRQ_RX_TIMEOUT);
    EXPECT_EQ(read(r::REG_OP_MODE), LORA_STANDBY);
    // Clearing the flags drops DIO1.
    write(r::LORA_IRQ_FLAGS, {0xFF});
    EXPECT_FALSE(dio1());
}

// The chip's log of a reception: the settings the registers held when it
// opened, and when and how it ended.
TEST_F(Radio, EachReceptionIsLoggedWithItsSettingsAndOutcome)
{
    struct Case {
        const char* what;
        bool frame;
        bool inverted_iq;
        uint8_t symbols;
    };
    const Case cases[] = {{"timed out", false, false, 5}, {"frame received", true, true, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        arm_rx(c.symbols, c.inverted_iq);
        write(r::REG_OP_MODE, {LORA_RX_SINGLE});
        const cycles_t open = radio.mode_entered();
        // A window ends either at its symbol timeout or, when a frame arrives, at the frame's end.
        cycles_t end = open + c.symbols * SF7_SYMBOL;
        if (c.frame) {
            // Starting 10 cycles after the window opens, the frame is locked on well before the
            // timeout.
            air.inject(downlink(open + 10, {1, 2, 3}));
            end = air.log().back().end;
        }
        // The record is made when the window opens and has no end until it closes.
        EXPECT_EQ(radio.receptions().back().end, sim::NEVER) << "still listening";
        run_until(end + SF7_SYMBOL);
        const sim::Sx1276::RxRecord& rec = radio.receptions().back();
        EXPECT_EQ(rec.start, open);
        EXPECT_EQ(rec.end, end);
        EXPECT_EQ(rec.freq_hz, 868'099'976u);
        EXPECT_TRUE(rec.lora);
        EXPECT_EQ(rec.sf, 7);
        EXPECT_EQ(rec.bw_hz, 125000);
        EXPECT_EQ(rec.iq_inverted, c.inverted_iq);
        EXPECT_TRUE(rec.single);
        EXPECT_EQ(rec.timeout_symbols, c.symbols);
        EXPECT_EQ(rec.received, c.frame);
        // Clears the flags so the next case starts with none pending.
        write(r::LORA_IRQ_FLAGS, {0xFF});
    }
    EXPECT_EQ(radio.receptions().size(), 2u);
}

// The receiver must hear the last LORA_LOCK_SYMBOLS symbols of the preamble
// (the exact edge, to the cycle, is checked on the air's rule itself).
TEST_F(Radio, AFrameIsReceivedOnlyIfTheWindowOpensEarlyEnoughInItsPreamble)
{
    // The preamble is 8 symbols long. A window opening after (8 - LORA_LOCK_SYMBOLS) symbols
    // misses part of the tail it must hear. The margin is SF7_SYMBOL / 8 = 9,216 cycles.
    const cycles_t last_chance = (8 - sim::LORA_LOCK_SYMBOLS) * SF7_SYMBOL;
    const cycles_t margin = SF7_SYMBOL / 8;
    for (const bool early : {true, false}) {
        SCOPED_TRACE(early ? "opening just before the last chance" : "opening just after it");
        arm_rx(100, true);
        const cycles_t t0 = mcu.clock.now() + 1000;
        const std::vector<uint8_t> payload = {0x60, 1, 2, 3, 4, 5};
        air.inject(downlink(t0, payload));
        // The frame is already in the air when the window opens, partway through its preamble.
        run_until(early ? t0 + last_chance - margin : t0 + last_chance + 1);
        write(r::REG_OP_MODE, {LORA_RX_SINGLE});
        const cycles_t opened = radio.mode_entered();
        // Guards the case's premise: the window opens at the time the clock was run to.
        ASSERT_EQ(opened <= t0 + last_chance, early);
        run_until(air.log().back().end);
        if (early) {
            EXPECT_TRUE(dio0());
            EXPECT_EQ(read(r::LORA_IRQ_FLAGS), r::IRQ_RX_DONE);
            EXPECT_EQ(read(r::REG_OP_MODE), LORA_STANDBY);
            EXPECT_EQ(read(r::LORA_RX_NB_BYTES), payload.size());
            // RX current addr points at the first byte of the received frame.
            write(r::LORA_FIFO_ADDR_PTR, {read(r::LORA_FIFO_RX_CURRENT_ADDR)});
            EXPECT_EQ(read(r::REG_FIFO, payload.size()), payload);
        } else {
            EXPECT_FALSE(dio0());
            // Without a lock, the 100-symbol timeout, counted from the opening, ends the window.
            run_until(opened + 100 * SF7_SYMBOL);
            EXPECT_TRUE(dio1()) << "no lock: the window times out";
        }
        write(r::LORA_IRQ_FLAGS, {0xFF});
        // Sleep ends any open window, so the next case starts from a clean state.
        write(r::REG_OP_MODE, {LORA_SLEEP});
    }
}

TEST_F(Radio, AFrameStartingInTheWindowIsReceivedPastItsEnd)
{
    arm_rx(5, true);
    write(r::REG_OP_MODE, {LORA_RX_SINGLE});
    const cycles_t open = radio.mode_entered();
    // The frame starts one cycle before the 5-symbol timeout would fire. Once locked, the chip
    // stays in RX past that time until the frame ends.
    air.inject(downlink(open + 5 * SF7_SYMBOL - 1, {1, 2, 3}));
    run_until(open + 5 * SF7_SYMBOL + 1);
    EXPECT_FALSE(dio1()) << "locked: no timeout";
    EXPECT_EQ(radio.mode(), r::MODE_RX_SINGLE);
    run_until(air.log().back().end);
    EXPECT_TRUE(dio0());
    EXPECT_FALSE(dio1());
}

TEST_F(Radio, OnlyFramesOfTheConfiguredChannelAndModulationAreReceived)
{
    struct Case {
        const char* what;
        uint32_t freq;
        int sf;
        bool inverted;
        uint8_t sync;
    };
    // Each case changes one property from what arm_rx set (frequency, SF 7, inverted IQ, sync word
    // 0x34), and none of them gives RxDone.
    const Case cases[] = {
        {"other channel", 868'300'000, 7, true, 0x34},
        {"other spreading factor", FREQ, 8, true, 0x34},
        {"normal IQ", FREQ, 7, false, 0x34},
        {"private sync word", FREQ, 7, true, 0x12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        arm_rx(100, true);
        write(r::REG_OP_MODE, {LORA_RX_SINGLE});
        sim::Transmission f = downlink(mcu.clock.now() + 10, {1, 2, 3});
        f.freq_hz = c.freq;
        f.sf = c.sf;
        f.iq_inverted = c.inverted;
        f.sync_word = c.sync;
        air.inject(f);
        run_until(air.log().back().end + 1);
        EXPECT_FALSE(dio0());
        // Sleep ends the window, which a refused frame left open.
        write(r::REG_OP_MODE, {LORA_SLEEP});
    }
}

TEST_F(Radio, PacketSnrAndRssiFollowTheLink)
{
    const double noise = air.noise_floor_dbm(125000);
    struct Case {
        double rx_dbm;
        int8_t snr_reg;
        uint8_t rssi_reg;
    };
    // -80 dBm: SNR over the register's range. 5 dB under the noise: the
    // RSSI register holds the noise level.
    const Case cases[] = {{-80.0, 127, 77}, {noise - 5.0, -20, static_cast<uint8_t>(std::lround(noise + 157))}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rx_dbm);
        // The downlink is sent at 14 dBm, so a path loss of 14 - rx_dbm makes it arrive at rx_dbm.
        air.set_path_loss(gateway, radio.node(), 14.0 - c.rx_dbm);
        arm_rx(100, true);
        write(r::REG_OP_MODE, {LORA_RX_SINGLE});
        air.inject(downlink(mcu.clock.now() + 10, {9, 9}));
        run_until(air.log().back().end);
        ASSERT_TRUE(dio0());
        // The SNR register is signed and holds SNR * 4. 5 dB under the noise gives -20, and the
        // SNR at -80 dBm is clamped at 127.
        EXPECT_EQ(static_cast<int8_t>(read(r::LORA_PKT_SNR_VALUE)), c.snr_reg);
        // The RSSI register holds dBm + 157: -80 + 157 = 77.
        EXPECT_EQ(read(r::LORA_PKT_RSSI_VALUE), c.rssi_reg);
        write(r::LORA_IRQ_FLAGS, {0xFF});
    }
}

TEST_F(Radio, ContinuousReceptionDeliversEveryFrameAndTheChannelRssiShowsThem)
{
    arm_rx(100, true);
    write(r::REG_OP_MODE, {LORA_RX_CONTINUOUS});
    // With no frame on the channel, the channel RSSI reads the noise floor + 157.
    EXPECT_EQ(read(r::LORA_RSSI_VALUE), std::lround(air.noise_floor_dbm(125000) + 157));
    const cycles_t t0 = mcu.clock.now() + 10;
    air.inject(downlink(t0, {1, 2, 3}));
    run_until(t0 + SF7_SYMBOL);
    // With the untouched path loss the frame arrives at -80 dBm: -80 + 157 = 77.
    EXPECT_EQ(read(r::LORA_RSSI_VALUE), 77) << "-80 dBm on the channel";
    run_until(air.log().back().end);
    ASSERT_TRUE(dio0());
    write(r::LORA_IRQ_FLAGS, {0xFF});
    // Continuous mode stays in RX after RxDone, so the next frame is received without re-arming.
    air.inject(downlink(mcu.clock.now() + 10, {4, 5}));
    run_until(air.log().back().end);
    EXPECT_TRUE(dio0());
    EXPECT_EQ(read(r::REG_OP_MODE), LORA_RX_CONTINUOUS);
    EXPECT_EQ(read(r::LORA_RX_NB_BYTES), 2);
    // RX current addr points at the latest frame, so the FIFO reads only its two bytes.
    write(r::LORA_FIFO_ADDR_PTR, {read(r::LORA_FIFO_RX_CURRENT_ADDR)});
    EXPECT_EQ(read(r::REG_FIFO, 2), (std::vector<uint8_t>{4, 5}));
}

TEST_F(Radio, FskTransmissionRaisesPacketSentAfterItsAirTime)
{
    // FSK sleep, then FSK standby.
    write(r::REG_OP_MODE, {0x08});
    write(r::REG_OP_MODE, {0x09});
    // 32 MHz / 0x0280 = 32,000,000 / 640 = 50 kbit/s.
    write(r::REG_BITRATE_MSB, {0x02, 0x80});
    write(r::FSK_PREAMBLE_MSB, {0x00, 0x05});
    write(r::FSK_SYNC_CONFIG, {0x12});
    // 0xD0 selects variable-length packets with CRC; the length byte goes into the FIFO ahead of
    // the payload.
    write(r::FSK_PACKET_CONFIG1, {0xD0, 0x40});
    write(r::REG_DIO_MAPPING1, {0x34});
    write(r::FSK_PAYLOAD_LENGTH, {24});
    // The length byte, 23, goes first; the following burst adds the 23 payload bytes. The air log
    // holds the payload alone.
    write(r::REG_FIFO, {23});
    nss(false);
    transfer(0x80);
    for (int i = 0; i < 23; ++i) {
        transfer(static_cast<uint8_t>(i));
    }
    nss(true);
    write(r::REG_OP_MODE, {0x0B});
    const cycles_t start = radio.mode_entered();
    // 34 bytes at 50 kbit/s: 5.44 ms, 174 ticks.
    const cycles_t air_time = sim::us_to_cycles(5440);
    EXPECT_EQ(air.log().back().payload.size(), 23u);
    run_until(start + air_time - 1);
    EXPECT_FALSE(dio0());
    run_until(start + air_time);
    EXPECT_TRUE(dio0());
    EXPECT_NE(read(r::FSK_IRQ_FLAGS2) & r::FSK2_PACKET_SENT, 0);
    // Leaving TX for sleep clears PacketSent, and DIO0 drops with it.
    write(r::REG_OP_MODE, {0x08});
    EXPECT_FALSE(dio0());
}

TEST_F(Radio, FskReceptionGivesPayloadReadyOrThePreambleTimeout)
{
    // Arms FSK continuous reception at 50 kbit/s. RX_TIMEOUT2 = 0xFF sets the preamble timeout,
    // which mapping 0x38 puts on DIO2 (PB11).
    const auto arm_fsk_rx = [&] {
        write(r::REG_OP_MODE, {0x08});
        write(r::REG_FRF_MSB, {FRF[0], FRF[1], FRF[2]});
        write(r::REG_BITRATE_MSB, {0x02, 0x80});
        write(r::FSK_PREAMBLE_DETECT, {0xAA});
        write(r::FSK_RX_TIMEOUT2, {0xFF});
        write(r::FSK_PACKET_CONFIG1, {0xD8, 0x40});
        write(r::REG_DIO_MAPPING1, {0x38});
        write(r::REG_OP_MODE, {0x0D});
    };
    // Nothing on the air: timeout after 255 x 16 bits at 50 kbit/s on DIO2.
    arm_fsk_rx();
    const cycles_t open = radio.mode_entered();
    // 255 * 16 = 4080 bits at 50 kbit/s is 81.6 ms, and the timeout fires at exactly that time.
    run_until(open + sim::us_to_cycles(81'600) - 1);
    EXPECT_FALSE(mcu.gpiob.level(11));
    run_until(open + sim::us_to_cycles(81'600));
    EXPECT_TRUE(mcu.gpiob.level(11));

    // A frame: length byte and payload in the FIFO, PayloadReady on DIO0
    // until the FIFO is read out.
    arm_fsk_rx();
    EXPECT_FALSE(mcu.gpiob.level(11)) << "a new reception clears the timeout";
    sim::Transmission f;
    f.lora = false;
    f.source = gateway;
    f.start = mcu.clock.now() + 10;
    f.freq_hz = FREQ;
    f.payload = {7, 8, 9};
    air.inject(f);
    run_until(air.log().back().end);
    EXPECT_TRUE(dio0());
    // The FIFO returns the length byte, 3, and then the payload. Emptying it drops PayloadReady on
    // DIO0.
    EXPECT_EQ(read(r::REG_FIFO, 4), (std::vector<uint8_t>{3, 7, 8, 9}));
    EXPECT_FALSE(dio0());
    run_until(radio.mode_entered() + sim::ms_to_cycles(100));
    EXPECT_FALSE(mcu.gpiob.level(11)) << "preamble found: no timeout";

    // A frame longer than the payload length allows: dropped, and the
    // receiver looks for a preamble again, so the timeout still ends the
    // window, counted from the frame's end.
    arm_fsk_rx();
    // The 8-byte payload exceeds the length limit of 4, so the frame is dropped after the preamble
    // has been found.
    write(r::FSK_PAYLOAD_LENGTH, {4});
    f.start = mcu.clock.now() + 10;
    f.payload = {1, 2, 3, 4, 5, 6, 7, 8};
    air.inject(f);
    const cycles_t end = air.log().back().end;
    run_until(end + sim::us_to_cycles(81'600) - 1);
    EXPECT_FALSE(dio0()) << "nothing delivered";
    EXPECT_FALSE(mcu.gpiob.level(11));
    run_until(end + sim::us_to_cycles(81'600) + 1);
    EXPECT_TRUE(mcu.gpiob.level(11)) << "the window ends at the timeout";
}

// A frame the receiver locks on and then drops (here: longer than it takes).
// The chip goes back to its search and its time-out ends the window; one
// whose restart setting leaves it in RX stays there for good: no time-out,
// not even the next frame.
TEST_F(Radio, AfterADroppedFrameAStuckChipNeverEndsTheWindow)
{
    struct Case {
        const char* what;
        bool lora;
        sim::Sx1276::AfterDrop after;
        bool ends;
    };
    const Case cases[] = {
        {"LoRa, searching again", true, sim::Sx1276::AfterDrop::Search, true},
        {"LoRa, stuck", true, sim::Sx1276::AfterDrop::Stuck, false},
        {"FSK, searching again", false, sim::Sx1276::AfterDrop::Search, true},
        {"FSK, stuck", false, sim::Sx1276::AfterDrop::Stuck, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // set_after_drop chooses whether the chip searches again after dropping a frame or stays
        // stuck in RX.
        radio.set_after_drop(c.after);
        sim::Transmission f;
        if (c.lora) {
            arm_rx(5, true);
            // In both modems the limit is 4 bytes, so the 8-byte payloads below are dropped.
            write(r::LORA_PAYLOAD_MAX_LENGTH, {4});
            write(r::REG_OP_MODE, {LORA_RX_SINGLE});
            f = downlink(mcu.clock.now() + 10, {1, 2, 3, 4, 5, 6, 7, 8});
        } else {
            write(r::REG_OP_MODE, {0x08});
            write(r::REG_FRF_MSB, {FRF[0], FRF[1], FRF[2]});
            write(r::REG_BITRATE_MSB, {0x02, 0x80});
            write(r::FSK_PREAMBLE_DETECT, {0xAA});
            write(r::FSK_RX_TIMEOUT2, {0xFF});
            write(r::FSK_PACKET_CONFIG1, {0xD8, 0x40, 4});
            write(r::REG_DIO_MAPPING1, {0x38});
            write(r::REG_OP_MODE, {0x0D});
            f.lora = false;
            f.source = gateway;
            f.start = mcu.clock.now() + 10;
            f.freq_hz = FREQ;
            f.payload = {1, 2, 3, 4, 5, 6, 7, 8};
        }
        air.inject(f);
        const cycles_t end = air.log().back().end;
        // A valid 2-byte frame follows 5 ms after the dropped one; a stuck chip must not take it
        // either.
        run_until(end + sim::ms_to_cycles(5));
        // A frame the receiver would take, after the dropped one.
        sim::Transmission next = f;
        next.start = mcu.clock.now() + 10;
        next.payload = {1, 2};
        air.inject(next);
        run_until(end + sim::ms_to_cycles(500));
        // The LoRa timeout shows on DIO1 and the FSK timeout on DIO2 (PB11). The window has ended
        // if either a timeout or DIO0 rose.
        const bool timeout = c.lora ? dio1() : mcu.gpiob.level(11);
        EXPECT_EQ(timeout || dio0(), c.ends);
        // Only a LoRa single reception closes its log record; the FSK record stays open even when
        // the window ends.
        EXPECT_EQ(radio.receptions().back().end != sim::NEVER, c.ends && c.lora) << "LoRa RX single ends";
        if (!c.ends) {
            EXPECT_EQ(radio.mode(), c.lora ? r::MODE_RX_SINGLE : r::MODE_RX_CONTINUOUS) << "still receiving";
            EXPECT_FALSE(radio.receptions().back().received);
        }
        // Back to sleep in the case's modem so the next case can pick its modem.
        write(r::REG_OP_MODE, {static_cast<uint8_t>(c.lora ? LORA_SLEEP : 0x08)});
        write(r::LORA_IRQ_FLAGS, {0xFF});
    }
}

// A spurious pulse: a rising edge on the line whatever its level, no flag
// changed, the line back where the chip drives it.
TEST_F(Radio, ASpuriousPulseIsARisingEdgeOnTheLineAlone)
{
    std::vector<bool> levels;
    // Records every level change on PB10, the DIO1 line.
    mcu.gpiob.on_change([&](int pin, bool level) {
        if (pin == 10) {
            levels.push_back(level);
        }
    });
    arm_rx(5, true);
    // With the line low, the pulse goes high and back low. After the timeout the line is high, so
    // it dips low and rises again. In both, the edge is a rise and the line ends where the chip
    // drives it.
    radio.pulse_dio(1);
    EXPECT_EQ(levels, (std::vector<bool>{true, false}));
    write(r::REG_OP_MODE, {LORA_RX_SINGLE});
    run_until(radio.mode_entered() + 5 * SF7_SYMBOL);
    ASSERT_TRUE(dio1()) << "timed out";
    levels.clear();
    radio.pulse_dio(1);
    EXPECT_EQ(levels, (std::vector<bool>{false, true}));
    // The pulse leaves the flag register as it was.
    EXPECT_EQ(read(r::LORA_IRQ_FLAGS), r::IRQ_RX_TIMEOUT);
    EXPECT_THROW(radio.pulse_dio(3), std::invalid_argument);
}

TEST_F(Radio, WidebandNoiseBitsVaryAndRepeatForASeed)
{
    // Attaching the chip to SPI1 makes it the one that answers. It goes to LoRa through sleep,
    // then into continuous RX, and bit 0 of the wideband RSSI is sampled 64 times.
    const auto sample = [&](sim::Sx1276& chip) {
        mcu.spi1.attach(&chip);
        write(r::REG_OP_MODE, {0x08});
        write(r::REG_OP_MODE, {0x88});
        write(r::REG_OP_MODE, {LORA_RX_CONTINUOUS});
        std::vector<uint8_t> bits;
        for (int i = 0; i < 64; ++i) {
            bits.push_back(read(r::LORA_RSSI_WIDEBAND) & 1);
        }
        return bits;
    };
    const std::vector<uint8_t> first = sample(radio);
    // A chip built with the same seed must give the same bits; seed 43 must give other bits. The
    // last two checks confirm the bits are not constant.
    sim::Sx1276 twin(mcu, air, 42);
    sim::Sx1276 other(mcu, air, 43);
    EXPECT_EQ(sample(twin), first);
    EXPECT_NE(sample(other), first);
    EXPECT_NE(std::count(first.begin(), first.end(), 1), 0);
    EXPECT_NE(std::count(first.begin(), first.end(), 0), 0);
}

} // namespace
