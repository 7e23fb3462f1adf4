// SPI master transfers by polling. Only frames of up to 8 bits are
// exchanged; each is one byte access of DR, since a wider access would
// move two frames at once through the FIFO.
#include "stm32f3xx_hal.h"

namespace {

// Sets SPI1 up from the handle's Init and runs full-duplex master transfers by polling.
// HAL_SPI_Init checks Init, calls the board hook on first use and writes CR1, CR2 and CRCPR with
// SPE clear. HAL_SPI_TransmitReceive then needs the handle READY: it takes the lock, sets FRXTH,
// enables the SPI and hands the shared buffer pointers and counts to exchange and wait_idle, which
// both measure one Timeout from the same tickstart. State goes back to READY whatever the outcome,
// and a timeout is recorded in ErrorCode.
bool is_datasize(uint32_t size)
{
    const uint32_t ds = size >> SPI_CR2_DS_Pos;
    // DS holds bits minus one, so 0x3..0xF accepts 4- to 16-bit frames; no bit outside the DS
    // field may be set.
    return (size & ~SPI_CR2_DS_Msk) == 0u && ds >= 0x3u && ds <= 0xFu;
}

bool is_prescaler(uint32_t prescaler)
{
    return (prescaler & ~SPI_CR1_BR_Msk) == 0u;
}

// Uses assert_param only and returns nothing, so HAL_SPI_Init reports HAL_OK whatever these checks
// find.
void check_init(const SPI_HandleTypeDef& hspi)
{
    const SPI_InitTypeDef& init = hspi.Init;
    assert_param(hspi.Instance == SPI1);
    assert_param(init.Mode == SPI_MODE_MASTER || init.Mode == SPI_MODE_SLAVE);
    assert_param(init.Direction == SPI_DIRECTION_2LINES || init.Direction == SPI_DIRECTION_2LINES_RXONLY ||
                 init.Direction == SPI_DIRECTION_1LINE);
    assert_param(is_datasize(init.DataSize));
    assert_param(init.CLKPolarity == SPI_POLARITY_LOW || init.CLKPolarity == SPI_POLARITY_HIGH);
    assert_param(init.CLKPhase == SPI_PHASE_1EDGE || init.CLKPhase == SPI_PHASE_2EDGE);
    assert_param(init.NSS == SPI_NSS_SOFT || init.NSS == SPI_NSS_HARD_INPUT || init.NSS == SPI_NSS_HARD_OUTPUT);
    assert_param(is_prescaler(init.BaudRatePrescaler));
    assert_param(init.FirstBit == SPI_FIRSTBIT_MSB || init.FirstBit == SPI_FIRSTBIT_LSB);
    assert_param(init.TIMode == SPI_TIMODE_DISABLE || init.TIMode == SPI_TIMODE_ENABLE);
    assert_param(init.CRCCalculation == SPI_CRCCALCULATION_DISABLE ||
                 init.CRCCalculation == SPI_CRCCALCULATION_ENABLE);
    assert_param(init.CRCLength <= SPI_CRC_LENGTH_16BIT);
    assert_param(init.NSSPMode == SPI_NSS_PULSE_DISABLE || init.NSSPMode == SPI_NSS_PULSE_ENABLE);
    assert_param(init.CRCCalculation == SPI_CRCCALCULATION_DISABLE ||
                 (init.CRCPolynomial >= 1u && init.CRCPolynomial <= 0xFFFFu));
}

bool wide_frames(const SPI_HandleTypeDef& hspi)
{
    return hspi.Init.DataSize > SPI_DATASIZE_8BIT;
}

void configure(SPI_HandleTypeDef& hspi)
{
    SPI_InitTypeDef& init = hspi.Init;
    // The hardware computes a CRC over 8- or 16-bit frames only.
    if (init.DataSize != SPI_DATASIZE_8BIT && init.DataSize != SPI_DATASIZE_16BIT) {
        init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
    }
    if (init.CRCLength == SPI_CRC_LENGTH_DATASIZE) {
        // A length tied to the data size resolves from the frame width: 16-bit frames give a
        // 16-bit CRC, 8-bit frames an 8-bit one.
        init.CRCLength = wide_frames(hspi) ? SPI_CRC_LENGTH_16BIT : SPI_CRC_LENGTH_8BIT;
    }
    SPI_TypeDef* spi = hspi.Instance;
    // CR1 is written whole, so SPE ends up clear, and of NSS only the SSM bit lands here.
    spi->CR1 = init.Mode | init.Direction | init.CLKPolarity | init.CLKPhase | (init.NSS & SPI_CR1_SSM) |
               init.BaudRatePrescaler | init.FirstBit | init.CRCCalculation |
               (init.CRCLength == SPI_CRC_LENGTH_16BIT ? SPI_CR1_CRCL : 0u);
    // RXNE after each byte for frames up to 8 bits, instead of every two.
    const uint32_t frxth = wide_frames(hspi) ? 0u : SPI_CR2_FRXTH;
    // NSS carries SSOE in its upper half: SPI_NSS_HARD_OUTPUT shifted down 16 sets SSOE, while
    // SPI_NSS_SOFT and SPI_NSS_HARD_INPUT leave it clear.
    spi->CR2 = ((init.NSS >> 16) & SPI_CR2_SSOE) | init.TIMode | init.NSSPMode | init.DataSize | frxth;
    if (init.CRCCalculation == SPI_CRCCALCULATION_ENABLE) {
        spi->CRCPR = init.CRCPolynomial & SPI_CRCPR_CRCPOLY_Msk;
    }
}

// One frame out and one in at a time: the next frame is written only once
// the previous one has been read back, so the receive FIFO cannot overrun.
HAL_StatusTypeDef exchange(SPI_HandleTypeDef& hspi, uint32_t tickstart, uint32_t timeout)
{
    SPI_TypeDef* spi = hspi.Instance;
    // Cleared by each write and set again by each read, so at most one frame is in flight.
    bool tx_allowed = true;
    while (hspi.TxXferCount > 0u || hspi.RxXferCount > 0u) {
        const uint32_t sr = spi->SR;
        bool progress = false;
        if (tx_allowed && hspi.TxXferCount > 0u && (sr & SPI_SR_TXE) != 0u) {
            reg_write8(spi->DR, *hspi.pTxBuffPtr++);
            hspi.TxXferCount = uint16_t(hspi.TxXferCount - 1u);
            tx_allowed = false;
            progress = true;
        }
        if (hspi.RxXferCount > 0u && (sr & SPI_SR_RXNE) != 0u) {
            *hspi.pRxBuffPtr++ = reg_read8(spi->DR);
            hspi.RxXferCount = uint16_t(hspi.RxXferCount - 1u);
            tx_allowed = true;
            progress = true;
        }
        // Checked only on passes that moved no byte, and measured from the start of the whole
        // transfer, not from the last byte moved.
        if (!progress && HAL_TimeoutElapsed(tickstart, timeout)) {
            hspi.ErrorCode |= HAL_SPI_ERROR_FLAG;
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

// The last frame has left the shift register.
HAL_StatusTypeDef wait_idle(SPI_HandleTypeDef& hspi, uint32_t tickstart, uint32_t timeout)
{
    // Waits for an empty transmit FIFO and BSY clear, using the same tickstart, so Timeout bounds
    // exchange and this wait together.
    const HAL_StatusTypeDef status =
        HAL_WaitForBits(hspi.Instance->SR, SPI_SR_FTLVL_Msk | SPI_SR_BSY, 0u, tickstart, timeout);
    if (status != HAL_OK) {
        hspi.ErrorCode |= HAL_SPI_ERROR_FLAG;
    }
    return status;
}

} // namespace

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi)
{
    if (hspi == nullptr) {
        return HAL_ERROR;
    }
    check_init(*hspi);
    // Only a handle still in RESET gets its lock cleared and the board hook called; a later
    // re-init skips both.
    if (hspi->State == HAL_SPI_STATE_RESET) {
        hspi->Lock = HAL_UNLOCKED;
        HAL_SPI_MspInit(hspi);
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    // Disabled first so CR1 and CR2 are rewritten while the SPI is stopped.
    __HAL_SPI_DISABLE(hspi);
    configure(*hspi);
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData, uint8_t* pRxData,
                                          uint16_t Size, uint32_t Timeout)
{
    if (hspi == nullptr) {
        return HAL_ERROR;
    }
    assert_param(hspi->Init.Direction == SPI_DIRECTION_2LINES);
    assert_param(!wide_frames(*hspi));
    // Wide frames are refused at run time too, because exchange moves exactly one byte per frame.
    if (pTxData == nullptr || pRxData == nullptr || Size == 0u || wide_frames(*hspi)) {
        return HAL_ERROR;
    }
    __HAL_LOCK(hspi);
    if (hspi->State != HAL_SPI_STATE_READY) {
        __HAL_UNLOCK(hspi);
        return HAL_BUSY;
    }
    hspi->State = HAL_SPI_STATE_BUSY_TX_RX;
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    hspi->pTxBuffPtr = pTxData;
    hspi->TxXferSize = Size;
    hspi->TxXferCount = Size;
    hspi->pRxBuffPtr = pRxData;
    hspi->RxXferSize = Size;
    hspi->RxXferCount = Size;
    SPI_TypeDef* spi = hspi->Instance;
    // Set on every transfer so RXNE rises for each received byte.
    spi->CR2 |= SPI_CR2_FRXTH;
    if ((uint32_t(spi->CR1) & SPI_CR1_SPE) == 0u) {
        __HAL_SPI_ENABLE(hspi);
    }
    const uint32_t tickstart = HAL_GetTick();
    HAL_StatusTypeDef status = exchange(*hspi, tickstart, Timeout);
    if (status == HAL_OK) {
        status = wait_idle(*hspi, tickstart, Timeout);
    }
    // Reached on timeout as well; the failure stays visible only through the returned status and
    // ErrorCode.
    hspi->State = HAL_SPI_STATE_READY;
    __HAL_UNLOCK(hspi);
    return status;
}

HAL_SPI_StateTypeDef HAL_SPI_GetState(SPI_HandleTypeDef* hspi)
{
    // Reads the handle without a check, so the pointer must be valid.
    return hspi->State;
}

uint32_t HAL_SPI_GetError(SPI_HandleTypeDef* hspi)
{
    return hspi->ErrorCode;
}

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi)
{
    UNUSED(hspi);
}
