// Checks our hand-written chip definitions (stm32f303xc.h and
// stm32f303xc_fields.def) against the chip's SVD file, the register map as
// data: base addresses, register offsets, struct sizes, bit fields and
// interrupt numbers. A wrong offset or bit position would otherwise only show
// on the board, as a peripheral that quietly ignores what we write. The
// simulator's register models use the same definitions, so the host tests
// cannot catch such a slip; only this comparison can.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "stm32f303xc.h"

namespace {

// ---------------------------------------------------------------------------
// The SVD file, reduced to what the checks need.

struct SvdField {
    // Field names are trimmed copies of the SVD text; pos and width are the SVD's bitOffset and
    // bitWidth in bits, stored as read with no check that they fit the register.
    std::string name;
    unsigned pos = 0;
    unsigned width = 0;
};

struct SvdRegister {
    std::string name;
    // Byte offset from the owning peripheral's base, so check_member adds that peripheral's base
    // before comparing.
    uint64_t offset = 0;
    // Width in bits: the register's own <size>, else the peripheral's, else the device's, else 32.
    unsigned size_bits = 0;
    std::vector<SvdField> fields;

    // Linear search for an exact name; the first match wins. Null when the field is absent, which
    // callers report as a failure.
    const SvdField* field(std::string_view wanted) const
    {
        for (const SvdField& f : fields) {
            if (f.name == wanted) {
                return &f;
            }
        }
        return nullptr;
    }
};

struct SvdPeripheral {
    std::string name;
    uint64_t base = 0;
    // The peripheral named by the derivedFrom attribute; left empty when the attribute is absent.
    std::string derived_from;
    std::vector<SvdRegister> registers;  // empty when derived from another
};

struct Svd {
    std::string error;  // why the file could not be used; empty when it could
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, SvdPeripheral, std::less<>> peripherals;
    // Interrupt number by name. A line that several peripherals list is stored once, after
    // parse_interrupts has checked that all of them agree.
    std::map<std::string, int64_t, std::less<>> interrupts;

    // Exact-name lookup; returns null for a name the file does not have.
    const SvdPeripheral* peripheral(std::string_view name) const
    {
        const auto it = peripherals.find(name);
        return it == peripherals.end() ? nullptr : &it->second;
    }

    // A register of a peripheral. A derived peripheral (GPIOC from GPIOB,
    // TIM4 from TIM2) has only its own base; its registers are the base
    // peripheral's.
    const SvdRegister* reg(std::string_view periph, std::string_view name) const
    {
        // Follow derivedFrom only while the current peripheral has no registers of its own. For
        // GPIOC derived from GPIOB, reg("GPIOC", "MODER") searches GPIOB's list. The depth of 8
        // bounds the walk, so a derivedFrom loop in the file ends instead of spinning.
        const SvdPeripheral* p = peripheral(periph);
        for (int depth = 0; p != nullptr && p->registers.empty() && !p->derived_from.empty() && depth < 8;
             ++depth) {
            p = peripheral(p->derived_from);
        }
        // Null when the name, or a peripheral along the chain, is unknown. A chain that stops at
        // an empty peripheral falls through to the search below, which finds nothing.
        if (p == nullptr) {
            return nullptr;
        }
        for (const SvdRegister& r : p->registers) {
            if (r.name == name) {
                return &r;
            }
        }
        return nullptr;
    }
};

// Raised for content the checks cannot use. load_svd catches only this type and turns it into
// Svd::error; other exceptions pass through.
struct SvdError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Lower-case digits from to_chars in base 16, so hex(69) is "0x45". Sixteen digits is the most a
// uint64_t needs, so the 24-char buffer is always large enough.
std::string hex(uint64_t value)
{
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, 16);
    (void)ec;
    return "0x" + std::string(text, end);
}

// Strips spaces, tabs, CR and LF from both ends. All-whitespace input gives an empty view. The
// result points into the caller's storage.
std::string_view trimmed(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// SVD numbers are decimal or 0x/0X hexadecimal.
uint64_t parse_number(const char* text, const std::string& where)
{
    // A null text is treated as empty, which the check below rejects.
    std::string_view s = trimmed(text != nullptr ? text : "");
    int base = 10;
    // The size must exceed 2, so a bare "0x" stays decimal: from_chars then reads only the "0" and
    // stops at 'x', and the end check throws. "0x1F" becomes base 16 over "1F", giving 31.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    uint64_t value = 0;
    // from_chars accepts no sign or prefix for an unsigned target. A value past uint64_t sets
    // result_out_of_range.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // Three ways to fail: empty text, an error from from_chars, or characters left after the
    // digits ("12abc" stops at 'a').
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) {
        throw SvdError(where + ": '" + (text != nullptr ? text : "") + "' is not a number");
    }
    return value;
}

// Returns a pointer into the tinyxml2 document. Each caller copies or parses it at once, before
// load_svd's document goes away.
const char* child_text(const tinyxml2::XMLElement& parent, const char* child, const std::string& where)
{
    const tinyxml2::XMLElement* e = parent.FirstChildElement(child);
    // An element that is present but empty, like <name/>, counts as absent.
    if (e == nullptr || e->GetText() == nullptr) {
        throw SvdError(where + " has no <" + child + ">");
    }
    return e->GetText();
}

uint64_t child_number(const tinyxml2::XMLElement& parent, const char* child, const std::string& where)
{
    // Appends the child's tag to the location, so a bad number reports both the place and the tag
    // that held it.
    return parse_number(child_text(parent, child, where), where + " <" + child + ">");
}

// <size> is inherited: register, else peripheral, else device.
unsigned size_or(const tinyxml2::XMLElement& e, unsigned inherited, const std::string& where)
{
    // With a device size of 32 and a peripheral without <size>, a register holding <size>16</size>
    // gets 16 and its siblings get 32.
    return e.FirstChildElement("size") != nullptr ? unsigned(child_number(e, "size", where)) : inherited;
}

SvdField parse_field(const tinyxml2::XMLElement& e, const std::string& where)
{
    SvdField f;
    f.name = trimmed(child_text(e, "name", where));
    // Errors inside the field are located by peripheral, register and field name, joined by dots.
    const std::string here = where + "." + f.name;
    f.pos = unsigned(child_number(e, "bitOffset", here));
    f.width = unsigned(child_number(e, "bitWidth", here));
    return f;
}

SvdRegister parse_register(const tinyxml2::XMLElement& e, unsigned inherited_size, const std::string& where)
{
    SvdRegister r;
    // The register's name is not known yet, so the location reads "<peripheral> register".
    r.name = trimmed(child_text(e, "name", where + " register"));
    const std::string here = where + "." + r.name;
    r.offset = child_number(e, "addressOffset", here);
    r.size_bits = size_or(e, inherited_size, here);
    // <fields> is optional. A register without it keeps an empty list, and any field lookup on it
    // then fails.
    if (const tinyxml2::XMLElement* fields = e.FirstChildElement("fields")) {
        for (auto* f = fields->FirstChildElement("field"); f != nullptr; f = f->NextSiblingElement("field")) {
            r.fields.push_back(parse_field(*f, here));
        }
    }
    return r;
}

// Reads the <interrupt> children of one peripheral element into the device-wide map.
void parse_interrupts(const tinyxml2::XMLElement& e, Svd& svd, const std::string& where)
{
    for (auto* i = e.FirstChildElement("interrupt"); i != nullptr; i = i->NextSiblingElement("interrupt")) {
        const std::string name(trimmed(child_text(*i, "name", where + " interrupt")));
        const int64_t value = int64_t(child_number(*i, "value", where + " interrupt " + name));
        // Several peripherals may list the same shared line; they must agree.
        const auto [it, added] = svd.interrupts.emplace(name, value);
        if (!added && it->second != value) {
            throw SvdError("interrupt " + name + " is listed as " + std::to_string(it->second) + " and as " +
                           std::to_string(value));
        }
    }
}

// One <peripheral>: its name, base, derivedFrom and registers. Its registers inherit its <size>,
// falling back to the device's.
void parse_peripheral(const tinyxml2::XMLElement& e, unsigned device_size, Svd& svd)
{
    SvdPeripheral p;
    p.name = trimmed(child_text(e, "name", "a peripheral"));
    p.base = child_number(e, "baseAddress", p.name);
    // Attribute returns null when derivedFrom is absent, leaving derived_from empty.
    if (const char* from = e.Attribute("derivedFrom")) {
        p.derived_from = trimmed(from);
    }
    const unsigned size = size_or(e, device_size, p.name);
    if (const tinyxml2::XMLElement* regs = e.FirstChildElement("registers")) {
        for (auto* r = regs->FirstChildElement("register"); r != nullptr; r = r->NextSiblingElement("register")) {
            p.registers.push_back(parse_register(*r, size, p.name));
        }
    }
    // Interrupts are read from every peripheral, derived ones included.
    parse_interrupts(e, svd, p.name);
    // emplace does not overwrite, so if two peripherals share a name the first one parsed is kept.
    svd.peripherals.emplace(p.name, std::move(p));
}

// Reports failure through Svd::error and does not let SvdError escape. Callers must check error
// before using the maps.
Svd load_svd(const char* path)
{
    Svd svd;
    tinyxml2::XMLDocument doc;
    // LoadFile fails when the file cannot be opened or its XML does not parse; tinyxml2's ErrorStr
    // gives the reason.
    if (doc.LoadFile(path) != tinyxml2::XML_SUCCESS) {
        svd.error = std::string("cannot read the SVD file ") + path + ": " + doc.ErrorStr();
        return svd;
    }
    try {
        const tinyxml2::XMLElement* device = doc.FirstChildElement("device");
        // Both elements must exist before any peripheral is parsed.
        if (device == nullptr || device->FirstChildElement("peripherals") == nullptr) {
            throw SvdError("no <device> with <peripherals>");
        }
        // The device-level <size>, defaulting to 32, is the root of the size inheritance.
        const unsigned size = size_or(*device, 32, "device");
        const tinyxml2::XMLElement* list = device->FirstChildElement("peripherals");
        for (auto* p = list->FirstChildElement("peripheral"); p != nullptr; p = p->NextSiblingElement("peripheral")) {
            parse_peripheral(*p, size, svd);
        }
    } catch (const SvdError& e) {
        // A parse error throws away whatever was already parsed, so a failed load leaves only the
        // error text and empty maps.
        svd = Svd{};
        svd.error = std::string("the SVD file ") + path + " is not usable: " + e.what();
    }
    return svd;
}

const Svd& svd()
{
    // A function-local static: the file is parsed once, on first use, and every test shares the
    // result.
    static const Svd loaded = load_svd(PELAGO_SVD_FILE);
    return loaded;
}

// Every check needs the file; without it each test stops with the reason.
class SvdCheck : public ::testing::Test {
protected:
    // ASSERT in SetUp keeps the test body from running when the load failed; each test reports the
    // same reason.
    void SetUp() override { ASSERT_TRUE(svd().error.empty()) << svd().error; }
};

// ---------------------------------------------------------------------------
// Base addresses.

struct BaseRow {
    // name is used only in messages; ours is the header's value; svd_peripheral is the SVD's name,
    // which can differ (FLASH_R_BASE is "Flash", SysTick_BASE is "STK").
    const char* name;
    uintptr_t ours;
    const char* svd_peripheral;
};

// Derived peripherals such as GPIOC and TIM4 carry their own base in the SVD, so they get rows of
// their own.
const BaseRow kBases[] = {
    {"RCC_BASE", RCC_BASE, "RCC"},
    {"FLASH_R_BASE", FLASH_R_BASE, "Flash"},
    {"GPIOA_BASE", GPIOA_BASE, "GPIOA"},
    {"GPIOB_BASE", GPIOB_BASE, "GPIOB"},
    {"GPIOC_BASE", GPIOC_BASE, "GPIOC"},
    {"GPIOF_BASE", GPIOF_BASE, "GPIOF"},
    {"EXTI_BASE", EXTI_BASE, "EXTI"},
    {"SYSCFG_BASE", SYSCFG_BASE, "SYSCFG_COMP_OPAMP"},
    {"TIM4_BASE", TIM4_BASE, "TIM4"},
    {"SPI1_BASE", SPI1_BASE, "SPI1"},
    {"I2C1_BASE", I2C1_BASE, "I2C1"},
    {"USART1_BASE", USART1_BASE, "USART1"},
    {"SysTick_BASE", SysTick_BASE, "STK"},
    {"NVIC_BASE", NVIC_BASE, "NVIC"},
    {"SCB_BASE", SCB_BASE, "SCB"},
};

// ADD_FAILURE rather than ASSERT, so a single run lists every mismatching base.
TEST_F(SvdCheck, BaseAddressesMatch)
{
    for (const BaseRow& row : kBases) {
        const SvdPeripheral* p = svd().peripheral(row.svd_peripheral);
        if (p == nullptr) {
            ADD_FAILURE() << row.name << ": the SVD has no peripheral " << row.svd_peripheral;
            continue;
        }
        // An exact comparison. Both values are printed in hex so the difference is easy to read.
        if (p->base != row.ours) {
            ADD_FAILURE() << row.name << " is " << hex(row.ours) << ", the SVD puts " << p->name << " at "
                          << hex(p->base);
        }
    }
}

// ---------------------------------------------------------------------------
// Register offsets and struct sizes.

static_assert(sizeof(reg32_t) == 4 && sizeof(reg8_t) == 1, "register objects must keep the chip's widths");
// offsetof is only defined for standard-layout types, and the offset tables below rely on it.
static_assert(std::is_standard_layout_v<RCC_TypeDef>);
static_assert(std::is_standard_layout_v<FLASH_TypeDef>);
static_assert(std::is_standard_layout_v<GPIO_TypeDef>);
static_assert(std::is_standard_layout_v<EXTI_TypeDef>);
static_assert(std::is_standard_layout_v<SYSCFG_TypeDef>);
static_assert(std::is_standard_layout_v<TIM_TypeDef>);
static_assert(std::is_standard_layout_v<SPI_TypeDef>);
static_assert(std::is_standard_layout_v<I2C_TypeDef>);
static_assert(std::is_standard_layout_v<USART_TypeDef>);
static_assert(std::is_standard_layout_v<SysTick_Type>);
static_assert(std::is_standard_layout_v<NVIC_Type>);
static_assert(std::is_standard_layout_v<SCB_Type>);

// The SVD does not describe these SCB registers (feature and debug
// registers of the core); their offsets are the Cortex-M4's. The members on
// either side (AFSR, CPACR) are checked against the SVD below.
static_assert(offsetof(SCB_Type, DFSR) == 0x30);
// These offsets are fixed in the source rather than read from the file; only the static_asserts
// hold them.
static_assert(offsetof(SCB_Type, PFR) == 0x40);
static_assert(offsetof(SCB_Type, DFR) == 0x48);
static_assert(offsetof(SCB_Type, ADR) == 0x4C);
static_assert(offsetof(SCB_Type, MMFR) == 0x50);
static_assert(offsetof(SCB_Type, ISAR) == 0x60);

// The NVIC word arrays must hold a bit for every device interrupt.
static_assert(std::extent_v<decltype(NVIC_Type::ISER)> * 32 >= DEVICE_IRQ_COUNT);
// IP has one byte per interrupt, so its element count must reach DEVICE_IRQ_COUNT directly, not
// times 32.
static_assert(std::extent_v<decltype(NVIC_Type::IP)> >= DEVICE_IRQ_COUNT);

// One member (or array element) of our structs and the SVD register it is.
// `instance` is the SVD peripheral the struct is placed at; the register may
// sit in another SVD peripheral (SCB's CPACR is the SVD's FPU_CPACR).
// A byte member that is one lane of a wider SVD register names the SVD field
// of that lane.
struct MemberRow {
    // member is the display name; type and type_size group rows per struct for the size check;
    // offset and size are in bytes.
    std::string member;
    const char* type;
    size_t type_size;
    size_t offset;
    size_t size;
    // instance sets the base the struct is placed at, svd_peripheral the base of the register's
    // home, and a non-empty svd_field marks a byte lane.
    std::string instance;
    std::string svd_peripheral;
    std::string svd_register;
    std::string svd_field;
};

// sizeof on declval is unevaluated, so it gives the member's width without needing an object. The
// field is left empty, so the whole register is compared.
#define MEMBER_AT(Type, member, instance, svd_periph, svd_reg)                                              \
    MemberRow{#Type "::" #member, #Type, sizeof(Type), offsetof(Type, member),                              \
              sizeof(std::declval<Type&>().member), instance, svd_periph, svd_reg, ""}
// For the usual case, where the register sits in the very peripheral the struct is placed at.
#define MEMBER(Type, member, instance, svd_reg) MEMBER_AT(Type, member, instance, instance, svd_reg)

// Element i of an array member, placed by the element stride.
#define ELEMENT(Type, member, i, instance, svd_reg, svd_field)                                               \
    MemberRow{std::string(#Type "::" #member "[") + std::to_string(i) + "]", #Type, sizeof(Type),           \
              offsetof(Type, member) + (i) * sizeof(std::declval<Type&>().member[0]),                       \
              sizeof(std::declval<Type&>().member[0]), instance, instance, svd_reg, svd_field}

void add_rcc(std::vector<MemberRow>& rows)
{
    // Each row is copied out of the initializer list into the vector.
    for (MemberRow row : {MEMBER(RCC_TypeDef, CR, "RCC", "CR"), MEMBER(RCC_TypeDef, CFGR, "RCC", "CFGR"),
                          MEMBER(RCC_TypeDef, CIR, "RCC", "CIR"), MEMBER(RCC_TypeDef, APB2RSTR, "RCC", "APB2RSTR"),
                          MEMBER(RCC_TypeDef, APB1RSTR, "RCC", "APB1RSTR"),
                          MEMBER(RCC_TypeDef, AHBENR, "RCC", "AHBENR"),
                          MEMBER(RCC_TypeDef, APB2ENR, "RCC", "APB2ENR"),
                          MEMBER(RCC_TypeDef, APB1ENR, "RCC", "APB1ENR"), MEMBER(RCC_TypeDef, BDCR, "RCC", "BDCR"),
                          MEMBER(RCC_TypeDef, CSR, "RCC", "CSR"), MEMBER(RCC_TypeDef, AHBRSTR, "RCC", "AHBRSTR"),
                          MEMBER(RCC_TypeDef, CFGR2, "RCC", "CFGR2"), MEMBER(RCC_TypeDef, CFGR3, "RCC", "CFGR3")}) {
        rows.push_back(row);
    }
}

void add_flash(std::vector<MemberRow>& rows)
{
    for (MemberRow row : {MEMBER(FLASH_TypeDef, ACR, "Flash", "ACR"), MEMBER(FLASH_TypeDef, KEYR, "Flash", "KEYR"),
                          MEMBER(FLASH_TypeDef, OPTKEYR, "Flash", "OPTKEYR"),
                          MEMBER(FLASH_TypeDef, SR, "Flash", "SR"), MEMBER(FLASH_TypeDef, CR, "Flash", "CR"),
                          MEMBER(FLASH_TypeDef, AR, "Flash", "AR"), MEMBER(FLASH_TypeDef, OBR, "Flash", "OBR"),
                          MEMBER(FLASH_TypeDef, WRPR, "Flash", "WRPR")}) {
        rows.push_back(row);
    }
}

// One struct serves every port; each port the board uses is checked, since
// the SVD describes GPIOA apart from the others.
void add_gpio(std::vector<MemberRow>& rows)
{
    // Each port is checked. For GPIOB, GPIOC and GPIOF the SVD lookup follows derivedFrom, while
    // instance and home are the same port, so the expected offset reduces to the register's
    // addressOffset.
    for (const char* port : {"GPIOA", "GPIOB", "GPIOC", "GPIOF"}) {
        for (MemberRow row :
             {MEMBER(GPIO_TypeDef, MODER, port, "MODER"), MEMBER(GPIO_TypeDef, OTYPER, port, "OTYPER"),
              MEMBER(GPIO_TypeDef, OSPEEDR, port, "OSPEEDR"), MEMBER(GPIO_TypeDef, PUPDR, port, "PUPDR"),
              MEMBER(GPIO_TypeDef, IDR, port, "IDR"), MEMBER(GPIO_TypeDef, ODR, port, "ODR"),
              MEMBER(GPIO_TypeDef, BSRR, port, "BSRR"), MEMBER(GPIO_TypeDef, LCKR, port, "LCKR"),
              ELEMENT(GPIO_TypeDef, AFR, 0, port, "AFRL", ""), ELEMENT(GPIO_TypeDef, AFR, 1, port, "AFRH", ""),
              MEMBER(GPIO_TypeDef, BRR, port, "BRR")}) {
            rows.push_back(row);
        }
    }
}

void add_exti_syscfg(std::vector<MemberRow>& rows)
{
    for (MemberRow row :
         {MEMBER(EXTI_TypeDef, IMR1, "EXTI", "IMR1"), MEMBER(EXTI_TypeDef, EMR1, "EXTI", "EMR1"),
          MEMBER(EXTI_TypeDef, RTSR1, "EXTI", "RTSR1"), MEMBER(EXTI_TypeDef, FTSR1, "EXTI", "FTSR1"),
          MEMBER(EXTI_TypeDef, SWIER1, "EXTI", "SWIER1"), MEMBER(EXTI_TypeDef, PR1, "EXTI", "PR1"),
          MEMBER(EXTI_TypeDef, IMR2, "EXTI", "IMR2"), MEMBER(EXTI_TypeDef, EMR2, "EXTI", "EMR2"),
          MEMBER(EXTI_TypeDef, RTSR2, "EXTI", "RTSR2"), MEMBER(EXTI_TypeDef, FTSR2, "EXTI", "FTSR2"),
          MEMBER(EXTI_TypeDef, SWIER2, "EXTI", "SWIER2"), MEMBER(EXTI_TypeDef, PR2, "EXTI", "PR2"),
          MEMBER(SYSCFG_TypeDef, CFGR1, "SYSCFG_COMP_OPAMP", "SYSCFG_CFGR1"),
          MEMBER(SYSCFG_TypeDef, RCR, "SYSCFG_COMP_OPAMP", "SYSCFG_RCR"),
          MEMBER(SYSCFG_TypeDef, CFGR2, "SYSCFG_COMP_OPAMP", "SYSCFG_CFGR2")}) {
        rows.push_back(row);
    }
    // The SVD numbers EXTICR from 1: element 0 is SYSCFG_EXTICR1.
    for (size_t i = 0; i < std::extent_v<decltype(SYSCFG_TypeDef::EXTICR)>; ++i) {
        rows.push_back(ELEMENT(SYSCFG_TypeDef, EXTICR, i, "SYSCFG_COMP_OPAMP",
                               "SYSCFG_EXTICR" + std::to_string(i + 1), ""));
    }
}

void add_tim(std::vector<MemberRow>& rows)
{
    // TIM4 stands for every timer that uses TIM_TypeDef. The capture/compare mode registers are
    // taken under their output-mode SVD names.
    for (MemberRow row :
         {MEMBER(TIM_TypeDef, CR1, "TIM4", "CR1"), MEMBER(TIM_TypeDef, CR2, "TIM4", "CR2"),
          MEMBER(TIM_TypeDef, SMCR, "TIM4", "SMCR"), MEMBER(TIM_TypeDef, DIER, "TIM4", "DIER"),
          MEMBER(TIM_TypeDef, SR, "TIM4", "SR"), MEMBER(TIM_TypeDef, EGR, "TIM4", "EGR"),
          MEMBER(TIM_TypeDef, CCMR1, "TIM4", "CCMR1_Output"), MEMBER(TIM_TypeDef, CCMR2, "TIM4", "CCMR2_Output"),
          MEMBER(TIM_TypeDef, CCER, "TIM4", "CCER"), MEMBER(TIM_TypeDef, CNT, "TIM4", "CNT"),
          MEMBER(TIM_TypeDef, PSC, "TIM4", "PSC"), MEMBER(TIM_TypeDef, ARR, "TIM4", "ARR"),
          MEMBER(TIM_TypeDef, CCR1, "TIM4", "CCR1"), MEMBER(TIM_TypeDef, CCR2, "TIM4", "CCR2"),
          MEMBER(TIM_TypeDef, CCR3, "TIM4", "CCR3"), MEMBER(TIM_TypeDef, CCR4, "TIM4", "CCR4"),
          MEMBER(TIM_TypeDef, DCR, "TIM4", "DCR"), MEMBER(TIM_TypeDef, DMAR, "TIM4", "DMAR")}) {
        rows.push_back(row);
    }
}

void add_serial(std::vector<MemberRow>& rows)
{
    for (MemberRow row :
         {MEMBER(SPI_TypeDef, CR1, "SPI1", "CR1"), MEMBER(SPI_TypeDef, CR2, "SPI1", "CR2"),
          MEMBER(SPI_TypeDef, SR, "SPI1", "SR"), MEMBER(SPI_TypeDef, DR, "SPI1", "DR"),
          MEMBER(SPI_TypeDef, CRCPR, "SPI1", "CRCPR"), MEMBER(SPI_TypeDef, RXCRCR, "SPI1", "RXCRCR"),
          MEMBER(SPI_TypeDef, TXCRCR, "SPI1", "TXCRCR"), MEMBER(SPI_TypeDef, I2SCFGR, "SPI1", "I2SCFGR"),
          MEMBER(SPI_TypeDef, I2SPR, "SPI1", "I2SPR"),
          MEMBER(I2C_TypeDef, CR1, "I2C1", "CR1"), MEMBER(I2C_TypeDef, CR2, "I2C1", "CR2"),
          MEMBER(I2C_TypeDef, OAR1, "I2C1", "OAR1"), MEMBER(I2C_TypeDef, OAR2, "I2C1", "OAR2"),
          MEMBER(I2C_TypeDef, TIMINGR, "I2C1", "TIMINGR"), MEMBER(I2C_TypeDef, TIMEOUTR, "I2C1", "TIMEOUTR"),
          MEMBER(I2C_TypeDef, ISR, "I2C1", "ISR"), MEMBER(I2C_TypeDef, ICR, "I2C1", "ICR"),
          MEMBER(I2C_TypeDef, PECR, "I2C1", "PECR"), MEMBER(I2C_TypeDef, RXDR, "I2C1", "RXDR"),
          MEMBER(I2C_TypeDef, TXDR, "I2C1", "TXDR"),
          MEMBER(USART_TypeDef, CR1, "USART1", "CR1"), MEMBER(USART_TypeDef, CR2, "USART1", "CR2"),
          MEMBER(USART_TypeDef, CR3, "USART1", "CR3"), MEMBER(USART_TypeDef, BRR, "USART1", "BRR"),
          MEMBER(USART_TypeDef, GTPR, "USART1", "GTPR"), MEMBER(USART_TypeDef, RTOR, "USART1", "RTOR"),
          MEMBER(USART_TypeDef, RQR, "USART1", "RQR"), MEMBER(USART_TypeDef, ISR, "USART1", "ISR"),
          MEMBER(USART_TypeDef, ICR, "USART1", "ICR"), MEMBER(USART_TypeDef, RDR, "USART1", "RDR"),
          MEMBER(USART_TypeDef, TDR, "USART1", "TDR")}) {
        rows.push_back(row);
    }
}

// The NVIC has one bit per device interrupt in each word array and one
// priority byte per interrupt; the SVD lists the words the chip implements
// (ISER0..2) and the priority words IPRn with one byte field per interrupt.
void add_nvic(std::vector<MemberRow>& rows)
{
    // Rounds up to whole words: 64 interrupts give 2, 65 give 3.
    constexpr size_t words = (DEVICE_IRQ_COUNT + 31) / 32;
    for (size_t i = 0; i < words; ++i) {
        const std::string n = std::to_string(i);
        rows.push_back(ELEMENT(NVIC_Type, ISER, i, "NVIC", "ISER" + n, ""));
        rows.push_back(ELEMENT(NVIC_Type, ICER, i, "NVIC", "ICER" + n, ""));
        rows.push_back(ELEMENT(NVIC_Type, ISPR, i, "NVIC", "ISPR" + n, ""));
        rows.push_back(ELEMENT(NVIC_Type, ICPR, i, "NVIC", "ICPR" + n, ""));
        rows.push_back(ELEMENT(NVIC_Type, IABR, i, "NVIC", "IABR" + n, ""));
    }
    for (size_t irq = 0; irq < DEVICE_IRQ_COUNT; ++irq) {
        // IP[irq] is byte irq % 4 of IPR(irq / 4). For irq 10 that is IPR2, field IPR_N2, so the
        // expected offset is IPR2's offset plus that field's bit position divided by 8.
        rows.push_back(ELEMENT(NVIC_Type, IP, irq, "NVIC", "IPR" + std::to_string(irq / 4),
                               "IPR_N" + std::to_string(irq % 4)));
    }
}

// SHP[n] is the priority byte of exception n + 4; the SVD names a byte field
// PRI_<exception> in SHPR1..3 for each exception the core has (MemManage,
// BusFault, UsageFault, SVCall, PendSV, SysTick). The debug monitor's byte
// (exception 12) is not in the SVD.
void add_scb(std::vector<MemberRow>& rows)
{
    for (MemberRow row :
         {MEMBER(SCB_Type, CPUID, "SCB", "CPUID"), MEMBER(SCB_Type, ICSR, "SCB", "ICSR"),
          MEMBER(SCB_Type, VTOR, "SCB", "VTOR"), MEMBER(SCB_Type, AIRCR, "SCB", "AIRCR"),
          MEMBER(SCB_Type, SCR, "SCB", "SCR"), MEMBER(SCB_Type, CCR, "SCB", "CCR"),
          MEMBER(SCB_Type, SHCSR, "SCB", "SHCRS"), MEMBER(SCB_Type, CFSR, "SCB", "CFSR_UFSR_BFSR_MMFSR"),
          MEMBER(SCB_Type, HFSR, "SCB", "HFSR"), MEMBER(SCB_Type, MMFAR, "SCB", "MMFAR"),
          MEMBER(SCB_Type, BFAR, "SCB", "BFAR"), MEMBER(SCB_Type, AFSR, "SCB", "AFSR"),
          MEMBER_AT(SCB_Type, CPACR, "SCB", "FPU_CPACR", "CPACR"),
          MEMBER(SysTick_Type, CTRL, "STK", "CTRL"), MEMBER(SysTick_Type, LOAD, "STK", "LOAD"),
          MEMBER(SysTick_Type, VAL, "STK", "VAL"), MEMBER(SysTick_Type, CALIB, "STK", "CALIB")}) {
        rows.push_back(row);
    }
    // n indexes SHP and n / 4 + 1 picks the SHPR register. SysTick (15) gives n = 11, so SHPR3,
    // field PRI_15.
    for (size_t exception : {4, 5, 6, 11, 14, 15}) {
        const size_t n = exception - 4;
        rows.push_back(ELEMENT(SCB_Type, SHP, n, "SCB", "SHPR" + std::to_string(n / 4 + 1),
                               "PRI_" + std::to_string(exception)));
    }
}

#undef ELEMENT
#undef MEMBER
#undef MEMBER_AT

// Builds the whole row list afresh on each call. The order only affects the order of the failure
// messages.
std::vector<MemberRow> member_rows()
{
    std::vector<MemberRow> rows;
    add_rcc(rows);
    add_flash(rows);
    add_gpio(rows);
    add_exti_syscfg(rows);
    add_tim(rows);
    add_serial(rows);
    add_nvic(rows);
    add_scb(rows);
    return rows;
}

// Checks one row; returns the offset in the struct where the SVD register
// ends (for the size check), or 0 when the row could not be placed.
uint64_t check_member(const MemberRow& row)
{
    // instance gives the base the struct is placed at; home gives the base the SVD measures the
    // register from.
    const SvdPeripheral* instance = svd().peripheral(row.instance);
    const SvdPeripheral* home = svd().peripheral(row.svd_peripheral);
    const SvdRegister* reg = svd().reg(row.svd_peripheral, row.svd_register);
    if (instance == nullptr || home == nullptr || reg == nullptr) {
        ADD_FAILURE() << row.member << ": the SVD has no register " << row.svd_peripheral << "."
                      << row.svd_register;
        return 0;
    }
    // The register's distance from the struct's base. For CPACR this is FPU_CPACR's base plus
    // CPACR's offset, minus SCB's base.
    const uint64_t reg_offset = home->base + reg->offset - instance->base;
    uint64_t expected = reg_offset;
    unsigned expected_bits = reg->size_bits;
    std::string what = row.svd_peripheral + "." + row.svd_register;
    // A byte lane: the member is one byte inside a wider SVD register.
    if (!row.svd_field.empty()) {
        const SvdField* lane = reg->field(row.svd_field);
        // The lane must start on a byte boundary for a byte member to cover it.
        if (lane == nullptr || lane->pos % 8 != 0) {
            ADD_FAILURE() << row.member << ": the SVD has no byte field " << what << "." << row.svd_field;
            return 0;
        }
        // A lane at bit 16 adds 2 bytes, and its width (8) replaces the register's width as the
        // expected size.
        expected += lane->pos / 8;
        expected_bits = lane->width;
        what += "." + row.svd_field;
    }
    if (row.offset != expected) {
        ADD_FAILURE() << row.member << " (at " << row.instance << ") is at offset " << hex(row.offset)
                      << ", the SVD puts " << what << " at " << hex(expected);
    }
    // The member's width in bits must equal the lane width or the register width, whichever
    // applies.
    if (row.size * 8 != expected_bits) {
        ADD_FAILURE() << row.member << " is " << row.size * 8 << " bits wide, the SVD's " << what << " is "
                      << expected_bits;
    }
    // Returns the end of the whole register even for a lane row, so the size check demands room
    // for the full word. The 0 returned on failure never raises an extent.
    return reg_offset + reg->size_bits / 8;
}

TEST_F(SvdCheck, RegisterOffsetsMatchAndStructsReachTheirLastRegister)
{
    // Per struct type: its sizeof, the furthest SVD register end among its rows, and that
    // register's name for the message.
    struct Extent {
        size_t size;
        uint64_t svd_end;
        std::string last;
    };
    std::map<std::string, Extent> extents;
    for (const MemberRow& row : member_rows()) {
        const uint64_t end = check_member(row);
        // try_emplace creates the entry on a type's first row and leaves it as it is on later
        // rows.
        Extent& e = extents.try_emplace(row.type, Extent{row.type_size, 0, ""}).first->second;
        // Strictly greater, so when ends tie the first register found keeps the name.
        if (end > e.svd_end) {
            e = Extent{row.type_size, end, row.svd_peripheral + "." + row.svd_register};
        }
    }
    for (const auto& [type, e] : extents) {
        // The struct may be larger than its last register; only falling short fails.
        if (e.size < e.svd_end) {
            ADD_FAILURE() << "sizeof(" << type << ") is " << hex(e.size) << ", short of " << e.last
                          << ", which ends at offset " << hex(e.svd_end);
        }
    }
}

// ---------------------------------------------------------------------------
// Bit fields: every line of the .def, and the constants the header makes of it.

struct FieldRow {
    // group, reg and field are the .def's tokens as text; pos and width are its numbers; the
    // header_ members are the three constants the header derives from the same line.
    const char* group;
    const char* reg;
    const char* field;
    unsigned pos;
    unsigned width;
    uint32_t header_pos;
    uint32_t header_msk;
    uint32_t header_name;
};

// Each PELAGO_FIELD line of the .def becomes one row. The pasted names must be constants the
// header defines, or the build stops here.
const FieldRow kFields[] = {
#define PELAGO_FIELD(group, reg, field, pos, width)                                                          \
    {#group, #reg, #field, pos, width, group##_##reg##_##field##_Pos, group##_##reg##_##field##_Msk,        \
     group##_##reg##_##field},
#include "stm32f303xc_fields.def"
#undef PELAGO_FIELD
};

// Where the SVD keeps the registers of one of our groups.
struct SvdPlace {
    std::string peripheral;
    std::string reg;
};

// Maps a .def group and register to the SVD places to check. GPIO fields are checked in all four
// ports. An unknown group gives an empty list, which the test reports.
std::vector<SvdPlace> svd_places(std::string_view group, std::string_view reg)
{
    const std::string r(reg);
    if (group == "GPIO") {
        return {{"GPIOA", r}, {"GPIOB", r}, {"GPIOC", r}, {"GPIOF", r}};
    }
    if (group == "SYSCFG") {
        return {{"SYSCFG_COMP_OPAMP", "SYSCFG_" + r}};
    }
    if (group == "TIM") {
        // The TIM capture/compare mode registers are looked up under their output-mode SVD names.
        return {{"TIM4", reg == "CCMR1" || reg == "CCMR2" ? r + "_Output" : r}};
    }
    // Tested before the generic map, so SCB's CPACR goes to FPU_CPACR while the other SCB
    // registers stay in SCB.
    if (group == "SCB" && reg == "CPACR") {
        return {{"FPU_CPACR", r}};
    }
    // Built once, on the first call that gets this far.
    static const std::map<std::string, std::string, std::less<>> peripheral = {
        {"RCC", "RCC"}, {"FLASH", "Flash"}, {"EXTI", "EXTI"},   {"SPI", "SPI1"},
        {"I2C", "I2C1"}, {"USART", "USART1"}, {"SysTick", "STK"}, {"SCB", "SCB"},
    };
    const auto it = peripheral.find(group);
    if (it == peripheral.end()) {
        return {};
    }
    return {{it->second, r}};
}

// Our names that are the reference manual's where the SVD differs: the SVD
// fields that together make up ours.
struct FieldAlias {
    const char* group;
    const char* reg;
    const char* field;
    // The SVD fields whose masks, ORed together, must equal our field's mask.
    std::vector<std::string> svd_fields;
};

// For example, I2C CR2 SADD must cover exactly the bits of SADD0, SADD1 and SADD8 taken together.
const FieldAlias kAliases[] = {
    {"SCB", "AIRCR", "VECTKEY", {"VECTKEYSTAT"}},
    {"I2C", "CR2", "SADD", {"SADD0", "SADD1", "SADD8"}},
    {"I2C", "OAR1", "OA1", {"OA1_0", "OA1_1", "OA1_8"}},
};

// The first matching alias wins; without one, the SVD name is our field name unchanged.
std::vector<std::string> svd_names_of(const FieldRow& row)
{
    for (const FieldAlias& a : kAliases) {
        if (std::string_view(a.group) == row.group && std::string_view(a.reg) == row.reg &&
            std::string_view(a.field) == row.field) {
            return a.svd_fields;
        }
    }
    return {row.field};
}

uint32_t mask_of(unsigned pos, unsigned width)
{
    // The shift is done in 64 bits so that width 32 gives 0xFFFFFFFF. pos 4, width 3 gives 0x70.
    return static_cast<uint32_t>(((uint64_t{1} << width) - 1u) << pos);
}

std::string bits(unsigned pos, unsigned width)
{
    // pos 4, width 3 prints "bits 6:4", high bit first.
    return "bits " + std::to_string(pos + width - 1) + ":" + std::to_string(pos);
}

void check_field_in(const FieldRow& row, const std::string& name, const SvdPlace& place)
{
    const SvdRegister* reg = svd().reg(place.peripheral, place.reg);
    if (reg == nullptr) {
        ADD_FAILURE() << name << ": the SVD has no register " << place.peripheral << "." << place.reg;
        return;
    }
    // The union of every SVD field that makes up ours. Only the bits covered count, not how they
    // are split among fields.
    uint32_t svd_mask = 0;
    std::string svd_desc;
    for (const std::string& svd_name : svd_names_of(row)) {
        const SvdField* f = reg->field(svd_name);
        if (f == nullptr) {
            ADD_FAILURE() << name << ": the SVD's " << place.peripheral << "." << place.reg << " has no field "
                          << svd_name;
            // Stops at the first absent SVD field for this place; the other places are still
            // checked.
            return;
        }
        svd_mask |= mask_of(f->pos, f->width);
        svd_desc += (svd_desc.empty() ? "" : " + ") + f->name + " " + bits(f->pos, f->width);
    }
    // The masks must be equal, so extra or missing bits on either side fail.
    if (svd_mask != mask_of(row.pos, row.width)) {
        ADD_FAILURE() << name << " is " << bits(row.pos, row.width) << ", the SVD's " << place.peripheral << "."
                      << place.reg << " has " << svd_desc;
    }
}

TEST_F(SvdCheck, EveryFieldMatchesTheSvdAndItsConstants)
{
    for (const FieldRow& row : kFields) {
        const std::string name = std::string(row.group) + "_" + row.reg + "_" + row.field;
        const uint32_t mask = mask_of(row.pos, row.width);
        // Reported, but the row is still checked against the header and the SVD.
        if (row.width == 0 || row.pos + row.width > 32) {
            ADD_FAILURE() << name << ": pos " << row.pos << " width " << row.width << " does not fit a word";
        }
        // The plain constant must equal the _Msk constant, and _Pos must equal the .def's
        // position.
        if (row.header_pos != row.pos || row.header_msk != mask || row.header_name != row.header_msk) {
            ADD_FAILURE() << name << ": the header gives _Pos " << row.header_pos << ", _Msk "
                          << hex(row.header_msk) << ", plain " << hex(row.header_name) << "; expected _Pos "
                          << row.pos << " and both masks " << hex(mask);
        }
        const std::vector<SvdPlace> places = svd_places(row.group, row.reg);
        if (places.empty()) {
            // With no place, the loop below does nothing, so this message is the only report for
            // the row.
            ADD_FAILURE() << name << ": no SVD peripheral is known for group " << row.group;
        }
        for (const SvdPlace& place : places) {
            check_field_in(row, name, place);
        }
    }
}

// ---------------------------------------------------------------------------
// Interrupt numbers.

struct IrqRow {
    const char* name;
    int ours;
    // ours comes from the header's IRQn_Type; svd_name is the SVD's name for the same line, which
    // often has a suffix (USART1 is "USART1_EXTI25").
    const char* svd_name;
};

// Pastes NAME_IRQn, so an enumerator the header lacks stops the build rather than failing the
// test.
#define IRQ(name, svd_name) IrqRow{#name "_IRQn", name##_IRQn, svd_name}
const IrqRow kIrqs[] = {
    IRQ(WWDG, "WWDG"),
    IRQ(PVD, "PVD"),
    IRQ(TAMP_STAMP, "TAMP_STAMP"),
    IRQ(RTC_WKUP, "RTC_WKUP"),
    IRQ(FLASH, "FLASH"),
    IRQ(RCC, "RCC"),
    IRQ(EXTI0, "EXTI0"),
    IRQ(EXTI1, "EXTI1"),
    IRQ(EXTI2_TSC, "EXTI2_TSC"),
    IRQ(EXTI3, "EXTI3"),
    IRQ(EXTI4, "EXTI4"),
    IRQ(DMA1_Channel1, "DMA1_CH1"),
    IRQ(DMA1_Channel2, "DMA1_CH2"),
    IRQ(DMA1_Channel3, "DMA1_CH3"),
    IRQ(DMA1_Channel4, "DMA1_CH4"),
    IRQ(DMA1_Channel5, "DMA1_CH5"),
    IRQ(DMA1_Channel6, "DMA1_CH6"),
    IRQ(DMA1_Channel7, "DMA1_CH7"),
    IRQ(ADC1_2, "ADC1_2"),
    IRQ(USB_HP_CAN_TX, "USB_HP_CAN_TX"),
    IRQ(USB_LP_CAN_RX0, "USB_LP_CAN_RX0"),
    IRQ(CAN_RX1, "CAN_RX1"),
    IRQ(CAN_SCE, "CAN_SCE"),
    IRQ(EXTI9_5, "EXTI9_5"),
    IRQ(TIM1_BRK_TIM15, "TIM1_BRK_TIM15"),
    IRQ(TIM1_UP_TIM16, "TIM1_UP_TIM16"),
    IRQ(TIM1_TRG_COM_TIM17, "TIM1_TRG_COM_TIM17"),
    IRQ(TIM1_CC, "TIM1_CC"),
    IRQ(TIM2, "TIM2"),
    IRQ(TIM3, "TIM3"),
    IRQ(TIM4, "TIM4"),
    IRQ(I2C1_EV, "I2C1_EV_EXTI23"),
    IRQ(I2C1_ER, "I2C1_ER"),
    IRQ(I2C2_EV, "I2C2_EV_EXTI24"),
    IRQ(I2C2_ER, "I2C2_ER"),
    IRQ(SPI1, "SPI1"),
    IRQ(SPI2, "SPI2"),
    IRQ(USART1, "USART1_EXTI25"),
    IRQ(USART2, "USART2_EXTI26"),
    IRQ(USART3, "USART3_EXTI28"),
    IRQ(EXTI15_10, "EXTI15_10"),
    IRQ(RTC_Alarm, "RTCAlarm"),
    IRQ(USBWakeUp, "USB_WKUP"),
    IRQ(TIM8_BRK, "TIM8_BRK"),
    IRQ(TIM8_UP, "TIM8_UP"),
    IRQ(TIM8_TRG_COM, "TIM8_TRG_COM"),
    IRQ(TIM8_CC, "TIM8_CC"),
    IRQ(ADC3, "ADC3"),
    IRQ(SPI3, "SPI3"),
    IRQ(UART4, "UART4_EXTI34"),
    IRQ(UART5, "UART5_EXTI35"),
    IRQ(TIM6_DAC, "TIM6_DACUNDER"),
    IRQ(TIM7, "TIM7"),
    IRQ(DMA2_Channel1, "DMA2_CH1"),
    IRQ(DMA2_Channel2, "DMA2_CH2"),
    IRQ(DMA2_Channel3, "DMA2_CH3"),
    IRQ(DMA2_Channel4, "DMA2_CH4"),
    IRQ(DMA2_Channel5, "DMA2_CH5"),
    IRQ(ADC4, "ADC4"),
    IRQ(COMP1_2_3, "COMP123"),
    IRQ(COMP4_5_6, "COMP456"),
    IRQ(COMP7, "COMP7"),
    IRQ(USB_HP, "USB_HP"),
    IRQ(USB_LP, "USB_LP"),
    IRQ(USBWakeUp_RMP, "USB_WKUP_EXTI"),
    IRQ(FPU, "FPU"),
};
#undef IRQ

// The SVD covers the whole F303 line; these interrupts belong to blocks the
// larger-memory parts have and the F303xC has not (FMC, I2C3, TIM20, SPI4).
const char* const kNotOnThisChip[] = {
    "FMC", "I2C3_EV", "I2C3_ER", "TIM20_BRK", "TIM20_UP", "TIM20_TRG_COM", "TIM20_CC", "SPI4",
};

TEST_F(SvdCheck, InterruptNumbersMatch)
{
    for (const IrqRow& row : kIrqs) {
        // A range check against the header's own count, made whether or not the SVD lists the
        // name.
        if (row.ours < 0 || row.ours >= DEVICE_IRQ_COUNT) {
            ADD_FAILURE() << row.name << " is " << row.ours << ", outside 0.." << DEVICE_IRQ_COUNT - 1;
        }
        const auto it = svd().interrupts.find(row.svd_name);
        if (it == svd().interrupts.end()) {
            ADD_FAILURE() << row.name << ": the SVD has no interrupt " << row.svd_name;
        } else if (it->second != row.ours) {
            ADD_FAILURE() << row.name << " is " << row.ours << ", the SVD's " << row.svd_name << " is "
                          << it->second;
        }
    }
}

// The other way round: an interrupt of this chip that has no name in
// IRQn_Type could not be enabled or given a priority by name.
TEST_F(SvdCheck, EveryInterruptOfTheChipIsNamed)
{
    // Every SVD interrupt must be named in kIrqs or listed in kNotOnThisChip. Both are linear
    // scans over short tables.
    for (const auto& [name, value] : svd().interrupts) {
        const bool named = std::any_of(std::begin(kIrqs), std::end(kIrqs),
                                       [&](const IrqRow& row) { return name == row.svd_name; });
        const bool absent = std::any_of(std::begin(kNotOnThisChip), std::end(kNotOnThisChip),
                                        [&](const char* other) { return name == other; });
        // An interrupt in both lists passes; only one in neither fails.
        if (!named && !absent) {
            ADD_FAILURE() << "the SVD's interrupt " << name << " (" << value << ") has no IRQn_Type name";
        }
    }
}

} // namespace
