// The board: pin map and the peripheral handles shared by the board
// configuration, the board port and the drivers.
#pragma once

#include "stm32f3xx_hal.h"

// Status LED.
#define LED_Pin GPIO_PIN_13
#define LED_GPIO_Port GPIOC
// SX1276 radio: reset, SPI chip select (active low), DIO lines.
#define RST_Pin GPIO_PIN_2
#define RST_GPIO_Port GPIOA
#define DIO0_Pin GPIO_PIN_3
#define DIO0_GPIO_Port GPIOA
#define DIO0_EXTI_IRQn EXTI3_IRQn
#define NSS_Pin GPIO_PIN_4
#define NSS_GPIO_Port GPIOA
#define DIO1_Pin GPIO_PIN_10
#define DIO1_GPIO_Port GPIOB
#define DIO1_EXTI_IRQn EXTI15_10_IRQn
#define DIO2_Pin GPIO_PIN_11
#define DIO2_GPIO_Port GPIOB
#define DIO2_EXTI_IRQn EXTI15_10_IRQn
// Radio antenna switch: transmit and receive paths.
#define TX_Pin GPIO_PIN_12
#define TX_GPIO_Port GPIOB
#define RX_Pin GPIO_PIN_13
#define RX_GPIO_Port GPIOB
// SSD1306 display reset.
#define RST_OLED_Pin GPIO_PIN_5
#define RST_OLED_GPIO_Port GPIOB

extern TIM_HandleTypeDef htim4;
extern SPI_HandleTypeDef hspi1;
extern UART_HandleTypeDef huart1;
extern I2C_HandleTypeDef hi2c1;
