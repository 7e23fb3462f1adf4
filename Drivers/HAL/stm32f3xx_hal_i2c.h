// I2C master transfers by polling (I2C1 to the display on this board).
// Device addresses are 8-bit: the 7-bit address shifted left by one.
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

struct I2C_InitTypeDef {
    uint32_t Timing;           // TIMINGR value: prescaler, SCL high/low, setup and hold times
    uint32_t OwnAddress1;      // own address as a slave (8-bit form in 7-bit mode)
    uint32_t AddressingMode;   // I2C_ADDRESSINGMODE_*
    uint32_t DualAddressMode;  // I2C_DUALADDRESS_*
    uint32_t OwnAddress2;      // second own address (8-bit form)
    uint32_t OwnAddress2Masks; // I2C_OA2_*: address bits ignored when matching OwnAddress2
    uint32_t GeneralCallMode;  // I2C_GENERALCALL_*
    uint32_t NoStretchMode;    // I2C_NOSTRETCH_*
};

enum HAL_I2C_StateTypeDef : uint32_t {
    HAL_I2C_STATE_RESET = 0x00u,  // not yet initialised
    HAL_I2C_STATE_READY = 0x20u,
    HAL_I2C_STATE_BUSY = 0x24u,
    HAL_I2C_STATE_BUSY_TX = 0x21u,
    HAL_I2C_STATE_BUSY_RX = 0x22u,
    HAL_I2C_STATE_TIMEOUT = 0xA0u,
    HAL_I2C_STATE_ERROR = 0xE0u,
};

enum HAL_I2C_ModeTypeDef : uint32_t {
    HAL_I2C_MODE_NONE = 0x00u,
    HAL_I2C_MODE_MASTER = 0x10u,
    HAL_I2C_MODE_SLAVE = 0x20u,
    HAL_I2C_MODE_MEM = 0x40u,
};

inline constexpr uint32_t HAL_I2C_ERROR_NONE = 0x00u;
inline constexpr uint32_t HAL_I2C_ERROR_BERR = 0x01u;
inline constexpr uint32_t HAL_I2C_ERROR_ARLO = 0x02u;
inline constexpr uint32_t HAL_I2C_ERROR_AF = 0x04u;  // no acknowledge
inline constexpr uint32_t HAL_I2C_ERROR_OVR = 0x08u;
inline constexpr uint32_t HAL_I2C_ERROR_TIMEOUT = 0x20u;
inline constexpr uint32_t HAL_I2C_ERROR_INVALID_PARAM = 0x200u;

struct I2C_HandleTypeDef {
    I2C_TypeDef* Instance;
    I2C_InitTypeDef Init;
    const uint8_t* pBuffPtr;
    uint16_t XferSize;   // bytes of the current NBYTES block
    uint16_t XferCount;  // bytes still to send
    HAL_LockTypeDef Lock;
    HAL_I2C_StateTypeDef State;
    HAL_I2C_ModeTypeDef Mode;
    uint32_t ErrorCode;
};

inline constexpr uint32_t I2C_ADDRESSINGMODE_7BIT = 0x1u;
inline constexpr uint32_t I2C_ADDRESSINGMODE_10BIT = 0x2u;
inline constexpr uint32_t I2C_DUALADDRESS_DISABLE = 0x0u;
inline constexpr uint32_t I2C_DUALADDRESS_ENABLE = I2C_OAR2_OA2EN;
inline constexpr uint32_t I2C_OA2_NOMASK = 0x0u;
inline constexpr uint32_t I2C_GENERALCALL_DISABLE = 0x0u;
inline constexpr uint32_t I2C_GENERALCALL_ENABLE = I2C_CR1_GCEN;
inline constexpr uint32_t I2C_NOSTRETCH_DISABLE = 0x0u;
inline constexpr uint32_t I2C_NOSTRETCH_ENABLE = I2C_CR1_NOSTRETCH;
inline constexpr uint32_t I2C_MEMADD_SIZE_8BIT = 0x1u;
inline constexpr uint32_t I2C_MEMADD_SIZE_16BIT = 0x2u;

// Ceiling on waiting for another master to free the bus, in ms.
inline constexpr uint32_t I2C_TIMEOUT_BUSY = 25u;

#define __HAL_I2C_ENABLE(handle)                \
    do {                                        \
        (handle)->Instance->CR1 |= I2C_CR1_PE;  \
    } while (0)
#define __HAL_I2C_DISABLE(handle)               \
    do {                                        \
        (handle)->Instance->CR1 &= ~I2C_CR1_PE; \
    } while (0)

// Sets the I2C up from Init and enables it; calls HAL_I2C_MspInit on the
// first initialisation of the handle.
HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c);
// Addresses the device up to `Trials` times (start, address, stop); HAL_OK
// at the first acknowledge, HAL_ERROR if none came.
HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint32_t Trials,
                                        uint32_t Timeout);
// One write transaction: start, device address, the memory address (1 or 2
// bytes), `Size` data bytes, stop. A byte the device does not acknowledge
// ends it with a stop and HAL_ERROR; running out of time gives HAL_TIMEOUT.
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint16_t MemAddress,
                                    uint16_t MemAddSize, uint8_t* pData, uint16_t Size, uint32_t Timeout);
HAL_I2C_StateTypeDef HAL_I2C_GetState(I2C_HandleTypeDef* hi2c);
uint32_t HAL_I2C_GetError(I2C_HandleTypeDef* hi2c);

// Board hook (clocks, pins); the default does nothing.
void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c);
