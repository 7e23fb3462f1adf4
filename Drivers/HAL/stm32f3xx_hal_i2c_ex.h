// I2C noise filters. Both can only change while the peripheral is
// disabled; the calls disable it for the change and enable it again.
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"
#include "stm32f3xx_hal_i2c.h"

inline constexpr uint32_t I2C_ANALOGFILTER_ENABLE = 0x0u;
inline constexpr uint32_t I2C_ANALOGFILTER_DISABLE = I2C_CR1_ANFOFF;

HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef* hi2c, uint32_t AnalogFilter);
// Digital filter length in I2C kernel clock periods, 0 (off) to 15.
HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef* hi2c, uint32_t DigitalFilter);
