// Board configuration: clock tree, pin map, interrupt lines and the TIM4,
// SPI1, USART1 and I2C1 peripherals, as the board has them. Results of the
// library calls are not examined: a failed set-up is not detected here.
#include "board.h"

#include "main.h"

TIM_HandleTypeDef htim4;
SPI_HandleTypeDef hspi1;
UART_HandleTypeDef huart1;
I2C_HandleTypeDef hi2c1;

namespace {

void configurePins(GPIO_TypeDef* port, uint32_t pins, uint32_t mode)
{
    GPIO_InitTypeDef init = {};
    init.Pin = pins;
    init.Mode = mode;
    init.Pull = GPIO_NOPULL;
    init.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(port, &init);
}

} // namespace

// HSE 8 MHz through the PLL x9: 72 MHz core and APB2, 36 MHz APB1 (its
// timers run at 72 MHz), USART1 on PCLK2, I2C1 on the 8 MHz HSI.
void SystemClock_Config()
{
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_HSE;
    osc.HSEState = RCC_HSE_ON;
    osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
    osc.HSIState = RCC_HSI_ON;
    osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLMUL = RCC_PLL_MUL9;
    HAL_RCC_OscConfig(&osc);

    RCC_ClkInitTypeDef clk = {};
    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2);

    RCC_PeriphCLKInitTypeDef kernel = {};
    kernel.PeriphClockSelection = RCC_PERIPHCLK_USART1 | RCC_PERIPHCLK_I2C1;
    kernel.Usart1ClockSelection = RCC_USART1CLKSOURCE_PCLK2;
    kernel.I2c1ClockSelection = RCC_I2C1CLKSOURCE_HSI;
    HAL_RCCEx_PeriphCLKConfig(&kernel);
}

void MX_GPIO_Init()
{
    __HAL_RCC_GPIOC_CLK_ENABLE();
    __HAL_RCC_GPIOF_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();

    // Every output low before it becomes an output: the radio stays in
    // reset and deselected until the drivers take over.
    HAL_GPIO_WritePin(LED_GPIO_Port, LED_Pin, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(GPIOA, RST_Pin | NSS_Pin, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(GPIOB, RST_OLED_Pin | TX_Pin | RX_Pin, GPIO_PIN_RESET);

    configurePins(LED_GPIO_Port, LED_Pin, GPIO_MODE_OUTPUT_PP);
    configurePins(GPIOA, RST_Pin | NSS_Pin, GPIO_MODE_OUTPUT_PP);
    configurePins(DIO0_GPIO_Port, DIO0_Pin, GPIO_MODE_IT_RISING);
    configurePins(GPIOB, DIO1_Pin | DIO2_Pin, GPIO_MODE_IT_RISING);
    configurePins(GPIOB, RST_OLED_Pin | TX_Pin | RX_Pin, GPIO_MODE_OUTPUT_PP);

    HAL_NVIC_SetPriority(EXTI3_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(EXTI3_IRQn);
    HAL_NVIC_SetPriority(EXTI15_10_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(EXTI15_10_IRQn);
}

// 72 MHz / 2250 = 32 000 counts a second over the full 16-bit range;
// channel 1 is the wake-up alarm (compare only, no pin). Not started here.
void MX_TIM4_Init()
{
    htim4.Instance = TIM4;
    htim4.Init.Prescaler = 2249;
    htim4.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim4.Init.Period = 65535;
    htim4.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim4.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    HAL_TIM_OC_Init(&htim4);

    TIM_MasterConfigTypeDef master = {};
    master.MasterOutputTrigger = TIM_TRGO_RESET;
    master.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
    HAL_TIMEx_MasterConfigSynchronization(&htim4, &master);

    TIM_OC_InitTypeDef oc = {};
    oc.OCMode = TIM_OCMODE_TIMING;
    oc.Pulse = 0;
    oc.OCPolarity = TIM_OCPOLARITY_HIGH;
    oc.OCFastMode = TIM_OCFAST_DISABLE;
    HAL_TIM_OC_ConfigChannel(&htim4, &oc, TIM_CHANNEL_1);
}

// SPI mode 0, 8-bit frames, MSB first, 72 MHz / 64 = 1.125 MHz; chip select
// is a GPIO driven by the board port.
void MX_SPI1_Init()
{
    hspi1.Instance = SPI1;
    hspi1.Init.Mode = SPI_MODE_MASTER;
    hspi1.Init.Direction = SPI_DIRECTION_2LINES;
    hspi1.Init.DataSize = SPI_DATASIZE_8BIT;
    hspi1.Init.CLKPolarity = SPI_POLARITY_LOW;
    hspi1.Init.CLKPhase = SPI_PHASE_1EDGE;
    hspi1.Init.NSS = SPI_NSS_SOFT;
    hspi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_64;
    hspi1.Init.FirstBit = SPI_FIRSTBIT_MSB;
    hspi1.Init.TIMode = SPI_TIMODE_DISABLE;
    hspi1.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
    hspi1.Init.CRCPolynomial = 7;
    hspi1.Init.CRCLength = SPI_CRC_LENGTH_DATASIZE;
    hspi1.Init.NSSPMode = SPI_NSS_PULSE_ENABLE;
    HAL_SPI_Init(&hspi1);
}

// The console: 115 200 baud, 8N1.
void MX_USART1_UART_Init()
{
    huart1.Instance = USART1;
    huart1.Init.BaudRate = 115200;
    huart1.Init.WordLength = UART_WORDLENGTH_8B;
    huart1.Init.StopBits = UART_STOPBITS_1;
    huart1.Init.Parity = UART_PARITY_NONE;
    huart1.Init.Mode = UART_MODE_TX_RX;
    huart1.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart1.Init.OverSampling = UART_OVERSAMPLING_16;
    huart1.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
    huart1.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
    HAL_UART_Init(&huart1);
}

// Standard mode, about 100 kHz from the 8 MHz HSI.
void MX_I2C1_Init()
{
    hi2c1.Instance = I2C1;
    hi2c1.Init.Timing = 0x2000090E;
    hi2c1.Init.OwnAddress1 = 0;
    hi2c1.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
    hi2c1.Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
    hi2c1.Init.OwnAddress2 = 0;
    hi2c1.Init.OwnAddress2Masks = I2C_OA2_NOMASK;
    hi2c1.Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
    hi2c1.Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
    HAL_I2C_Init(&hi2c1);
    HAL_I2CEx_ConfigAnalogFilter(&hi2c1, I2C_ANALOGFILTER_ENABLE);
    HAL_I2CEx_ConfigDigitalFilter(&hi2c1, 0);
}

// The library's parameter checks report here. Nothing is done: the library
// carries on with the call, as it does on the chip without a debugger.
void assert_failed(char* file, uint32_t line)
{
    (void)file;
    (void)line;
}
