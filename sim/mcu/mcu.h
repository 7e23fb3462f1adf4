// The simulated STM32F303xC board: clock, core, bus and the register models
// of every peripheral the firmware uses, attached at their chip addresses.
// One Mcu is "current" at a time: the firmware's register accesses and core
// instructions go to it. Tests make a fresh one for each case.
#pragma once

#include <array>

#include "bus.h"
#include "clock.h"
#include "cpu.h"
#include "exti.h"
#include "flash.h"
#include "gpio.h"
#include "i2c.h"
#include "nvic.h"
#include "rcc.h"
#include "scb.h"
#include "spi.h"
#include "syscfg.h"
#include "systick.h"
#include "tim.h"
#include "usart.h"
#include "violations.h"

namespace sim {

class Mcu {
public:
    Mcu();
    ~Mcu();
    Mcu(const Mcu&) = delete;
    Mcu& operator=(const Mcu&) = delete;

    // The board the firmware runs on; throws if there is none.
    static Mcu& current();

    // Members in construction order: the models below may use the ones above.
    Clock clock;
    // What the models report the real chips would refuse (violations.h).
    Violations violations;
    Cpu cpu;
    Bus bus;
    Rcc rcc;
    FlashInterface flash;
    Syscfg syscfg;
    Exti exti;
    GpioPort gpioa;
    GpioPort gpiob;
    GpioPort gpioc;
    GpioPort gpiof;
    SysTickTimer systick;
    NvicRegs nvic;
    ScbRegs scb;
    GeneralTimer tim4;
    SpiMaster spi1;
    I2cMaster i2c1;
    Usart usart1;

    // Port by index: 0 A, 1 B, 2 C, 5 F; nullptr for ports this board lacks.
    GpioPort* port(int index);

private:
    Mcu* previous_;
};

} // namespace sim
