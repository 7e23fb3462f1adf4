// main's steps up to the display and the console, without the radio: for
// device tests that drive parts of the application themselves.
#pragma once

#include "board.h"
#include "main.h"
#include "ssd1306.h"

// The display's reset pulse, defined with main.
void reset_oled();

namespace devtest {

inline void board_up()
{
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_TIM4_Init();
    MX_SPI1_Init();
    MX_USART1_UART_Init();
    MX_I2C1_Init();
    HAL_TIM_Base_Start_IT(&htim4);
    SPI1->CR1 |= SPI_CR1_SPE;
    reset_oled();
    ssd1306_Init();
}

}  // namespace devtest
