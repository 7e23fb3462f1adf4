// SPI master transfers by polling (SPI1 to the radio on this board).
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

struct SPI_InitTypeDef {
    uint32_t Mode;               // SPI_MODE_MASTER or SPI_MODE_SLAVE
    uint32_t Direction;          // SPI_DIRECTION_*
    uint32_t DataSize;           // SPI_DATASIZE_4BIT .. 16BIT
    uint32_t CLKPolarity;        // SPI_POLARITY_*: clock level when idle
    uint32_t CLKPhase;           // SPI_PHASE_*: edge that captures data
    uint32_t NSS;                // SPI_NSS_*: slave select by software or by the pin
    uint32_t BaudRatePrescaler;  // SPI_BAUDRATEPRESCALER_*: SCK = PCLK / prescaler
    uint32_t FirstBit;           // SPI_FIRSTBIT_*
    uint32_t TIMode;             // SPI_TIMODE_*
    uint32_t CRCCalculation;     // SPI_CRCCALCULATION_*
    uint32_t CRCPolynomial;      // 1..65535, used with CRC on
    uint32_t CRCLength;          // SPI_CRC_LENGTH_*
    uint32_t NSSPMode;           // SPI_NSS_PULSE_*: NSS pulse between frames (master)
};

enum HAL_SPI_StateTypeDef : uint32_t {
    HAL_SPI_STATE_RESET = 0x00u,  // not yet initialised
    HAL_SPI_STATE_READY = 0x01u,
    HAL_SPI_STATE_BUSY = 0x02u,
    HAL_SPI_STATE_BUSY_TX = 0x03u,
    HAL_SPI_STATE_BUSY_RX = 0x04u,
    HAL_SPI_STATE_BUSY_TX_RX = 0x05u,
    HAL_SPI_STATE_ERROR = 0x06u,
};

inline constexpr uint32_t HAL_SPI_ERROR_NONE = 0x00u;
inline constexpr uint32_t HAL_SPI_ERROR_MODF = 0x01u;
inline constexpr uint32_t HAL_SPI_ERROR_OVR = 0x04u;
inline constexpr uint32_t HAL_SPI_ERROR_FLAG = 0x20u;  // a flag did not come in time

struct SPI_HandleTypeDef {
    SPI_TypeDef* Instance;
    SPI_InitTypeDef Init;
    const uint8_t* pTxBuffPtr;
    uint16_t TxXferSize;
    uint16_t TxXferCount;
    uint8_t* pRxBuffPtr;
    uint16_t RxXferSize;
    uint16_t RxXferCount;
    HAL_LockTypeDef Lock;
    HAL_SPI_StateTypeDef State;
    uint32_t ErrorCode;
};

// Field values in place in CR1 and CR2.
inline constexpr uint32_t SPI_MODE_SLAVE = 0x0u;
inline constexpr uint32_t SPI_MODE_MASTER = SPI_CR1_MSTR | SPI_CR1_SSI;
inline constexpr uint32_t SPI_DIRECTION_2LINES = 0x0u;
inline constexpr uint32_t SPI_DIRECTION_2LINES_RXONLY = SPI_CR1_RXONLY;
inline constexpr uint32_t SPI_DIRECTION_1LINE = SPI_CR1_BIDIMODE;
// DS field: bits per frame - 1.
inline constexpr uint32_t SPI_DATASIZE_4BIT = 0x3u << SPI_CR2_DS_Pos;
inline constexpr uint32_t SPI_DATASIZE_8BIT = 0x7u << SPI_CR2_DS_Pos;
inline constexpr uint32_t SPI_DATASIZE_16BIT = 0xFu << SPI_CR2_DS_Pos;
inline constexpr uint32_t SPI_POLARITY_LOW = 0x0u;
inline constexpr uint32_t SPI_POLARITY_HIGH = SPI_CR1_CPOL;
inline constexpr uint32_t SPI_PHASE_1EDGE = 0x0u;
inline constexpr uint32_t SPI_PHASE_2EDGE = SPI_CR1_CPHA;
// Software NSS is a CR1 bit; hardware NSS output is CR2's SSOE, carried
// in the upper half.
inline constexpr uint32_t SPI_NSS_SOFT = SPI_CR1_SSM;
inline constexpr uint32_t SPI_NSS_HARD_INPUT = 0x0u;
inline constexpr uint32_t SPI_NSS_HARD_OUTPUT = SPI_CR2_SSOE << 16;
inline constexpr uint32_t SPI_NSS_PULSE_DISABLE = 0x0u;
inline constexpr uint32_t SPI_NSS_PULSE_ENABLE = SPI_CR2_NSSP;
// BR field: PCLK / 2^(BR + 1).
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_2 = 0x0u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_4 = 0x1u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_8 = 0x2u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_16 = 0x3u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_32 = 0x4u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_64 = 0x5u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_128 = 0x6u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_256 = 0x7u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_FIRSTBIT_MSB = 0x0u;
inline constexpr uint32_t SPI_FIRSTBIT_LSB = SPI_CR1_LSBFIRST;
inline constexpr uint32_t SPI_TIMODE_DISABLE = 0x0u;
inline constexpr uint32_t SPI_TIMODE_ENABLE = SPI_CR2_FRF;
inline constexpr uint32_t SPI_CRCCALCULATION_DISABLE = 0x0u;
inline constexpr uint32_t SPI_CRCCALCULATION_ENABLE = SPI_CR1_CRCEN;
inline constexpr uint32_t SPI_CRC_LENGTH_DATASIZE = 0x0u;
inline constexpr uint32_t SPI_CRC_LENGTH_8BIT = 0x1u;
inline constexpr uint32_t SPI_CRC_LENGTH_16BIT = 0x2u;

#define __HAL_SPI_ENABLE(handle)                 \
    do {                                         \
        (handle)->Instance->CR1 |= SPI_CR1_SPE;  \
    } while (0)
#define __HAL_SPI_DISABLE(handle)                \
    do {                                         \
        (handle)->Instance->CR1 &= ~SPI_CR1_SPE; \
    } while (0)

// Sets the SPI up from Init, still disabled (SPE clear): the first
// transfer enables it. Calls HAL_SPI_MspInit on the first initialisation
// of the handle.
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi);
// Full-duplex exchange of `Size` frames by polling: pTxData[i] goes out
// while pRxData[i] comes in. Frames of 8 bits or less take one byte each in
// the buffers, larger ones two. HAL_TIMEOUT if `Timeout` ms pass first.
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData, uint8_t* pRxData,
                                          uint16_t Size, uint32_t Timeout);
HAL_SPI_StateTypeDef HAL_SPI_GetState(SPI_HandleTypeDef* hspi);
uint32_t HAL_SPI_GetError(SPI_HandleTypeDef* hspi);

// Board hook (clocks, pins); the default does nothing.
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi);
