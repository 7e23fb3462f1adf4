// STM32F303xC: the peripherals this board uses, their registers and the bits
// we touch, named as the reference manual names them. Written by hand from the
// manual; tests/unit/svd_test.cpp checks every base address, register offset
// and bit position here against the chip's SVD file.
//
// The register element types (reg32_t, reg8_t) come from reg_access.h, which
// the build picks: volatile words at the real addresses on the chip, register
// objects routed to the simulator's models on the host.
#pragma once

#include <cstdint>

#include "reg_access.h"

// ---------------------------------------------------------------------------
// Memory map. Gaps between the listed blocks are reserved or hold peripherals
// this board does not use.
inline constexpr uintptr_t FLASH_BASE = 0x08000000u;  // main flash, 256 KiB
inline constexpr uintptr_t SRAM_BASE = 0x20000000u;   // SRAM, 40 KiB
inline constexpr uintptr_t PERIPH_BASE = 0x40000000u;
inline constexpr uintptr_t APB1PERIPH_BASE = PERIPH_BASE;
inline constexpr uintptr_t APB2PERIPH_BASE = PERIPH_BASE + 0x00010000u;
inline constexpr uintptr_t AHB1PERIPH_BASE = PERIPH_BASE + 0x00020000u;
inline constexpr uintptr_t AHB2PERIPH_BASE = 0x48000000u;  // GPIO ports
inline constexpr uintptr_t SCS_BASE = 0xE000E000u;        // core system control space

// APB1
inline constexpr uintptr_t TIM4_BASE = APB1PERIPH_BASE + 0x0800u;
inline constexpr uintptr_t I2C1_BASE = APB1PERIPH_BASE + 0x5400u;
// APB2
inline constexpr uintptr_t SYSCFG_BASE = APB2PERIPH_BASE + 0x0000u;
inline constexpr uintptr_t EXTI_BASE = APB2PERIPH_BASE + 0x0400u;
inline constexpr uintptr_t SPI1_BASE = APB2PERIPH_BASE + 0x3000u;
inline constexpr uintptr_t USART1_BASE = APB2PERIPH_BASE + 0x3800u;
// AHB1
inline constexpr uintptr_t RCC_BASE = AHB1PERIPH_BASE + 0x1000u;
inline constexpr uintptr_t FLASH_R_BASE = AHB1PERIPH_BASE + 0x2000u;  // flash interface registers
// AHB2
inline constexpr uintptr_t GPIOA_BASE = AHB2PERIPH_BASE + 0x0000u;
inline constexpr uintptr_t GPIOB_BASE = AHB2PERIPH_BASE + 0x0400u;
inline constexpr uintptr_t GPIOC_BASE = AHB2PERIPH_BASE + 0x0800u;
inline constexpr uintptr_t GPIOF_BASE = AHB2PERIPH_BASE + 0x1400u;
// Core
inline constexpr uintptr_t SysTick_BASE = SCS_BASE + 0x0010u;
inline constexpr uintptr_t NVIC_BASE = SCS_BASE + 0x0100u;
inline constexpr uintptr_t SCB_BASE = SCS_BASE + 0x0D00u;

// ---------------------------------------------------------------------------
// Exception and interrupt numbers. Negative: core exceptions (vector 16 + n);
// 0 and up: device interrupts, position in the vector table after the 16
// core entries. Reserved positions have no name.
enum IRQn_Type : int {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMP_STAMP_IRQn = 2,
    RTC_WKUP_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_TSC_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_2_IRQn = 18,
    USB_HP_CAN_TX_IRQn = 19,
    USB_LP_CAN_RX0_IRQn = 20,
    CAN_RX1_IRQn = 21,
    CAN_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_TIM15_IRQn = 24,
    TIM1_UP_TIM16_IRQn = 25,
    TIM1_TRG_COM_TIM17_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    USBWakeUp_IRQn = 42,
    TIM8_BRK_IRQn = 43,
    TIM8_UP_IRQn = 44,
    TIM8_TRG_COM_IRQn = 45,
    TIM8_CC_IRQn = 46,
    ADC3_IRQn = 47,
    SPI3_IRQn = 51,
    UART4_IRQn = 52,
    UART5_IRQn = 53,
    TIM6_DAC_IRQn = 54,
    TIM7_IRQn = 55,
    DMA2_Channel1_IRQn = 56,
    DMA2_Channel2_IRQn = 57,
    DMA2_Channel3_IRQn = 58,
    DMA2_Channel4_IRQn = 59,
    DMA2_Channel5_IRQn = 60,
    ADC4_IRQn = 61,
    COMP1_2_3_IRQn = 64,
    COMP4_5_6_IRQn = 65,
    COMP7_IRQn = 66,
    USB_HP_IRQn = 74,
    USB_LP_IRQn = 75,
    USBWakeUp_RMP_IRQn = 76,
    FPU_IRQn = 81,
};

// Device interrupts of the STM32F303xC: vector positions 0..81.
inline constexpr int DEVICE_IRQ_COUNT = 82;
// Bits of priority the NVIC implements (the upper four of each byte).
inline constexpr int NVIC_PRIO_BITS = 4;

// ---------------------------------------------------------------------------
// Register blocks. Members in address order; RESERVEDn fills the gaps.

struct RCC_TypeDef {
    reg32_t CR;        // 0x00 clock control
    reg32_t CFGR;      // 0x04 clock configuration
    reg32_t CIR;       // 0x08 clock interrupt
    reg32_t APB2RSTR;  // 0x0C APB2 peripheral reset
    reg32_t APB1RSTR;  // 0x10 APB1 peripheral reset
    reg32_t AHBENR;    // 0x14 AHB peripheral clock enable
    reg32_t APB2ENR;   // 0x18 APB2 peripheral clock enable
    reg32_t APB1ENR;   // 0x1C APB1 peripheral clock enable
    reg32_t BDCR;      // 0x20 backup domain control
    reg32_t CSR;       // 0x24 control/status
    reg32_t AHBRSTR;   // 0x28 AHB peripheral reset
    reg32_t CFGR2;     // 0x2C clock configuration 2 (PLL pre-divider)
    reg32_t CFGR3;     // 0x30 clock configuration 3 (peripheral kernel clocks)
};

struct FLASH_TypeDef {
    reg32_t ACR;      // 0x00 access control
    reg32_t KEYR;     // 0x04 key
    reg32_t OPTKEYR;  // 0x08 option key
    reg32_t SR;       // 0x0C status
    reg32_t CR;       // 0x10 control
    reg32_t AR;       // 0x14 address
    reg32_t RESERVED0;
    reg32_t OBR;   // 0x1C option byte
    reg32_t WRPR;  // 0x20 write protection
};

struct GPIO_TypeDef {
    reg32_t MODER;    // 0x00 mode, 2 bits a pin
    reg32_t OTYPER;   // 0x04 output type, 1 bit a pin
    reg32_t OSPEEDR;  // 0x08 output speed, 2 bits a pin
    reg32_t PUPDR;    // 0x0C pull-up/pull-down, 2 bits a pin
    reg32_t IDR;      // 0x10 input data (read only)
    reg32_t ODR;      // 0x14 output data
    reg32_t BSRR;     // 0x18 bit set/reset (write only)
    reg32_t LCKR;     // 0x1C configuration lock
    reg32_t AFR[2];   // 0x20 AFRL (pins 0-7), 0x24 AFRH (pins 8-15), 4 bits a pin
    reg32_t BRR;      // 0x28 bit reset (write only)
};

struct EXTI_TypeDef {
    reg32_t IMR1;    // 0x00 interrupt mask, lines 0-31
    reg32_t EMR1;    // 0x04 event mask
    reg32_t RTSR1;   // 0x08 rising trigger selection
    reg32_t FTSR1;   // 0x0C falling trigger selection
    reg32_t SWIER1;  // 0x10 software interrupt event
    reg32_t PR1;     // 0x14 pending (rc_w1: write 1 to clear)
    reg32_t IMR2;    // 0x18 interrupt mask, lines 32-35
    reg32_t EMR2;    // 0x1C
    reg32_t RTSR2;   // 0x20
    reg32_t FTSR2;   // 0x24
    reg32_t SWIER2;  // 0x28
    reg32_t PR2;     // 0x2C
};

struct SYSCFG_TypeDef {
    reg32_t CFGR1;      // 0x00 configuration 1
    reg32_t RCR;        // 0x04 CCM SRAM protection
    reg32_t EXTICR[4];  // 0x08-0x14 external interrupt configuration 1-4
    reg32_t CFGR2;      // 0x18 configuration 2
};

struct TIM_TypeDef {
    reg32_t CR1;    // 0x00 control 1
    reg32_t CR2;    // 0x04 control 2
    reg32_t SMCR;   // 0x08 slave mode control
    reg32_t DIER;   // 0x0C DMA/interrupt enable
    reg32_t SR;     // 0x10 status (rc_w0: write 0 to clear, 1 leaves a flag)
    reg32_t EGR;    // 0x14 event generation (write only)
    reg32_t CCMR1;  // 0x18 capture/compare mode 1
    reg32_t CCMR2;  // 0x1C capture/compare mode 2
    reg32_t CCER;   // 0x20 capture/compare enable
    reg32_t CNT;    // 0x24 counter
    reg32_t PSC;    // 0x28 prescaler (preloaded: takes effect at the next update event)
    reg32_t ARR;    // 0x2C auto-reload
    reg32_t RESERVED0;
    reg32_t CCR1;  // 0x34 capture/compare 1
    reg32_t CCR2;  // 0x38
    reg32_t CCR3;  // 0x3C
    reg32_t CCR4;  // 0x40
    reg32_t RESERVED1;
    reg32_t DCR;   // 0x48 DMA control
    reg32_t DMAR;  // 0x4C DMA address for full transfer
};

struct SPI_TypeDef {
    reg32_t CR1;      // 0x00 control 1
    reg32_t CR2;      // 0x04 control 2
    reg32_t SR;       // 0x08 status
    reg32_t DR;       // 0x0C data: an 8-bit frame is one byte access (reg_write8/reg_read8)
    reg32_t CRCPR;    // 0x10 CRC polynomial
    reg32_t RXCRCR;   // 0x14 RX CRC
    reg32_t TXCRCR;   // 0x18 TX CRC
    reg32_t I2SCFGR;  // 0x1C I2S configuration
    reg32_t I2SPR;    // 0x20 I2S prescaler
};

struct I2C_TypeDef {
    reg32_t CR1;       // 0x00 control 1
    reg32_t CR2;       // 0x04 control 2
    reg32_t OAR1;      // 0x08 own address 1
    reg32_t OAR2;      // 0x0C own address 2
    reg32_t TIMINGR;   // 0x10 timing
    reg32_t TIMEOUTR;  // 0x14 timeout
    reg32_t ISR;       // 0x18 interrupt and status
    reg32_t ICR;       // 0x1C interrupt clear (write 1 to clear the ISR flag)
    reg32_t PECR;      // 0x20 packet error checking
    reg32_t RXDR;      // 0x24 receive data
    reg32_t TXDR;      // 0x28 transmit data
};

struct USART_TypeDef {
    reg32_t CR1;   // 0x00 control 1
    reg32_t CR2;   // 0x04 control 2
    reg32_t CR3;   // 0x08 control 3
    reg32_t BRR;   // 0x0C baud rate
    reg32_t GTPR;  // 0x10 guard time and prescaler
    reg32_t RTOR;  // 0x14 receiver timeout
    reg32_t RQR;   // 0x18 request
    reg32_t ISR;   // 0x1C interrupt and status
    reg32_t ICR;   // 0x20 interrupt flag clear (write 1 to clear)
    reg32_t RDR;   // 0x24 receive data
    reg32_t TDR;   // 0x28 transmit data
};

struct SysTick_Type {
    reg32_t CTRL;   // 0x00 control and status (COUNTFLAG clears on read)
    reg32_t LOAD;   // 0x04 reload value
    reg32_t VAL;    // 0x08 current value (any write clears it to 0)
    reg32_t CALIB;  // 0x0C calibration
};

struct NVIC_Type {
    reg32_t ISER[8];  // 0x000 interrupt set-enable (write 1 to enable)
    reg32_t RESERVED0[24];
    reg32_t ICER[8];  // 0x080 interrupt clear-enable (write 1 to disable)
    reg32_t RESERVED1[24];
    reg32_t ISPR[8];  // 0x100 interrupt set-pending (write 1 to pend)
    reg32_t RESERVED2[24];
    reg32_t ICPR[8];  // 0x180 interrupt clear-pending (write 1 to clear)
    reg32_t RESERVED3[24];
    reg32_t IABR[8];  // 0x200 interrupt active bit (read only)
    reg32_t RESERVED4[56];
    reg8_t IP[240];  // 0x300 interrupt priority, one byte an interrupt
};

struct SCB_Type {
    reg32_t CPUID;  // 0x00 CPU identification
    reg32_t ICSR;   // 0x04 interrupt control and state
    reg32_t VTOR;   // 0x08 vector table offset
    reg32_t AIRCR;  // 0x0C application interrupt and reset control (writes need VECTKEY)
    reg32_t SCR;    // 0x10 system control
    reg32_t CCR;    // 0x14 configuration and control
    reg8_t SHP[12];  // 0x18 system handler priority, one byte an exception 4..15
    reg32_t SHCSR;  // 0x24 system handler control and state
    reg32_t CFSR;   // 0x28 configurable fault status
    reg32_t HFSR;   // 0x2C hard fault status
    reg32_t DFSR;   // 0x30 debug fault status
    reg32_t MMFAR;  // 0x34 memory management fault address
    reg32_t BFAR;   // 0x38 bus fault address
    reg32_t AFSR;   // 0x3C auxiliary fault status
    reg32_t PFR[2];    // 0x40 processor feature
    reg32_t DFR;       // 0x48 debug feature
    reg32_t ADR;       // 0x4C auxiliary feature
    reg32_t MMFR[4];   // 0x50 memory model feature
    reg32_t ISAR[5];   // 0x60 instruction set attributes
    reg32_t RESERVED0[5];
    reg32_t CPACR;  // 0x88 coprocessor access control
};

// ---------------------------------------------------------------------------
// The peripherals.
#define RCC peripheral_at<RCC_TypeDef>(RCC_BASE)
#define FLASH peripheral_at<FLASH_TypeDef>(FLASH_R_BASE)
#define GPIOA peripheral_at<GPIO_TypeDef>(GPIOA_BASE)
#define GPIOB peripheral_at<GPIO_TypeDef>(GPIOB_BASE)
#define GPIOC peripheral_at<GPIO_TypeDef>(GPIOC_BASE)
#define GPIOF peripheral_at<GPIO_TypeDef>(GPIOF_BASE)
#define EXTI peripheral_at<EXTI_TypeDef>(EXTI_BASE)
#define SYSCFG peripheral_at<SYSCFG_TypeDef>(SYSCFG_BASE)
#define TIM4 peripheral_at<TIM_TypeDef>(TIM4_BASE)
#define SPI1 peripheral_at<SPI_TypeDef>(SPI1_BASE)
#define I2C1 peripheral_at<I2C_TypeDef>(I2C1_BASE)
#define USART1 peripheral_at<USART_TypeDef>(USART1_BASE)
#define SysTick peripheral_at<SysTick_Type>(SysTick_BASE)
#define NVIC peripheral_at<NVIC_Type>(NVIC_BASE)
#define SCB peripheral_at<SCB_Type>(SCB_BASE)

// ---------------------------------------------------------------------------
// Bits: each field of stm32f303xc_fields.def becomes NAME_Pos (first bit),
// NAME_Msk (the field's bits in place) and NAME (the same mask, for single
// bits and for clearing a field).
#define PELAGO_FIELD(group, reg, field, pos, width)                                   \
    inline constexpr uint32_t group##_##reg##_##field##_Pos = (pos);                 \
    inline constexpr uint32_t group##_##reg##_##field##_Msk =                        \
        static_cast<uint32_t>(((uint64_t{1} << (width)) - 1u) << (pos));             \
    inline constexpr uint32_t group##_##reg##_##field = group##_##reg##_##field##_Msk;
#include "stm32f303xc_fields.def"
#undef PELAGO_FIELD
