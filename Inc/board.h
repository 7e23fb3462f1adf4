// Board set-up, called by main in this order before anything else runs.
#pragma once

void SystemClock_Config();
void MX_GPIO_Init();
void MX_TIM4_Init();
void MX_SPI1_Init();
void MX_USART1_UART_Init();
void MX_I2C1_Init();
