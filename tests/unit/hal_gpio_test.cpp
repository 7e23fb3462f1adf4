// Pins through the library: the board's pin map as the ports end up
// configured, pin levels, and the EXTI lines the radio's DIO pins drive.
#include <gtest/gtest.h>

#include <vector>

#include "support/hal_test_board.h"

namespace {

// Turns on the clocks of ports A, B and C, the three ports the pin map uses, before each test
// configures pins.
class HalGpioTest : public test::HalBoard {
protected:
    HalGpioTest()
    {
        __HAL_RCC_GPIOA_CLK_ENABLE();
        __HAL_RCC_GPIOB_CLK_ENABLE();
        __HAL_RCC_GPIOC_CLK_ENABLE();
    }
};

// One line of the board's pin map: what HAL_GPIO_Init is given, and what the
// port must then hold for the pin.
struct PinCase {
    // Label for failure messages.
    const char* name;
    // Port letter, 'A' to 'C'.
    char port;
    // Pin number; it must match the GPIO_PIN_ bit in init.
    int pin;
    GPIO_InitTypeDef init;
    // The expected values that follow are read back from the simulated port.
    int mode;  // sim::GpioPort::MODE_*
    int pull;
    int speed;
    bool open_drain;
    int alternate;
};

// Any letter other than A or B gives port C.
GPIO_TypeDef* port_regs(char port)
{
    switch (port) {
    case 'A':
        return GPIOA;
    case 'B':
        return GPIOB;
    default:
        return GPIOC;
    }
}

// Short names for the expected port values. LOW and HIGH are the speed values the port should
// report for GPIO_SPEED_FREQ_LOW and GPIO_SPEED_FREQ_HIGH.
constexpr int OUT = sim::GpioPort::MODE_OUTPUT;
constexpr int IN = sim::GpioPort::MODE_INPUT;
constexpr int AF = sim::GpioPort::MODE_ALTERNATE;
constexpr int NOPULL = sim::GpioPort::PULL_NONE;
constexpr int UP = sim::GpioPort::PULL_UP;
constexpr int LOW = 0;
constexpr int HIGH = 3;

// Push-pull output, no pull, low speed, no alternate function.
GPIO_InitTypeDef output(uint32_t pin)
{
    return {pin, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
}

// Input that raises its EXTI line on a rising edge.
GPIO_InitTypeDef rising(uint32_t pin)
{
    return {pin, GPIO_MODE_IT_RISING, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
}

// Alternate-function pin at high speed, with the caller's output type, pull and function number.
GPIO_InitTypeDef alternate(uint32_t pin, uint32_t mode, uint32_t pull, uint32_t af)
{
    return {pin, mode, pull, GPIO_SPEED_FREQ_HIGH, af};
}

// Several rows share a port, such as A2, A4 and A5 to A10, so a wrong mask or shift in one init
// would show up in a neighbour's fields. The I2C pins are the only open-drain pins, and the only
// ones with a pull-up.
const PinCase BOARD_PINS[] = {
    {"LED", 'C', 13, output(GPIO_PIN_13), OUT, NOPULL, LOW, false, 0},
    {"RST", 'A', 2, output(GPIO_PIN_2), OUT, NOPULL, LOW, false, 0},
    {"NSS", 'A', 4, output(GPIO_PIN_4), OUT, NOPULL, LOW, false, 0},
    {"RST_OLED", 'B', 5, output(GPIO_PIN_5), OUT, NOPULL, LOW, false, 0},
    {"TX", 'B', 12, output(GPIO_PIN_12), OUT, NOPULL, LOW, false, 0},
    {"RX", 'B', 13, output(GPIO_PIN_13), OUT, NOPULL, LOW, false, 0},
    {"DIO0", 'A', 3, rising(GPIO_PIN_3), IN, NOPULL, LOW, false, 0},
    {"DIO1", 'B', 10, rising(GPIO_PIN_10), IN, NOPULL, LOW, false, 0},
    {"DIO2", 'B', 11, rising(GPIO_PIN_11), IN, NOPULL, LOW, false, 0},
    {"SPI1_SCK", 'A', 5, alternate(GPIO_PIN_5, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_AF5_SPI1), AF, NOPULL, HIGH, false, 5},
    {"SPI1_MISO", 'A', 6, alternate(GPIO_PIN_6, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_AF5_SPI1), AF, NOPULL, HIGH, false, 5},
    {"SPI1_MOSI", 'A', 7, alternate(GPIO_PIN_7, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_AF5_SPI1), AF, NOPULL, HIGH, false, 5},
    {"I2C1_SCL", 'B', 6, alternate(GPIO_PIN_6, GPIO_MODE_AF_OD, GPIO_PULLUP, GPIO_AF4_I2C1), AF, UP, HIGH, true, 4},
    {"I2C1_SDA", 'B', 7, alternate(GPIO_PIN_7, GPIO_MODE_AF_OD, GPIO_PULLUP, GPIO_AF4_I2C1), AF, UP, HIGH, true, 4},
    {"USART1_TX", 'A', 9, alternate(GPIO_PIN_9, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_AF7_USART1), AF, NOPULL, HIGH, false, 7},
    {"USART1_RX", 'A', 10, alternate(GPIO_PIN_10, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_AF7_USART1), AF, NOPULL, HIGH, false, 7},
};

// Every pin is configured before any is checked, so a later call that clobbers an earlier pin's
// bits is caught.
TEST_F(HalGpioTest, BoardPinMapLeavesEveryPinAsConfigured)
{
    // Pin by pin, as the board sets them up: later pins of a port must not
    // disturb the fields of earlier ones.
    for (const PinCase& c : BOARD_PINS) {
        GPIO_InitTypeDef init = c.init;
        HAL_GPIO_Init(port_regs(c.port), &init);
    }
    for (const PinCase& c : BOARD_PINS) {
        // The port letter is turned into an index: 'A' gives 0, 'B' 1 and 'C' 2.
        const sim::GpioPort& port = *mcu.port(c.port - 'A');
        EXPECT_EQ(port.mode(c.pin), c.mode) << c.name;
        EXPECT_EQ(port.pull(c.pin), c.pull) << c.name;
        EXPECT_EQ(port.open_drain(c.pin), c.open_drain) << c.name;
        EXPECT_EQ(port.alternate(c.pin), c.alternate) << c.name;
        // Speed is compared only for output and alternate pins. For the DIO inputs the table's LOW
        // is not checked.
        if (c.mode == OUT || c.mode == AF) {
            EXPECT_EQ(port.speed(c.pin), c.speed) << c.name;
        }
    }
}

TEST_F(HalGpioTest, OutputsWrittenLowBeforeConfigurationComeUpLow)
{
    // Writing the level before the mode is set means the pins are already low when they turn into
    // outputs.
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_2 | GPIO_PIN_4, GPIO_PIN_RESET);
    GPIO_InitTypeDef init = output(GPIO_PIN_2 | GPIO_PIN_4);
    HAL_GPIO_Init(GPIOA, &init);
    EXPECT_FALSE(mcu.gpioa.level(2));
    EXPECT_FALSE(mcu.gpioa.level(4));

    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_SET);
    EXPECT_TRUE(mcu.gpioa.level(4));
    EXPECT_FALSE(mcu.gpioa.level(2)) << "only the named pin changes";
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_4), GPIO_PIN_SET);

    // Toggle flips each named pin on its own: pin 2 goes from low to high, and pin 4 from high to
    // low.
    HAL_GPIO_TogglePin(GPIOA, GPIO_PIN_2 | GPIO_PIN_4);
    EXPECT_TRUE(mcu.gpioa.level(2));
    EXPECT_FALSE(mcu.gpioa.level(4));
}

TEST_F(HalGpioTest, ReleasedPinFloatsAndCanBeDrivenAgain)
{
    // The radio's reset line: driven, let go, then driven low again.
    GPIO_InitTypeDef drive = output(GPIO_PIN_2);
    HAL_GPIO_Init(GPIOA, &drive);
    // Input with no pull and no drive is how the reset line is released, so the pin must read as
    // floating.
    GPIO_InitTypeDef release{GPIO_PIN_2, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(GPIOA, &release);
    EXPECT_TRUE(mcu.gpioa.floating(2));

    HAL_GPIO_Init(GPIOA, &drive);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_2, GPIO_PIN_RESET);
    EXPECT_EQ(mcu.gpioa.mode(2), OUT);
    EXPECT_FALSE(mcu.gpioa.level(2));
}

TEST_F(HalGpioTest, RadioLinesRouteToTheirExtiLinesOnRisingEdges)
{
    for (const PinCase& c : BOARD_PINS) {
        // Only rows whose mode carries the GPIO_MODE_EXTI bit are set up, which are the three DIO
        // pins.
        if ((c.init.Mode & GPIO_MODE_EXTI) != 0u) {
            GPIO_InitTypeDef init = c.init;
            HAL_GPIO_Init(port_regs(c.port), &init);
        }
    }
    // SYSCFG selects each line's source by port index: 0 for A and 1 for B.
    EXPECT_EQ(mcu.syscfg.exti_port(3), 0) << "line 3 from port A";
    EXPECT_EQ(mcu.syscfg.exti_port(10), 1) << "line 10 from port B";
    EXPECT_EQ(mcu.syscfg.exti_port(11), 1) << "line 11 from port B";
    const uint32_t lines = (1u << 3) | (1u << 10) | (1u << 11);
    // Rising trigger and interrupt mask must be set and falling trigger and event mask left clear,
    // so each DIO line raises an interrupt and not an event.
    EXPECT_EQ(uint32_t(EXTI->RTSR1) & lines, lines);
    EXPECT_EQ(uint32_t(EXTI->FTSR1) & lines, 0u);
    EXPECT_EQ(uint32_t(EXTI->IMR1) & lines, lines);
    EXPECT_EQ(uint32_t(EXTI->EMR1) & lines, 0u);

    mcu.gpiob.drive(10, true);
    mcu.gpioa.drive(3, true);
    mcu.gpioa.drive(3, false);
    EXPECT_EQ(mcu.exti.pending(), (1u << 3) | (1u << 10)) << "rising edges only";
}

TEST_F(HalGpioTest, DeInitTurnsTheLineOffAndThePinBackToInput)
{
    GPIO_InitTypeDef init = rising(GPIO_PIN_10);
    HAL_GPIO_Init(GPIOB, &init);
    HAL_GPIO_DeInit(GPIOB, GPIO_PIN_10);

    // DeInit clears the line's interrupt mask and rising trigger; an edge on the pin afterwards
    // must latch nothing.
    EXPECT_EQ(uint32_t(EXTI->IMR1) & (1u << 10), 0u);
    EXPECT_EQ(uint32_t(EXTI->RTSR1) & (1u << 10), 0u);
    mcu.gpiob.drive(10, true);
    EXPECT_EQ(mcu.exti.pending(), 0u);
}

// The board's callback stand-in: which pins it was called for.
std::vector<uint16_t> g_exti_calls;

} // namespace

// Defined outside the anonymous namespace so that it replaces the library's weak default. The
// handler calls it for each line it clears.
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin)
{
    g_exti_calls.push_back(GPIO_Pin);
}

namespace {

void exti15_10_handler()
{
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_10);
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_11);
}

TEST_F(HalGpioTest, ExtiHandlerClearsEachPendingLineAndCallsBackInOrder)
{
    g_exti_calls.clear();
    set_handler(EXTI15_10_IRQn, exti15_10_handler);
    GPIO_InitTypeDef init = rising(GPIO_PIN_10 | GPIO_PIN_11);
    HAL_GPIO_Init(GPIOB, &init);
    // With interrupts masked, both edges latch before any handler runs. Enabling them then
    // delivers both in a single run of the handler.
    __disable_irq();
    HAL_NVIC_EnableIRQ(EXTI15_10_IRQn);
    mcu.gpiob.drive(10, true);
    mcu.gpiob.drive(11, true);

    __enable_irq();

    EXPECT_EQ(g_exti_calls, (std::vector<uint16_t>{GPIO_PIN_10, GPIO_PIN_11}));
    EXPECT_EQ(mcu.exti.pending(), 0u);
    EXPECT_EQ(mcu.cpu.handler_runs(sim::EXC_IRQ0 + EXTI15_10_IRQn), 1u) << "served in one interrupt";
}

TEST_F(HalGpioTest, ExtiHandlerIgnoresALineThatIsNotPending)
{
    g_exti_calls.clear();
    GPIO_InitTypeDef init = rising(GPIO_PIN_11);
    HAL_GPIO_Init(GPIOB, &init);
    mcu.gpiob.drive(11, true);

    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_10);

    EXPECT_TRUE(g_exti_calls.empty());
    EXPECT_EQ(mcu.exti.pending(), 1u << 11) << "line 11 stays pending for its own call";
}

} // namespace
