// UART transmission by polling (USART1, the serial console, on this board).
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

struct UART_InitTypeDef {
    uint32_t BaudRate;        // bits per second
    uint32_t WordLength;      // UART_WORDLENGTH_*: data bits, parity included
    uint32_t StopBits;        // UART_STOPBITS_*
    uint32_t Parity;          // UART_PARITY_*
    uint32_t Mode;            // UART_MODE_*: transmitter and/or receiver on
    uint32_t HwFlowCtl;       // UART_HWCONTROL_*
    uint32_t OverSampling;    // UART_OVERSAMPLING_*
    uint32_t OneBitSampling;  // UART_ONE_BIT_SAMPLE_*
};

struct UART_AdvFeatureInitTypeDef {
    uint32_t AdvFeatureInit;  // UART_ADVFEATURE_NO_INIT: none of the advanced features is offered here
};

enum HAL_UART_StateTypeDef : uint32_t {
    HAL_UART_STATE_RESET = 0x00u,  // not yet initialised
    HAL_UART_STATE_READY = 0x20u,
    HAL_UART_STATE_BUSY = 0x24u,
    HAL_UART_STATE_BUSY_TX = 0x21u,
    HAL_UART_STATE_BUSY_RX = 0x22u,
    HAL_UART_STATE_TIMEOUT = 0xA0u,
    HAL_UART_STATE_ERROR = 0xE0u,
};

inline constexpr uint32_t HAL_UART_ERROR_NONE = 0x00u;

struct UART_HandleTypeDef {
    USART_TypeDef* Instance;
    UART_InitTypeDef Init;
    UART_AdvFeatureInitTypeDef AdvancedInit;
    const uint8_t* pTxBuffPtr;
    uint16_t TxXferSize;
    uint16_t TxXferCount;
    HAL_LockTypeDef Lock;
    HAL_UART_StateTypeDef gState;   // transmit side and the handle as a whole
    HAL_UART_StateTypeDef RxState;  // receive side
    uint32_t ErrorCode;
};

// Field values in place in CR1, CR2 and CR3.
inline constexpr uint32_t UART_WORDLENGTH_8B = 0x0u;
inline constexpr uint32_t UART_WORDLENGTH_9B = USART_CR1_M;
inline constexpr uint32_t UART_STOPBITS_0_5 = 0x1u << USART_CR2_STOP_Pos;
inline constexpr uint32_t UART_STOPBITS_1 = 0x0u;
inline constexpr uint32_t UART_STOPBITS_1_5 = 0x3u << USART_CR2_STOP_Pos;
inline constexpr uint32_t UART_STOPBITS_2 = 0x2u << USART_CR2_STOP_Pos;
inline constexpr uint32_t UART_PARITY_NONE = 0x0u;
inline constexpr uint32_t UART_PARITY_EVEN = USART_CR1_PCE;
inline constexpr uint32_t UART_PARITY_ODD = USART_CR1_PCE | USART_CR1_PS;
inline constexpr uint32_t UART_MODE_RX = USART_CR1_RE;
inline constexpr uint32_t UART_MODE_TX = USART_CR1_TE;
inline constexpr uint32_t UART_MODE_TX_RX = USART_CR1_TE | USART_CR1_RE;
inline constexpr uint32_t UART_HWCONTROL_NONE = 0x0u;
inline constexpr uint32_t UART_HWCONTROL_RTS = USART_CR3_RTSE;
inline constexpr uint32_t UART_HWCONTROL_CTS = USART_CR3_CTSE;
inline constexpr uint32_t UART_HWCONTROL_RTS_CTS = USART_CR3_RTSE | USART_CR3_CTSE;
inline constexpr uint32_t UART_OVERSAMPLING_16 = 0x0u;
inline constexpr uint32_t UART_OVERSAMPLING_8 = USART_CR1_OVER8;
inline constexpr uint32_t UART_ONE_BIT_SAMPLE_DISABLE = 0x0u;
inline constexpr uint32_t UART_ONE_BIT_SAMPLE_ENABLE = USART_CR3_ONEBIT;
inline constexpr uint32_t UART_ADVFEATURE_NO_INIT = 0x0u;

// Sets the USART up from Init (baud rate from its kernel clock) and
// enables it; calls HAL_UART_MspInit on the first initialisation of the
// handle. HAL_ERROR if the baud rate cannot be reached from that clock.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
// Sends `Size` bytes (9-bit words without parity take two bytes each),
// waiting for the last to leave the line. HAL_TIMEOUT if `Timeout` ms pass
// first.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout);
HAL_UART_StateTypeDef HAL_UART_GetState(UART_HandleTypeDef* huart);

// Board hook (clocks, pins); the default does nothing.
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
