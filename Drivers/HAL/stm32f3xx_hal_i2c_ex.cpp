// I2C noise filters.
#include "stm32f3xx_hal.h"

namespace {

// Runs `change` on CR1 with the peripheral disabled, as the filter bits
// require, under the handle's lock.
template <typename Change>
HAL_StatusTypeDef change_disabled(I2C_HandleTypeDef* hi2c, Change change)
{
    // A null handle returns HAL_ERROR before any register or handle field is touched.
    if (hi2c == nullptr) {
        return HAL_ERROR;
    }
    assert_param(hi2c->Instance == I2C1);
    // A handle still in RESET (not yet through HAL_I2C_Init) or busy elsewhere gets HAL_BUSY with
    // CR1 unchanged.
    if (hi2c->State != HAL_I2C_STATE_READY) {
        return HAL_BUSY;
    }
    __HAL_LOCK(hi2c);
    hi2c->State = HAL_I2C_STATE_BUSY;
    __HAL_I2C_DISABLE(hi2c);
    // The callable gets CR1 itself, so its read-modify-write happens while PE is clear.
    change(hi2c->Instance->CR1);
    __HAL_I2C_ENABLE(hi2c);
    hi2c->State = HAL_I2C_STATE_READY;
    __HAL_UNLOCK(hi2c);
    return HAL_OK;
}

} // namespace

HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef* hi2c, uint32_t AnalogFilter)
{
    assert_param(AnalogFilter == I2C_ANALOGFILTER_ENABLE || AnalogFilter == I2C_ANALOGFILTER_DISABLE);
    return change_disabled(hi2c, [AnalogFilter](reg32_t& cr1) {
        // ENABLE is zero, so the mask clears ANFOFF (filter on); DISABLE sets it.
        HAL_ModifyReg(cr1, I2C_CR1_ANFOFF, AnalogFilter & I2C_CR1_ANFOFF);
    });
}

HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef* hi2c, uint32_t DigitalFilter)
{
    assert_param(DigitalFilter <= 0xFu);
    return change_disabled(hi2c, [DigitalFilter](reg32_t& cr1) {
        // Example: 3 puts 3 in DNF; the mask drops bits above the 4-bit field.
        HAL_ModifyReg(cr1, I2C_CR1_DNF_Msk, (DigitalFilter << I2C_CR1_DNF_Pos) & I2C_CR1_DNF_Msk);
    });
}
