// UART transmission by polling. The baud rate divider is computed from the
// USART's kernel clock as RCC_CFGR3 selects it, so the clock tree must be
// set before HAL_UART_Init.
#include "stm32f3xx_hal.h"

namespace {

// The fastest rate the 72 MHz kernel clock allows with 8x oversampling.
constexpr uint32_t MAX_BAUD = 9000000u;
// The transmitter and receiver acknowledge UE within a few clock cycles;
// no answer in this many ms means the USART is not clocked.
constexpr uint32_t ENABLE_ACK_TIMEOUT = 10u;

bool is_stop_bits(uint32_t stop)
{
    return stop == UART_STOPBITS_0_5 || stop == UART_STOPBITS_1 || stop == UART_STOPBITS_1_5 ||
           stop == UART_STOPBITS_2;
}

void check_init(const UART_HandleTypeDef& huart)
{
    const UART_InitTypeDef& init = huart.Init;
    assert_param(huart.Instance == USART1);
    assert_param(init.BaudRate > 0u && init.BaudRate <= MAX_BAUD);
    assert_param(init.WordLength == UART_WORDLENGTH_8B || init.WordLength == UART_WORDLENGTH_9B);
    assert_param(is_stop_bits(init.StopBits));
    assert_param(init.Parity == UART_PARITY_NONE || init.Parity == UART_PARITY_EVEN || init.Parity == UART_PARITY_ODD);
    assert_param(init.Mode != 0u && (init.Mode & ~UART_MODE_TX_RX) == 0u);
    assert_param((init.HwFlowCtl & ~UART_HWCONTROL_RTS_CTS) == 0u);
    assert_param(init.OverSampling == UART_OVERSAMPLING_16 || init.OverSampling == UART_OVERSAMPLING_8);
    assert_param(init.OneBitSampling == UART_ONE_BIT_SAMPLE_DISABLE ||
                 init.OneBitSampling == UART_ONE_BIT_SAMPLE_ENABLE);
    assert_param(huart.AdvancedInit.AdvFeatureInit == UART_ADVFEATURE_NO_INIT);
}

// BRR for the baud rate, rounded to the nearest divider; 0 if out of reach.
uint32_t baud_divider(const UART_InitTypeDef& init)
{
    const uint64_t clock = HAL_RCCEx_GetPeriphCLKFreq(RCC_PERIPHCLK_USART1);
    if (clock == 0u || init.BaudRate == 0u) {
        return 0u;
    }
    const bool by8 = init.OverSampling == UART_OVERSAMPLING_8;
    const uint64_t div = ((by8 ? 2u : 1u) * clock + init.BaudRate / 2u) / init.BaudRate;
    if (div < 16u || div > 0xFFFFu) {
        return 0u;
    }
    // With 8x oversampling the fraction has three bits, kept right-aligned.
    return by8 ? uint32_t((div & 0xFFF0u) | ((div & 0xFu) >> 1)) : uint32_t(div);
}

HAL_StatusTypeDef configure(const UART_HandleTypeDef& huart)
{
    const UART_InitTypeDef& init = huart.Init;
    const uint32_t brr = baud_divider(init);
    if (brr == 0u) {
        return HAL_ERROR;
    }
    USART_TypeDef* usart = huart.Instance;
    HAL_ModifyReg(usart->CR1,
                  USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8,
                  init.WordLength | init.Parity | init.Mode | init.OverSampling);
    HAL_ModifyReg(usart->CR2, USART_CR2_STOP_Msk, init.StopBits);
    HAL_ModifyReg(usart->CR3, USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT,
                  init.HwFlowCtl | init.OneBitSampling);
    usart->BRR = brr;
    // Plain asynchronous mode: no LIN, clock pin, smartcard, half-duplex
    // or IrDA left over.
    usart->CR2 &= ~(USART_CR2_LINEN | USART_CR2_CLKEN);
    usart->CR3 &= ~(USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
    return HAL_OK;
}

// After UE the transmitter and receiver acknowledge that they are on.
HAL_StatusTypeDef wait_enabled(const UART_HandleTypeDef& huart)
{
    const uint32_t tickstart = HAL_GetTick();
    uint32_t acks = 0;
    if ((huart.Init.Mode & UART_MODE_TX) != 0u) {
        acks |= USART_ISR_TEACK;
    }
    if ((huart.Init.Mode & UART_MODE_RX) != 0u) {
        acks |= USART_ISR_REACK;
    }
    return HAL_WaitForBits(huart.Instance->ISR, acks, acks, tickstart, ENABLE_ACK_TIMEOUT);
}

// 9 data bits without parity: each word takes two bytes of the buffer.
bool nine_bit_words(const UART_InitTypeDef& init)
{
    return init.WordLength == UART_WORDLENGTH_9B && init.Parity == UART_PARITY_NONE;
}

HAL_StatusTypeDef send_words(UART_HandleTypeDef& huart, uint32_t tickstart, uint32_t timeout)
{
    USART_TypeDef* usart = huart.Instance;
    const bool wide = nine_bit_words(huart.Init);
    while (huart.TxXferCount > 0u) {
        if (HAL_WaitForBits(usart->ISR, USART_ISR_TXE, USART_ISR_TXE, tickstart, timeout) != HAL_OK) {
            return HAL_TIMEOUT;
        }
        uint32_t word = huart.pTxBuffPtr[0];
        if (wide) {
            word |= uint32_t(huart.pTxBuffPtr[1]) << 8;
        }
        usart->TDR = word & (wide ? 0x1FFu : 0xFFu);
        huart.pTxBuffPtr += wide ? 2 : 1;
        huart.TxXferCount = uint16_t(huart.TxXferCount - 1u);
    }
    // The last word has left the shift register.
    return HAL_WaitForBits(usart->ISR, USART_ISR_TC, USART_ISR_TC, tickstart, timeout);
}

} // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart)
{
    if (huart == nullptr) {
        return HAL_ERROR;
    }
    check_init(*huart);
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;
    // The frame format and the baud rate only take a write while disabled.
    huart->Instance->CR1 &= ~USART_CR1_UE;
    if (configure(*huart) != HAL_OK) {
        huart->gState = HAL_UART_STATE_ERROR;
        return HAL_ERROR;
    }
    huart->Instance->CR1 |= USART_CR1_UE;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    if (wait_enabled(*huart) != HAL_OK) {
        huart->gState = HAL_UART_STATE_ERROR;
        return HAL_TIMEOUT;
    }
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout)
{
    if (huart == nullptr) {
        return HAL_ERROR;
    }
    if (huart->gState != HAL_UART_STATE_READY) {
        return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0u) {
        return HAL_ERROR;
    }
    __HAL_LOCK(huart);
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    huart->pTxBuffPtr = pData;
    huart->TxXferSize = Size;
    huart->TxXferCount = Size;
    const HAL_StatusTypeDef status = send_words(*huart, HAL_GetTick(), Timeout);
    huart->gState = HAL_UART_STATE_READY;
    __HAL_UNLOCK(huart);
    return status;
}

HAL_UART_StateTypeDef HAL_UART_GetState(UART_HandleTypeDef* huart)
{
    return huart->gState;
}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart)
{
    UNUSED(huart);
}
