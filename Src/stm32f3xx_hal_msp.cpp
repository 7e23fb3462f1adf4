// Per-peripheral set-up the library calls from its init functions: clocks,
// pins and interrupt lines of each peripheral the board uses. Each acts only
// for its own instance.
#include "main.h"

namespace {

void configureAlternatePins(GPIO_TypeDef* port, uint32_t pins, uint32_t mode, uint32_t pull, uint32_t alternate)
{
    GPIO_InitTypeDef init = {};
    init.Pin = pins;
    init.Mode = mode;
    init.Pull = pull;
    init.Speed = GPIO_SPEED_FREQ_HIGH;
    init.Alternate = alternate;
    HAL_GPIO_Init(port, &init);
}

} // namespace

void HAL_MspInit()
{
    __HAL_RCC_SYSCFG_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();
}

void HAL_TIM_OC_MspInit(TIM_HandleTypeDef* htim)
{
    if (htim->Instance == TIM4) {
        __HAL_RCC_TIM4_CLK_ENABLE();
        HAL_NVIC_SetPriority(TIM4_IRQn, 0, 0);
        HAL_NVIC_EnableIRQ(TIM4_IRQn);
    }
}

void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi)
{
    if (hspi->Instance == SPI1) {
        __HAL_RCC_SPI1_CLK_ENABLE();
        __HAL_RCC_GPIOA_CLK_ENABLE();
        // PA5 SCK, PA6 MISO, PA7 MOSI
        configureAlternatePins(GPIOA, GPIO_PIN_5 | GPIO_PIN_6 | GPIO_PIN_7, GPIO_MODE_AF_PP, GPIO_NOPULL,
                               GPIO_AF5_SPI1);
    }
}

void HAL_UART_MspInit(UART_HandleTypeDef* huart)
{
    if (huart->Instance == USART1) {
        __HAL_RCC_USART1_CLK_ENABLE();
        __HAL_RCC_GPIOA_CLK_ENABLE();
        // PA9 TX, PA10 RX
        configureAlternatePins(GPIOA, GPIO_PIN_9 | GPIO_PIN_10, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_AF7_USART1);
    }
}

void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c)
{
    if (hi2c->Instance == I2C1) {
        __HAL_RCC_GPIOB_CLK_ENABLE();
        // PB6 SCL, PB7 SDA: open drain with pull-ups, as the bus wants.
        configureAlternatePins(GPIOB, GPIO_PIN_6 | GPIO_PIN_7, GPIO_MODE_AF_OD, GPIO_PULLUP, GPIO_AF4_I2C1);
        __HAL_RCC_I2C1_CLK_ENABLE();
    }
}
