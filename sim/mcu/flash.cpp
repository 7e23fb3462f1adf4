#include "flash.h"

#include <cstddef>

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

} // namespace

FlashInterface::FlashInterface(Mcu&)
{
    words_[ACR / 4] = ACR_RESET;
    words_[CR / 4] = CR_RESET;
    words_[OBR / 4] = OBR_RESET;
    words_[WRPR / 4] = WRPR_RESET;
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
}

} // namespace sim
