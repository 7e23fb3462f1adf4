// The simulated chips refuse what the silicon refuses. The board is brought
// up as main brings it up, with the radio on SPI1, the display on I2C1, the
// console's far end (115 200 baud 8N1) on PA9 and the radio's DIO0 on PA3;
// each case then changes one setting: a pin's mode or function, a register
// written while its peripheral locks it, or a bus format the far device
// cannot read. The firmware's own calls then talk to each device, and the
// case shows what reached it and what the models reported.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>

#include "air.h"
#include "board_bringup.h"
#include "console_receiver.h"
#include "debug.h"
#include "devices/ssd1306.h"
#include "ssd1306.h"
#include "sx1276.h"

namespace {

constexpr uint8_t REG_VERSION = 0x42;
constexpr uint8_t SX1276_VERSION = 0x12;
constexpr int DIO0_PIN = 3;  // PA3
constexpr const char* TEXT = "hello\r\n";

bool g_dio0_interrupt = false;

void dio0_handler()
{
    EXTI->PR1 = 1u << DIO0_PIN;
    g_dio0_interrupt = true;
}

// What reached each device after the case's change.
struct Outcome {
    bool radio = true;    // RegVersion read back as the chip's 0x12
    bool display = true;  // the display acknowledged the driver's probe
    // What the console's far end received; expected nullptr: anything but TEXT.
    const char* console = TEXT;
    bool framing_errors = false;
    bool dio0 = true;     // a rise of the radio's DIO0 reached EXTI3's handler
};

struct Seen {
    bool radio;
    bool display;
    std::string console;
    bool framing_errors;
    bool dio0;
};

struct RuleCase {
    const char* name;
    std::function<void()> change;
    Outcome expected;
    // Rules that must be reported; none at all may be when empty.
    std::set<std::string> rules;
    // What must hold of the registers after the change, if anything.
    std::function<bool()> held;
};

void set_field(reg32_t& reg, uint32_t mask, uint32_t value)
{
    reg = (uint32_t(reg) & ~mask) | (value & mask);
}

void pin_mode(GPIO_TypeDef* port, uint32_t pin, uint32_t mode)
{
    set_field(port->MODER, 3u << (2 * pin), mode << (2 * pin));
}

void pin_function(GPIO_TypeDef* port, uint32_t pin, uint32_t af)
{
    set_field(port->AFR[pin / 8], 0xFu << (4 * (pin % 8)), af << (4 * (pin % 8)));
}

class ChipRules : public ::testing::TestWithParam<RuleCase> {
protected:
    ChipRules()
    {
        mcu.clock.stop_at(sim::sec_to_cycles(100));
        test::bring_up_board(mcu, vectors);
        MX_USART1_UART_Init();
        MX_I2C1_Init();
        vectors[sim::EXC_IRQ0 + EXTI3_IRQn] = dio0_handler;
        g_dio0_interrupt = false;
        hal_init();
        mcu.i2c1.attach(sim::Ssd1306::ADDRESS, &oled);
    }

    ~ChipRules() override { mcu.i2c1.attach(sim::Ssd1306::ADDRESS, nullptr); }

    // The firmware talks to each device as it does at start-up.
    Seen exercise()
    {
        Seen o{};
        // The driver's reset: low 1 ms, released, 5 ms for the chip to wake.
        hal_pin_rst(0);
        HAL_Delay(1);
        hal_pin_rst(2);
        HAL_Delay(6);
        hal_pin_nss(0);
        hal_spi(REG_VERSION);
        o.radio = hal_spi(0x00) == SX1276_VERSION;
        hal_pin_nss(1);

        HAL_GPIO_WritePin(RST_OLED_GPIO_Port, RST_OLED_Pin, GPIO_PIN_RESET);
        HAL_Delay(1);
        HAL_GPIO_WritePin(RST_OLED_GPIO_Port, RST_OLED_Pin, GPIO_PIN_SET);
        o.display = ssd1306_Init() == 1;

        debug_str(TEXT);
        HAL_Delay(2);
        o.console = console.text();
        o.framing_errors = console.framing_errors() > 0;

        // The radio raises DIO0; the core takes interrupts between accesses.
        mcu.gpioa.drive(DIO0_PIN, true);
        (void)uint32_t(GPIOA->IDR);
        o.dio0 = g_dio0_interrupt;
        return o;
    }

    std::set<std::string> rules_reported() const
    {
        std::set<std::string> rules;
        for (const sim::Violation& v : mcu.violations.kept()) {
            rules.insert(v.rule);
        }
        return rules;
    }

    sim::Mcu mcu;
    test::VectorTable vectors{};
    sim::Air air{mcu.clock};
    sim::Sx1276 radio{mcu, air, 7};
    sim::Ssd1306 oled{mcu};
    sim::ConsoleReceiver console{mcu};
};

TEST_P(ChipRules, OneSettingChangedShowsAtTheFarDeviceAndIsReported)
{
    const RuleCase& c = GetParam();
    if (c.change) {
        c.change();
    }
    const Seen o = exercise();
    EXPECT_EQ(o.radio, c.expected.radio) << "radio";
    EXPECT_EQ(o.display, c.expected.display) << "display";
    if (c.expected.console != nullptr) {
        EXPECT_EQ(o.console, c.expected.console) << "console";
    } else {
        EXPECT_NE(o.console, TEXT) << "console garbled";
    }
    EXPECT_EQ(o.framing_errors, c.expected.framing_errors) << "framing errors";
    EXPECT_EQ(o.dio0, c.expected.dio0) << "DIO0";
    if (c.held) {
        EXPECT_TRUE(c.held()) << "the register kept its setting";
    }

    const std::set<std::string> reported = rules_reported();
    if (c.rules.empty()) {
        EXPECT_TRUE(reported.empty()) << mcu.violations.listing();
    }
    for (const std::string& rule : c.rules) {
        EXPECT_EQ(reported.count(rule), 1u) << "not reported: " << rule << "\n" << mcu.violations.listing();
    }
}

Outcome only_radio_fails()
{
    Outcome o;
    o.radio = false;
    return o;
}

Outcome only_display_fails()
{
    Outcome o;
    o.display = false;
    return o;
}

Outcome no_dio0()
{
    Outcome o;
    o.dio0 = false;
    return o;
}

Outcome console_shows(const char* text, bool framing_errors)
{
    Outcome o;
    o.console = text;
    o.framing_errors = framing_errors;
    return o;
}

void reinit_spi(const std::function<void(SPI_InitTypeDef&)>& set)
{
    set(hspi1.Init);
    HAL_SPI_Init(&hspi1);
}

void reinit_i2c(uint32_t timing)
{
    hi2c1.Init.Timing = timing;
    HAL_I2C_Init(&hi2c1);
}

void reinit_uart(const std::function<void(UART_InitTypeDef&)>& set)
{
    set(huart1.Init);
    HAL_UART_Init(&huart1);
}

const RuleCase CASES[] = {
    {"AsTheBoardSetsItUp", nullptr, {}, {}, nullptr},

    // Pins: a signal reaches the far device only through its pad in the
    // right alternate function; an output drives a line only in output
    // mode; the EXTI sees a pin only as SYSCFG routes it, through its input.
    {"SpiClockPinInAf0", [] { pin_function(GPIOA, 5, 0); }, only_radio_fails(), {"pin-function"}, nullptr},
    {"SpiMisoPinInAf6", [] { pin_function(GPIOA, 6, 6); }, only_radio_fails(), {"pin-function"}, nullptr},
    {"SpiMosiPinAnInput", [] { pin_mode(GPIOA, 7, 0); }, only_radio_fails(), {"pin-function"}, nullptr},
    {"I2cClockPinAnOutput", [] { pin_mode(GPIOB, 6, 1); }, only_display_fails(), {"pin-function"}, nullptr},
    {"I2cDataPinPushPull", [] { GPIOB->OTYPER &= ~(1u << 7); }, only_display_fails(), {"pin-function"}, nullptr},
    {"ConsolePinInAf1", [] { pin_function(GPIOA, 9, 1); }, console_shows("", false), {"pin-function"}, nullptr},
    {"DisplayResetPinAnInput", [] { pin_mode(GPIOB, 5, 0); }, only_display_fails(), {"ssd1306-reset"}, nullptr},
    {"DisplayResetPinAlternate", [] { pin_mode(GPIOB, 5, 2); }, only_display_fails(), {"ssd1306-reset"}, nullptr},
    {"Dio0LineRoutedToPortB", [] { set_field(SYSCFG->EXTICR[0], 0xFu << 12, 1u << 12); }, no_dio0(), {}, nullptr},
    {"Dio0PinAnalog", [] { pin_mode(GPIOA, 3, 3); }, no_dio0(), {}, nullptr},
    {"Dio0PinAnOutput", [] { pin_mode(GPIOA, 3, 1); }, no_dio0(), {}, nullptr},

    // Configuration locks: written while the peripheral is enabled.
    {"I2cTimingWrittenWhileEnabled", [] { I2C1->TIMINGR = 0x00310309u; }, {}, {"config-locked"}, nullptr},
    {"I2cFilterChangedWhileEnabled", [] { I2C1->CR1 |= 2u << I2C_CR1_DNF_Pos; }, {}, {"config-locked"},
     [] { return (I2C1->CR1 & I2C_CR1_DNF) == 0; }},
    {"UsartBaudWrittenWhileEnabled", [] { USART1->BRR = 1250u; }, {}, {"config-locked"},
     [] { return USART1->BRR == 625u; }},
    {"UsartWordLengthChangedWhileEnabled", [] { USART1->CR1 |= USART_CR1_M; }, {}, {"config-locked"},
     [] { return (USART1->CR1 & USART_CR1_M) == 0; }},
    {"UsartStopBitsChangedWhileEnabled", [] { USART1->CR2 |= 2u << USART_CR2_STOP_Pos; }, {}, {"config-locked"},
     [] { return (USART1->CR2 & USART_CR2_STOP) == 0; }},
    {"SpiPhaseChangedWhileEnabled", [] { SPI1->CR1 |= SPI_CR1_CPHA; }, only_radio_fails(),
     {"config-locked", "spi-format"}, nullptr},
    {"SpiFrameSizeChangedWhileEnabled", [] { set_field(SPI1->CR2, SPI_CR2_DS, 6u << SPI_CR2_DS_Pos); },
     only_radio_fails(), {"config-locked", "spi-format"}, nullptr},

    // The far devices' formats, set up properly: SX1276 mode 0, MSB first,
    // SCK at most 10 MHz; SSD1306 SCL at most 400 kHz; the console 115 200
    // baud 8N1.
    {"SpiMode1", [] { reinit_spi([](SPI_InitTypeDef& i) { i.CLKPhase = SPI_PHASE_2EDGE; }); }, only_radio_fails(),
     {"spi-format"}, nullptr},
    {"SpiMode3",
     [] {
         reinit_spi([](SPI_InitTypeDef& i) {
             i.CLKPolarity = SPI_POLARITY_HIGH;
             i.CLKPhase = SPI_PHASE_2EDGE;
         });
     },
     only_radio_fails(), {"spi-format"}, nullptr},
    {"SpiLsbFirst", [] { reinit_spi([](SPI_InitTypeDef& i) { i.FirstBit = SPI_FIRSTBIT_LSB; }); },
     only_radio_fails(), {"spi-format"}, nullptr},
    {"SpiClock18MHz", [] { reinit_spi([](SPI_InitTypeDef& i) { i.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_4; }); },
     only_radio_fails(), {"spi-format"}, nullptr},
    {"SpiClock9MHz", [] { reinit_spi([](SPI_InitTypeDef& i) { i.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8; }); },
     {}, {}, nullptr},
    // 8 MHz / (4 + 2 + 6 synchronisation) = 667 kHz.
    {"I2cAt667kHz", [] { reinit_i2c(0x00000103u); }, only_display_fails(), {"i2c-speed"}, nullptr},
    // RM0316's fast-mode example for an 8 MHz kernel clock.
    {"I2cAt400kHz", [] { reinit_i2c(0x00310309u); }, {}, {}, nullptr},
    {"UsartAt57600Baud", [] { reinit_uart([](UART_InitTypeDef& i) { i.BaudRate = 57600; }); },
     console_shows(nullptr, true), {"serial-format", "serial-framing"}, nullptr},
    // 7 data bits and even parity in the eighth: "h" (3 ones) and CR (3)
    // get bit 7 set, the rest keep it clear.
    {"UsartSevenBitsEvenParity", [] { reinit_uart([](UART_InitTypeDef& i) { i.Parity = UART_PARITY_EVEN; }); },
     console_shows("\xE8" "ello\x8D\n", false), {"serial-format"}, nullptr},
    // 8 data bits and a parity bit where the receiver wants the stop bit:
    // the data arrive, "e" (4 ones, parity 0) and others break the frame.
    {"UsartEightBitsEvenParity",
     [] {
         reinit_uart([](UART_InitTypeDef& i) {
             i.WordLength = UART_WORDLENGTH_9B;
             i.Parity = UART_PARITY_EVEN;
         });
     },
     console_shows(TEXT, true), {"serial-format", "serial-framing"}, nullptr},
    {"UsartTwoStopBits", [] { reinit_uart([](UART_InitTypeDef& i) { i.StopBits = UART_STOPBITS_2; }); }, {}, {},
     nullptr},
    // 2 % slow: within what a receiver sampling 16 times a bit takes.
    {"UsartAt112900Baud", [] { reinit_uart([](UART_InitTypeDef& i) { i.BaudRate = 112900; }); }, {}, {}, nullptr},
};

// A failure names the case, not the bytes of the record.
void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Board, ChipRules, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

} // namespace
