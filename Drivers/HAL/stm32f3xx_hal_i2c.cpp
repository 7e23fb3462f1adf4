// I2C master transfers by polling, on the I2C v2 peripheral: the hardware
// sends the address and counts the bytes of a block (NBYTES, at most 255);
// RELOAD chains blocks without a new start, AUTOEND sends the stop after
// the last one. Every wait is bounded, and a transfer that ends early (no
// acknowledge, bus error, timeout) leaves the bus released and the handle
// ready for the next call.
#include "stm32f3xx_hal.h"

namespace {

constexpr uint32_t MAX_NBYTES = 255u;
// Ceiling on waiting for the stop that closes a failed transfer, in ms.
constexpr uint32_t STOP_TIMEOUT = 25u;

constexpr uint32_t TIMINGR_FIELDS = I2C_TIMINGR_PRESC_Msk | I2C_TIMINGR_SCLDEL_Msk | I2C_TIMINGR_SDADEL_Msk |
                                    I2C_TIMINGR_SCLH_Msk | I2C_TIMINGR_SCLL_Msk;

void check_init(const I2C_HandleTypeDef& hi2c)
{
    const I2C_InitTypeDef& init = hi2c.Init;
    assert_param(hi2c.Instance == I2C1);
    assert_param(init.AddressingMode == I2C_ADDRESSINGMODE_7BIT || init.AddressingMode == I2C_ADDRESSINGMODE_10BIT);
    assert_param(init.OwnAddress1 <= 0x3FFu);
    assert_param(init.DualAddressMode == I2C_DUALADDRESS_DISABLE || init.DualAddressMode == I2C_DUALADDRESS_ENABLE);
    assert_param((init.OwnAddress2 & ~I2C_OAR2_OA2_Msk) == 0u);
    assert_param(init.OwnAddress2Masks <= 7u);
    assert_param(init.GeneralCallMode == I2C_GENERALCALL_DISABLE || init.GeneralCallMode == I2C_GENERALCALL_ENABLE);
    assert_param(init.NoStretchMode == I2C_NOSTRETCH_DISABLE || init.NoStretchMode == I2C_NOSTRETCH_ENABLE);
}

void configure(const I2C_HandleTypeDef& hi2c)
{
    I2C_TypeDef* i2c = hi2c.Instance;
    const I2C_InitTypeDef& init = hi2c.Init;
    i2c->TIMINGR = init.Timing & TIMINGR_FIELDS;
    // Own addresses only take a write while disabled.
    i2c->OAR1 &= ~I2C_OAR1_OA1EN;
    const uint32_t mode10 = init.AddressingMode == I2C_ADDRESSINGMODE_10BIT ? I2C_OAR1_OA1MODE : 0u;
    i2c->OAR1 = I2C_OAR1_OA1EN | mode10 | (init.OwnAddress1 & I2C_OAR1_OA1_Msk);
    const uint32_t add10 = init.AddressingMode == I2C_ADDRESSINGMODE_10BIT ? I2C_CR2_ADD10 : 0u;
    HAL_ModifyReg(i2c->CR2, I2C_CR2_ADD10, add10 | I2C_CR2_AUTOEND | I2C_CR2_NACK);
    i2c->OAR2 &= ~I2C_OAR2_OA2EN;
    i2c->OAR2 = init.DualAddressMode | (init.OwnAddress2 & I2C_OAR2_OA2_Msk) |
                ((init.OwnAddress2Masks << I2C_OAR2_OA2MSK_Pos) & I2C_OAR2_OA2MSK_Msk);
    // Filters back to their defaults (analog on, digital off); the
    // filter calls change them afterwards.
    i2c->CR1 = init.GeneralCallMode | init.NoStretchMode;
}

// Programs one block of a write: device, byte count, how it ends, and
// whether a start goes first.
void start_block(I2C_TypeDef* i2c, uint16_t dev, uint32_t nbytes, uint32_t end_mode, uint32_t start)
{
    HAL_ModifyReg(i2c->CR2,
                  I2C_CR2_SADD_Msk | I2C_CR2_NBYTES_Msk | I2C_CR2_RELOAD | I2C_CR2_AUTOEND | I2C_CR2_RD_WRN |
                      I2C_CR2_START | I2C_CR2_STOP,
                  (dev & I2C_CR2_SADD_Msk) | ((nbytes << I2C_CR2_NBYTES_Pos) & I2C_CR2_NBYTES_Msk) | end_mode |
                      start);
}

void reset_cr2(I2C_TypeDef* i2c)
{
    i2c->CR2 &= ~(I2C_CR2_SADD_Msk | I2C_CR2_NBYTES_Msk | I2C_CR2_RELOAD | I2C_CR2_RD_WRN);
}

// A byte left in TXDR by a failed transfer would go out first in the next.
void flush_txdr(I2C_TypeDef* i2c)
{
    if ((uint32_t(i2c->ISR) & I2C_ISR_TXIS) != 0u) {
        i2c->TXDR = 0u;
    }
    if ((uint32_t(i2c->ISR) & I2C_ISR_TXE) == 0u) {
        i2c->ISR = I2C_ISR_TXE;
    }
}

// The device did not acknowledge. The master closes with a stop (the
// hardware sends it itself when AUTOEND is set).
HAL_StatusTypeDef end_after_nack(I2C_HandleTypeDef& hi2c)
{
    I2C_TypeDef* i2c = hi2c.Instance;
    if ((uint32_t(i2c->ISR) & I2C_ISR_STOPF) == 0u && (uint32_t(i2c->CR2) & I2C_CR2_AUTOEND) == 0u) {
        i2c->CR2 |= I2C_CR2_STOP;
    }
    HAL_WaitForBits(i2c->ISR, I2C_ISR_STOPF, I2C_ISR_STOPF, HAL_GetTick(), STOP_TIMEOUT);
    i2c->ICR = I2C_ICR_NACKCF | I2C_ICR_STOPCF;
    flush_txdr(i2c);
    reset_cr2(i2c);
    hi2c.ErrorCode |= HAL_I2C_ERROR_AF;
    return HAL_ERROR;
}

// Disabling the peripheral resets its state machine and lets go of both
// lines; that is the way out of a transfer that is stuck or lost.
void release_bus(I2C_TypeDef* i2c)
{
    i2c->CR1 &= ~I2C_CR1_PE;
    // PE must read back low before it is set again (three APB cycles).
    HAL_WaitForBits(i2c->CR1, I2C_CR1_PE, 0u, HAL_GetTick(), STOP_TIMEOUT);
    i2c->CR1 |= I2C_CR1_PE;
    reset_cr2(i2c);
}

HAL_StatusTypeDef end_after_bus_error(I2C_HandleTypeDef& hi2c, uint32_t isr)
{
    I2C_TypeDef* i2c = hi2c.Instance;
    hi2c.ErrorCode |= ((isr & I2C_ISR_BERR) != 0u ? HAL_I2C_ERROR_BERR : 0u) |
                      ((isr & I2C_ISR_ARLO) != 0u ? HAL_I2C_ERROR_ARLO : 0u);
    i2c->ICR = I2C_ICR_BERRCF | I2C_ICR_ARLOCF;
    release_bus(i2c);
    return HAL_ERROR;
}

HAL_StatusTypeDef end_after_timeout(I2C_HandleTypeDef& hi2c)
{
    hi2c.ErrorCode |= HAL_I2C_ERROR_TIMEOUT;
    release_bus(hi2c.Instance);
    return HAL_TIMEOUT;
}

// Waits for an ISR flag. A NACK or a bus error on the way ends the
// transfer; so does the timeout.
HAL_StatusTypeDef wait_flag(I2C_HandleTypeDef& hi2c, uint32_t flag, uint32_t tickstart, uint32_t timeout)
{
    bool last_look = false;
    for (;;) {
        const uint32_t isr = hi2c.Instance->ISR;
        if ((isr & I2C_ISR_NACKF) != 0u) {
            return end_after_nack(hi2c);
        }
        if ((isr & (I2C_ISR_BERR | I2C_ISR_ARLO)) != 0u) {
            return end_after_bus_error(hi2c, isr);
        }
        if ((isr & flag) != 0u) {
            return HAL_OK;
        }
        // Once the time is up, one more look: an interrupt may have held
        // this loop while the flag came.
        if (last_look) {
            return end_after_timeout(hi2c);
        }
        last_look = HAL_TimeoutElapsed(tickstart, timeout);
    }
}

HAL_StatusTypeDef send_byte(I2C_HandleTypeDef& hi2c, uint8_t byte, uint32_t tickstart, uint32_t timeout)
{
    const HAL_StatusTypeDef status = wait_flag(hi2c, I2C_ISR_TXIS, tickstart, timeout);
    if (status == HAL_OK) {
        hi2c.Instance->TXDR = byte;
    }
    return status;
}

// Start, device address and the memory address, in a block that reloads
// so the data follows in the same transaction.
HAL_StatusTypeDef send_memory_address(I2C_HandleTypeDef& hi2c, uint16_t dev, uint16_t mem, uint16_t mem_size,
                                      uint32_t tickstart, uint32_t timeout)
{
    start_block(hi2c.Instance, dev, mem_size, I2C_CR2_RELOAD, I2C_CR2_START);
    HAL_StatusTypeDef status = HAL_OK;
    if (mem_size == I2C_MEMADD_SIZE_16BIT) {
        status = send_byte(hi2c, uint8_t(mem >> 8), tickstart, timeout);
    }
    if (status == HAL_OK) {
        status = send_byte(hi2c, uint8_t(mem & 0xFFu), tickstart, timeout);
    }
    if (status == HAL_OK) {
        status = wait_flag(hi2c, I2C_ISR_TCR, tickstart, timeout);
    }
    return status;
}

// The data, in blocks of at most 255 bytes; the last one ends with the stop.
HAL_StatusTypeDef send_data(I2C_HandleTypeDef& hi2c, uint16_t dev, uint32_t tickstart, uint32_t timeout)
{
    HAL_StatusTypeDef status = HAL_OK;
    while (status == HAL_OK && hi2c.XferCount > 0u) {
        const bool more = hi2c.XferCount > MAX_NBYTES;
        hi2c.XferSize = more ? uint16_t(MAX_NBYTES) : hi2c.XferCount;
        start_block(hi2c.Instance, dev, hi2c.XferSize, more ? I2C_CR2_RELOAD : I2C_CR2_AUTOEND, 0u);
        for (uint32_t i = 0; status == HAL_OK && i < hi2c.XferSize; ++i) {
            status = send_byte(hi2c, *hi2c.pBuffPtr, tickstart, timeout);
            if (status == HAL_OK) {
                ++hi2c.pBuffPtr;
                hi2c.XferCount = uint16_t(hi2c.XferCount - 1u);
            }
        }
        if (status == HAL_OK && more) {
            status = wait_flag(hi2c, I2C_ISR_TCR, tickstart, timeout);
        }
    }
    return status;
}

HAL_StatusTypeDef wait_stop(I2C_HandleTypeDef& hi2c, uint32_t tickstart, uint32_t timeout)
{
    const HAL_StatusTypeDef status = wait_flag(hi2c, I2C_ISR_STOPF, tickstart, timeout);
    if (status == HAL_OK) {
        hi2c.Instance->ICR = I2C_ICR_STOPCF;
        reset_cr2(hi2c.Instance);
    }
    return status;
}

// Another master may hold the bus; give it a moment.
HAL_StatusTypeDef wait_bus_free(const I2C_HandleTypeDef& hi2c)
{
    const HAL_StatusTypeDef status =
        HAL_WaitForBits(hi2c.Instance->ISR, I2C_ISR_BUSY, 0u, HAL_GetTick(), I2C_TIMEOUT_BUSY);
    return status == HAL_OK ? HAL_OK : HAL_BUSY;
}

// One address-only transaction (no data bytes, stop at once): true if the
// device acknowledged. A timeout is reported through `status`.
bool probe(I2C_HandleTypeDef& hi2c, uint16_t dev, uint32_t timeout, HAL_StatusTypeDef& status)
{
    I2C_TypeDef* i2c = hi2c.Instance;
    i2c->CR2 = (dev & I2C_CR2_SADD_Msk) | I2C_CR2_AUTOEND | I2C_CR2_START;
    const uint32_t tickstart = HAL_GetTick();
    status = HAL_WaitForBits(i2c->ISR, I2C_ISR_STOPF, I2C_ISR_STOPF, tickstart, timeout);
    const bool acked = (uint32_t(i2c->ISR) & I2C_ISR_NACKF) == 0u;
    if (status != HAL_OK) {
        end_after_timeout(hi2c);
        return false;
    }
    i2c->ICR = I2C_ICR_NACKCF | I2C_ICR_STOPCF;
    reset_cr2(i2c);
    return acked;
}

} // namespace

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c)
{
    if (hi2c == nullptr) {
        return HAL_ERROR;
    }
    check_init(*hi2c);
    if (hi2c->State == HAL_I2C_STATE_RESET) {
        hi2c->Lock = HAL_UNLOCKED;
        HAL_I2C_MspInit(hi2c);
    }
    hi2c->State = HAL_I2C_STATE_BUSY;
    __HAL_I2C_DISABLE(hi2c);
    configure(*hi2c);
    __HAL_I2C_ENABLE(hi2c);
    hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
    hi2c->Mode = HAL_I2C_MODE_NONE;
    hi2c->State = HAL_I2C_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint32_t Trials,
                                        uint32_t Timeout)
{
    if (hi2c == nullptr) {
        return HAL_ERROR;
    }
    if (hi2c->State != HAL_I2C_STATE_READY || wait_bus_free(*hi2c) != HAL_OK) {
        return HAL_BUSY;
    }
    __HAL_LOCK(hi2c);
    hi2c->State = HAL_I2C_STATE_BUSY;
    hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
    HAL_StatusTypeDef status = HAL_ERROR;
    uint32_t trial = 0;
    // At least one trial, whatever `Trials` says.
    do {
        HAL_StatusTypeDef probe_status = HAL_OK;
        if (probe(*hi2c, DevAddress, Timeout, probe_status)) {
            status = HAL_OK;
        } else if (probe_status != HAL_OK) {
            status = probe_status;
        }
        ++trial;
    } while (status == HAL_ERROR && trial < Trials);
    if (status == HAL_ERROR) {
        hi2c->ErrorCode |= HAL_I2C_ERROR_AF;
    }
    hi2c->State = HAL_I2C_STATE_READY;
    __HAL_UNLOCK(hi2c);
    return status;
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint16_t MemAddress,
                                    uint16_t MemAddSize, uint8_t* pData, uint16_t Size, uint32_t Timeout)
{
    if (hi2c == nullptr) {
        return HAL_ERROR;
    }
    const bool mem_size_valid = MemAddSize == I2C_MEMADD_SIZE_8BIT || MemAddSize == I2C_MEMADD_SIZE_16BIT;
    assert_param(mem_size_valid);
    if (hi2c->State != HAL_I2C_STATE_READY) {
        return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0u || !mem_size_valid) {
        hi2c->ErrorCode = HAL_I2C_ERROR_INVALID_PARAM;
        return HAL_ERROR;
    }
    __HAL_LOCK(hi2c);
    const uint32_t tickstart = HAL_GetTick();
    HAL_StatusTypeDef status = wait_bus_free(*hi2c);
    if (status == HAL_OK) {
        hi2c->State = HAL_I2C_STATE_BUSY_TX;
        hi2c->Mode = HAL_I2C_MODE_MEM;
        hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
        hi2c->pBuffPtr = pData;
        hi2c->XferCount = Size;
        status = send_memory_address(*hi2c, DevAddress, MemAddress, MemAddSize, tickstart, Timeout);
    }
    if (status == HAL_OK) {
        status = send_data(*hi2c, DevAddress, tickstart, Timeout);
    }
    if (status == HAL_OK) {
        status = wait_stop(*hi2c, tickstart, Timeout);
    }
    hi2c->State = HAL_I2C_STATE_READY;
    hi2c->Mode = HAL_I2C_MODE_NONE;
    __HAL_UNLOCK(hi2c);
    return status;
}

HAL_I2C_StateTypeDef HAL_I2C_GetState(I2C_HandleTypeDef* hi2c)
{
    return hi2c->State;
}

uint32_t HAL_I2C_GetError(I2C_HandleTypeDef* hi2c)
{
    return hi2c->ErrorCode;
}

__attribute__((weak)) void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c)
{
    UNUSED(hi2c);
}
