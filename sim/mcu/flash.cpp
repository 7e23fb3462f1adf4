#include "flash.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

#include "mcu.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

constexpr uint32_t ACR = offsetof(FLASH_TypeDef, ACR);
constexpr uint32_t KEYR = offsetof(FLASH_TypeDef, KEYR);
constexpr uint32_t OPTKEYR = offsetof(FLASH_TypeDef, OPTKEYR);
constexpr uint32_t CR = offsetof(FLASH_TypeDef, CR);
constexpr uint32_t OBR = offsetof(FLASH_TypeDef, OBR);
constexpr uint32_t WRPR = offsetof(FLASH_TypeDef, WRPR);

constexpr uint32_t ACR_RESET = FLASH_ACR_PRFTBE | FLASH_ACR_PRFTBS;
constexpr uint32_t CR_RESET = 0x00000080u;    // LOCK: locked after reset
constexpr uint32_t OBR_RESET = 0xFFFFFF02u;   // erased option bytes
constexpr uint32_t WRPR_RESET = 0xFFFFFFFFu;  // no page write protected

// SYSCLK one more wait state covers.
constexpr uint32_t HZ_PER_WAIT_STATE = 24'000'000;
constexpr uint32_t MAX_WAIT_STATES = 2;

} // namespace

FlashInterface::FlashInterface(Mcu& mcu) : mcu_(mcu)
{
    words_[ACR / 4] = ACR_RESET;
    words_[CR / 4] = CR_RESET;
    words_[OBR / 4] = OBR_RESET;
    words_[WRPR / 4] = WRPR_RESET;
    mcu_.rcc.on_clock_change([this] { check_latency(); });
}

uint32_t FlashInterface::max_sysclk_hz(uint32_t wait_states)
{
    return HZ_PER_WAIT_STATE * (std::min(wait_states, MAX_WAIT_STATES) + 1);
}

void FlashInterface::check_latency()
{
    const uint32_t sysclk = mcu_.rcc.sysclk_hz();
    if (sysclk <= max_sysclk_hz(latency())) {
        return;
    }
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "SYSCLK %g MHz with FLASH_ACR.LATENCY %u (at most %g MHz): the core would read wrong "
                  "instructions from the flash",
                  sysclk / 1e6, static_cast<unsigned>(latency()), max_sysclk_hz(latency()) / 1e6);
    mcu_.violations.fault("FLASH", "flash-latency", detail);
}

uint32_t FlashInterface::latency() const
{
    return (words_[ACR / 4] & FLASH_ACR_LATENCY) >> FLASH_ACR_LATENCY_Pos;
}

uint32_t FlashInterface::read(uint32_t offset, unsigned size)
{
    const uint32_t word = offset & ~3u;
    // The key registers are write only.
    if (word / 4 >= words_.size() || word == KEYR || word == OPTKEYR) {
        return 0;
    }
    return (words_[word / 4] & access_lanes(offset, size)) >> (8u * (offset & 3u));
}

void FlashInterface::write(uint32_t offset, uint32_t value, unsigned size)
{
    const uint32_t word = offset & ~3u;
    // The option byte and write protection registers are read only.
    if (word / 4 >= words_.size() || word == OBR || word == WRPR) {
        return;
    }
    const uint32_t lanes = access_lanes(offset, size);
    uint32_t merged = (words_[word / 4] & ~lanes) | ((value << (8u * (offset & 3u))) & lanes);
    if (word == ACR) {
        // The prefetch buffer status follows its enable bit.
        merged &= ~FLASH_ACR_PRFTBS;
        if ((merged & FLASH_ACR_PRFTBE) != 0) {
            merged |= FLASH_ACR_PRFTBS;
        }
    }
    words_[word / 4] = merged;
    if (word == ACR) {
        check_latency();
    }
}

} // namespace sim
