// Every register of the modelled peripherals reads its reset value from the
// chip's SVD file after reset, except where the reference manual gives
// another value (listed below with the reason).
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mcu.h"
#include "stm32f303xc.h"

namespace {

struct SvdRegister {
    std::string name;
    uintptr_t address;
    uint32_t reset;
};

uint32_t number(const tinyxml2::XMLElement* e, uint32_t fallback)
{
    return e != nullptr && e->GetText() != nullptr ? uint32_t(std::stoul(e->GetText(), nullptr, 0)) : fallback;
}

const tinyxml2::XMLElement* find_peripheral(const tinyxml2::XMLElement& list, const std::string& name)
{
    for (auto* p = list.FirstChildElement("peripheral"); p != nullptr; p = p->NextSiblingElement("peripheral")) {
        const auto* n = p->FirstChildElement("name");
        if (n != nullptr && n->GetText() != nullptr && name == n->GetText()) {
            return p;
        }
    }
    return nullptr;
}

// The registers of `peripheral`, taking them from the peripheral it is
// derived from when it lists none of its own.
std::vector<SvdRegister> svd_registers(const tinyxml2::XMLDocument& doc, const std::string& peripheral)
{
    const auto* device = doc.FirstChildElement("device");
    const uint32_t default_reset = number(device->FirstChildElement("resetValue"), 0);
    const auto& list = *device->FirstChildElement("peripherals");
    const auto* p = find_peripheral(list, peripheral);
    if (p == nullptr) {
        return {};
    }
    const uintptr_t base = number(p->FirstChildElement("baseAddress"), 0);
    const auto* owner = p;
    if (p->FirstChildElement("registers") == nullptr && p->Attribute("derivedFrom") != nullptr) {
        owner = find_peripheral(list, p->Attribute("derivedFrom"));
    }
    std::vector<SvdRegister> regs;
    const auto* block = owner->FirstChildElement("registers");
    for (auto* r = block->FirstChildElement("register"); r != nullptr; r = r->NextSiblingElement("register")) {
        regs.push_back({r->FirstChildElement("name")->GetText(),
                        base + number(r->FirstChildElement("addressOffset"), 0),
                        number(r->FirstChildElement("resetValue"), default_reset)});
    }
    return regs;
}

// Where the model follows the reference manual rather than the SVD file, or
// a field holds a per-chip value.
struct Deviation {
    const char* peripheral;
    const char* reg;
    uint32_t reset;
    uint32_t compared;  // the bits checked
};
const Deviation DEVIATIONS[] = {
    // HSICAL is the factory calibration of each chip.
    {"RCC", "CR", 0x00000083u, 0xFFFF00FFu},
    // PA13 (SWDIO) leaves reset at high speed.
    {"GPIOA", "OSPEEDR", 0x0C000000u, 0xFFFFFFFFu},
    // The debug pins leave reset in their alternate function with pulls:
    // PA13 (SWDIO) pulled up reads high, PA14 (SWCLK) pulled down reads low.
    {"GPIOA", "IDR", 0x00002000u, 0x0000FFFFu},
    // The 16-bit auto-reload register resets to its full range.
    {"TIM4", "ARR", 0x0000FFFFu, 0xFFFFFFFFu},
};

void expect_resets(sim::Mcu& mcu, const tinyxml2::XMLDocument& doc, const char* peripheral)
{
    const std::vector<SvdRegister> regs = svd_registers(doc, peripheral);
    ASSERT_FALSE(regs.empty()) << peripheral;
    for (const SvdRegister& r : regs) {
        uint32_t reset = r.reset;
        uint32_t compared = 0xFFFFFFFFu;
        for (const Deviation& d : DEVIATIONS) {
            if (std::string(peripheral) == d.peripheral && r.name == d.reg) {
                reset = d.reset;
                compared = d.compared;
            }
        }
        EXPECT_EQ(mcu.bus.read(r.address, 4) & compared, reset & compared) << peripheral << "_" << r.name;
    }
}

TEST(ResetValues, ModelledRegistersReadTheirResetValues)
{
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(PELAGO_SVD_FILE), tinyxml2::XML_SUCCESS);
    sim::Mcu mcu;
    // Blocks clocked from reset first, then the others with their clocks on.
    for (const char* p : {"RCC", "Flash", "STK"}) {
        expect_resets(mcu, doc, p);
    }
    RCC->AHBENR |= RCC_AHBENR_IOPAEN | RCC_AHBENR_IOPBEN | RCC_AHBENR_IOPCEN | RCC_AHBENR_IOPFEN;
    RCC->APB2ENR |= RCC_APB2ENR_SYSCFGEN | RCC_APB2ENR_SPI1EN | RCC_APB2ENR_USART1EN;
    RCC->APB1ENR |= RCC_APB1ENR_TIM4EN | RCC_APB1ENR_I2C1EN;
    for (const char* p : {"GPIOA", "GPIOB", "GPIOC", "GPIOF", "SYSCFG_COMP_OPAMP", "EXTI", "TIM4", "SPI1", "I2C1",
                          "USART1"}) {
        expect_resets(mcu, doc, p);
    }
}

} // namespace
