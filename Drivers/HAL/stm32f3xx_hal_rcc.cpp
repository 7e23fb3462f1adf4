// Reset and clock control: oscillators, PLL, system clock switch and bus
// dividers. Every wait on a ready flag is bounded by a timeout on the tick,
// so HAL_Init must have started it.
#include "stm32f3xx_hal.h"

#include "system_stm32f3xx.h"

namespace {

uint32_t sysclk_status()
{
    // The SWS field is left in place, unshifted, to match the RCC_SYSCLKSOURCE_STATUS_* values.
    return uint32_t(RCC->CFGR) & RCC_CFGR_SWS_Msk;
}

bool pll_from_hse()
{
    // Only meaningful when SWS reports the PLL; otherwise it just says which source the PLL is set
    // to.
    return (uint32_t(RCC->CFGR) & RCC_PLLSOURCE_HSE) != 0u;
}

// The oscillator drives the system clock, directly or through the PLL.
bool sysclk_uses_hse()
{
    return sysclk_status() == RCC_SYSCLKSOURCE_STATUS_HSE ||
           (sysclk_status() == RCC_SYSCLKSOURCE_STATUS_PLLCLK && pll_from_hse());
}

bool sysclk_uses_hsi()
{
    return sysclk_status() == RCC_SYSCLKSOURCE_STATUS_HSI ||
           (sysclk_status() == RCC_SYSCLKSOURCE_STATUS_PLLCLK && !pll_from_hse());
}

// Waits for a ready flag to reach `on`.
HAL_StatusTypeDef wait_ready(reg32_t& reg, uint32_t flag, bool on, uint32_t timeout)
{
    // With `on` false this waits for the flag to clear, as when an oscillator is being stopped.
    return HAL_WaitForBits(reg, flag, on ? flag : 0u, HAL_GetTick(), timeout);
}

HAL_StatusTypeDef config_hse(const RCC_OscInitTypeDef& osc)
{
    assert_param(osc.HSEState == RCC_HSE_OFF || osc.HSEState == RCC_HSE_ON ||
                 osc.HSEState == RCC_HSE_BYPASS);
    assert_param(osc.HSEPredivValue <= RCC_HSE_PREDIV_DIV16);
    // While the core runs from HSE, ON and BYPASS both return HAL_OK without touching PREDIV or
    // the bypass bit.
    if (sysclk_uses_hse()) {
        // Stopping or restarting it would stop the core's clock.
        return osc.HSEState == RCC_HSE_OFF ? HAL_ERROR : HAL_OK;
    }
    // A PREDIV field value of n divides by n + 1, as HAL_RCC_GetSysClockFreq reads it back.
    HAL_ModifyReg(RCC->CFGR2, RCC_CFGR2_PREDIV_Msk, osc.HSEPredivValue & RCC_CFGR2_PREDIV_Msk);
    // Off first: HSEBYP only takes a write while the oscillator is stopped.
    RCC->CR &= ~RCC_CR_HSEON;
    // A timeout here returns with HSEON cleared and HSEBYP as it was.
    if (wait_ready(RCC->CR, RCC_CR_HSERDY, false, HSE_STARTUP_TIMEOUT) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    RCC->CR &= ~RCC_CR_HSEBYP;
    // OFF leaves the oscillator stopped and the bypass bit cleared.
    if (osc.HSEState == RCC_HSE_OFF) {
        return HAL_OK;
    }
    if (osc.HSEState == RCC_HSE_BYPASS) {
        RCC->CR |= RCC_CR_HSEBYP;
    }
    RCC->CR |= RCC_CR_HSEON;
    // The result is the wait status: HAL_OK once HSERDY sets.
    return wait_ready(RCC->CR, RCC_CR_HSERDY, true, HSE_STARTUP_TIMEOUT);
}

void set_hsi_trim(uint32_t calibration)
{
    // Only the trim field changes; the rest of CR keeps its value.
    HAL_ModifyReg(RCC->CR, RCC_CR_HSITRIM_Msk, (calibration << RCC_CR_HSITRIM_Pos) & RCC_CR_HSITRIM_Msk);
}

HAL_StatusTypeDef config_hsi(const RCC_OscInitTypeDef& osc)
{
    assert_param(osc.HSIState == RCC_HSI_OFF || osc.HSIState == RCC_HSI_ON);
    assert_param(osc.HSICalibrationValue <= (RCC_CR_HSITRIM_Msk >> RCC_CR_HSITRIM_Pos));
    // While HSI clocks the core, only the trim can change; asking for it off gives HAL_ERROR with
    // nothing changed.
    if (sysclk_uses_hsi()) {
        if (osc.HSIState != RCC_HSI_ON) {
            return HAL_ERROR;
        }
        set_hsi_trim(osc.HSICalibrationValue);
        return HAL_OK;
    }
    if (osc.HSIState == RCC_HSI_OFF) {
        RCC->CR &= ~RCC_CR_HSION;
        // Returns whether HSIRDY dropped within the timeout.
        return wait_ready(RCC->CR, RCC_CR_HSIRDY, false, HSI_TIMEOUT_VALUE);
    }
    RCC->CR |= RCC_CR_HSION;
    if (wait_ready(RCC->CR, RCC_CR_HSIRDY, true, HSI_TIMEOUT_VALUE) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    // The trim is written only once HSI runs; a timeout leaves the old trim.
    set_hsi_trim(osc.HSICalibrationValue);
    return HAL_OK;
}

HAL_StatusTypeDef config_lsi(const RCC_OscInitTypeDef& osc)
{
    assert_param(osc.LSIState == RCC_LSI_OFF || osc.LSIState == RCC_LSI_ON);
    if (osc.LSIState == RCC_LSI_ON) {
        RCC->CSR |= RCC_CSR_LSION;
    } else {
        RCC->CSR &= ~RCC_CSR_LSION;
    }
    // Both directions wait: for LSIRDY to set when on, to clear when off.
    return wait_ready(RCC->CSR, RCC_CSR_LSIRDY, osc.LSIState == RCC_LSI_ON, LSI_TIMEOUT_VALUE);
}

bool pll_matches(const RCC_PLLInitTypeDef& pll)
{
    const uint32_t cfgr = RCC->CFGR;
    // The fields are compared as masked raw bits, so PLLSource and PLLMUL must be given in their
    // register positions.
    return (cfgr & RCC_CFGR_PLLSRC_Msk) == pll.PLLSource && (cfgr & RCC_CFGR_PLLMUL_Msk) == pll.PLLMUL;
}

HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef& pll)
{
    assert_param(pll.PLLState == RCC_PLL_OFF || pll.PLLState == RCC_PLL_ON);
    // The core runs on the PLL, so it is never stopped here.
    if (sysclk_status() == RCC_SYSCLKSOURCE_STATUS_PLLCLK) {
        // The core runs on it: only a request for what is already set passes.
        return pll.PLLState == RCC_PLL_ON && pll_matches(pll) ? HAL_OK : HAL_ERROR;
    }
    // Source and multiplier only take a write while the PLL is stopped.
    RCC->CR &= ~RCC_CR_PLLON;
    // A timeout returns with PLLON cleared.
    if (wait_ready(RCC->CR, RCC_CR_PLLRDY, false, PLL_TIMEOUT_VALUE) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    // OFF returns with the PLL stopped and its source and multiplier unchanged.
    if (pll.PLLState == RCC_PLL_OFF) {
        return HAL_OK;
    }
    assert_param(pll.PLLSource == RCC_PLLSOURCE_HSI || pll.PLLSource == RCC_PLLSOURCE_HSE);
    assert_param(pll.PLLMUL <= RCC_PLL_MUL16 && (pll.PLLMUL & ~RCC_CFGR_PLLMUL_Msk) == 0u);
    // PLLXTPRE is left alone: it mirrors PREDIV bit 0.
    HAL_ModifyReg(RCC->CFGR, RCC_CFGR_PLLSRC_Msk | RCC_CFGR_PLLMUL_Msk,
                  (pll.PLLSource & RCC_CFGR_PLLSRC_Msk) | (pll.PLLMUL & RCC_CFGR_PLLMUL_Msk));
    RCC->CR |= RCC_CR_PLLON;
    // HAL_OK once PLLRDY sets, else the timeout status.
    return wait_ready(RCC->CR, RCC_CR_PLLRDY, true, PLL_TIMEOUT_VALUE);
}

constexpr uint32_t ALL_OSCILLATORS =
    RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_LSE | RCC_OSCILLATORTYPE_LSI;

} // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct)
{
    if (RCC_OscInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
    // The order below is HSE, HSI, LSI, LSE, then PLL. The first failure skips the rest, and the
    // PLL comes last so its source is already running.
    assert_param((osc.OscillatorType & ~ALL_OSCILLATORS) == 0u);
    HAL_StatusTypeDef status = HAL_OK;
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0u) {
        status = config_hse(osc);
    }
    if (status == HAL_OK && (osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0u) {
        status = config_hsi(osc);
    }
    if (status == HAL_OK && (osc.OscillatorType & RCC_OSCILLATORTYPE_LSI) != 0u) {
        status = config_lsi(osc);
    }
    if (status == HAL_OK && (osc.OscillatorType & RCC_OSCILLATORTYPE_LSE) != 0u) {
        // Starting the LSE needs the backup domain opened; not done here.
        assert_param(osc.LSEState == RCC_LSE_OFF);
        status = osc.LSEState == RCC_LSE_OFF ? HAL_OK : HAL_ERROR;
    }
    // RCC_PLL_NONE leaves the PLL completely untouched.
    if (status == HAL_OK && osc.PLL.PLLState != RCC_PLL_NONE) {
        status = config_pll(osc.PLL);
    }
    return status;
}

namespace {

HAL_StatusTypeDef set_flash_latency(uint32_t latency)
{
    __HAL_FLASH_SET_LATENCY(latency);
    // The new wait states must be in force before the clock goes faster.
    return __HAL_FLASH_GET_LATENCY() == latency ? HAL_OK : HAL_ERROR;
}

bool source_ready(uint32_t source)
{
    const uint32_t cr = RCC->CR;
    switch (source) {
    case RCC_SYSCLKSOURCE_HSE:
        return (cr & RCC_CR_HSERDY) != 0u;
    case RCC_SYSCLKSOURCE_PLLCLK:
        return (cr & RCC_CR_PLLRDY) != 0u;
    default:
        // The default covers HSI and any value not matched above.
        return (cr & RCC_CR_HSIRDY) != 0u;
    }
}

HAL_StatusTypeDef switch_sysclk(uint32_t source)
{
    assert_param(source <= RCC_SYSCLKSOURCE_PLLCLK);
    if (!source_ready(source)) {
        // A source not ready gives HAL_ERROR with SW unchanged.
        return HAL_ERROR;
    }
    HAL_ModifyReg(RCC->CFGR, RCC_CFGR_SW_Msk, source & RCC_CFGR_SW_Msk);
    // SWS reports the source in the same encoding as SW, SWS_Pos higher. This waits until the
    // hardware has actually switched.
    return HAL_WaitForBits(RCC->CFGR, RCC_CFGR_SWS_Msk, source << RCC_CFGR_SWS_Pos, HAL_GetTick(),
                           CLOCKSWITCH_TIMEOUT_VALUE);
}

bool is_hclk_div(uint32_t div)
{
    // The divider constants are ordered, so a range check covers DIV2 up to DIV512.
    return div == RCC_SYSCLK_DIV1 || (div >= RCC_SYSCLK_DIV2 && div <= RCC_SYSCLK_DIV512);
}

bool is_pclk_div(uint32_t div)
{
    return div == RCC_HCLK_DIV1 || (div >= RCC_HCLK_DIV2 && div <= RCC_HCLK_DIV16);
}

void set_ahb_divider(const RCC_ClkInitTypeDef& clk)
{
    assert_param(is_hclk_div(clk.AHBCLKDivider));
    // The APB clocks must not exceed their limits while HCLK changes: they
    // go to the slowest setting until their own turn comes.
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) {
        // Only the APB clocks being set here are slowed; the rest keep their dividers.
        HAL_ModifyReg(RCC->CFGR, RCC_CFGR_PPRE1_Msk, RCC_HCLK_DIV16);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0u) {
        HAL_ModifyReg(RCC->CFGR, RCC_CFGR_PPRE2_Msk, RCC_HCLK_DIV16 << 3);
    }
    // HPRE changes only after the APB dividers are at their slowest.
    HAL_ModifyReg(RCC->CFGR, RCC_CFGR_HPRE_Msk, clk.AHBCLKDivider & RCC_CFGR_HPRE_Msk);
}

void set_apb_dividers(const RCC_ClkInitTypeDef& clk)
{
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) {
        assert_param(is_pclk_div(clk.APB1CLKDivider));
        HAL_ModifyReg(RCC->CFGR, RCC_CFGR_PPRE1_Msk, clk.APB1CLKDivider & RCC_CFGR_PPRE1_Msk);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0u) {
        assert_param(is_pclk_div(clk.APB2CLKDivider));
        // The APB2 field is the APB1 field three bits higher.
        HAL_ModifyReg(RCC->CFGR, RCC_CFGR_PPRE2_Msk, (clk.APB2CLKDivider << 3) & RCC_CFGR_PPRE2_Msk);
    }
}

constexpr uint32_t ALL_CLOCKS =
    RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;

} // namespace

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency)
{
    if (RCC_ClkInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
    assert_param(clk.ClockType != 0u && (clk.ClockType & ~ALL_CLOCKS) == 0u);
    assert_param(FLatency <= FLASH_LATENCY_2);
    // More wait states before the clock speeds up, fewer only after it
    // has slowed down.
    if (FLatency > __HAL_FLASH_GET_LATENCY() && set_flash_latency(FLatency) != HAL_OK) {
        return HAL_ERROR;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0u) {
        // HCLK's divider is set before the switch, so a faster SYSCLK never reaches the bus
        // undivided.
        set_ahb_divider(clk);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u) {
        const HAL_StatusTypeDef status = switch_sysclk(clk.SYSCLKSource);
        if (status != HAL_OK) {
            // On failure the new HCLK divider, any raised latency and APB dividers at DIV16 stay
            // in force.
            return status;
        }
    }
    // Latency is lowered only after the switch has slowed the clock.
    if (FLatency < __HAL_FLASH_GET_LATENCY() && set_flash_latency(FLatency) != HAL_OK) {
        return HAL_ERROR;
    }
    // The APB dividers go last, replacing the DIV16 set earlier.
    set_apb_dividers(clk);
    // This refreshes SystemCoreClock, which HAL_RCC_GetHCLKFreq returns.
    SystemCoreClockUpdate();
    // The tick is rebuilt for the new HCLK, and its status is the result.
    return HAL_InitTick(uwTickPrio);
}

uint32_t HAL_RCC_GetSysClockFreq()
{
    const uint32_t cfgr = RCC->CFGR;
    if ((cfgr & RCC_CFGR_SWS_Msk) == RCC_SYSCLKSOURCE_STATUS_HSE) {
        return HSE_VALUE;
    }
    // Any status other than HSE or PLL is reported as HSI.
    if ((cfgr & RCC_CFGR_SWS_Msk) != RCC_SYSCLKSOURCE_STATUS_PLLCLK) {
        return HSI_VALUE;
    }
    // The last PLLMUL value also means x16.
    uint32_t mul = ((cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos) + 2u;
    if (mul > 16u) {
        mul = 16u;
    }
    if ((cfgr & RCC_PLLSOURCE_HSE) != 0u) {
        const uint32_t prediv = (uint32_t(RCC->CFGR2) & RCC_CFGR2_PREDIV_Msk) + 1u;
        // Dividing first drops any remainder. Example: 8 MHz, PREDIV field 0, ×9 gives 72 MHz.
        return HSE_VALUE / prediv * mul;
    }
    // On the HSI path the input is HSI halved: HSI_VALUE / 2 × mul.
    return HSI_VALUE / 2u * mul;
}

uint32_t HAL_RCC_GetHCLKFreq()
{
    // Current only after SystemCoreClockUpdate, which HAL_RCC_ClockConfig calls.
    return SystemCoreClock;
}

uint32_t HAL_RCC_GetPCLK1Freq()
{
    const uint32_t ppre1 = (uint32_t(RCC->CFGR) & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos;
    // The table turns the PPRE1 field into a right-shift count on HCLK.
    return HAL_RCC_GetHCLKFreq() >> APBPrescTable[ppre1];
}

uint32_t HAL_RCC_GetPCLK2Freq()
{
    const uint32_t ppre2 = (uint32_t(RCC->CFGR) & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos;
    // PPRE2 uses the same table and encoding, read from its own field.
    return HAL_RCC_GetHCLKFreq() >> APBPrescTable[ppre2];
}
