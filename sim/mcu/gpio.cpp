/*
 * Models one GPIO port as a register block plus a cached level word, levels_. Register writes
 * through write() and outside drives through drive() and release() all end in update(), which
 * recomputes each pin with compute_level, flips the changed bits of levels_, and reports each
 * change to the EXTI (except for analog pins) and then to every listener. compute_level chooses
 * between ODR, an outside driver and the pull resistor by the pin's mode and output type, and
 * idr() builds the input register from levels_.
 */
#include "gpio.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "mcu.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

constexpr uint32_t MODER = offsetof(GPIO_TypeDef, MODER);
constexpr uint32_t OTYPER = offsetof(GPIO_TypeDef, OTYPER);
constexpr uint32_t OSPEEDR = offsetof(GPIO_TypeDef, OSPEEDR);
constexpr uint32_t PUPDR = offsetof(GPIO_TypeDef, PUPDR);
constexpr uint32_t IDR = offsetof(GPIO_TypeDef, IDR);
constexpr uint32_t ODR = offsetof(GPIO_TypeDef, ODR);
constexpr uint32_t BSRR = offsetof(GPIO_TypeDef, BSRR);
constexpr uint32_t LCKR = offsetof(GPIO_TypeDef, LCKR);
constexpr uint32_t AFRL = offsetof(GPIO_TypeDef, AFR);
constexpr uint32_t AFRH = AFRL + 4;
constexpr uint32_t BRR = offsetof(GPIO_TypeDef, BRR);

constexpr int PINS = 16;
constexpr uint32_t PIN_BITS = 0xFFFFu;
constexpr uint32_t LCKR_BITS = 0x1FFFFu;  // LCK0..15 and the lock key

// Port A comes out of reset with its debug pins (PA13 SWDIO, PA14 SWCLK) in
// alternate mode, pulled and at high speed.
constexpr uint32_t PORTA_MODER_RESET = 0x28000000u;
constexpr uint32_t PORTA_OSPEEDR_RESET = 0x0C000000u;
constexpr uint32_t PORTA_PUPDR_RESET = 0x24000000u;

} // namespace

GpioPort::GpioPort(Mcu& mcu, int index)
    : mcu_(mcu),
      index_(index),
      moder_(index == 0 ? PORTA_MODER_RESET : 0u),
      ospeedr_(index == 0 ? PORTA_OSPEEDR_RESET : 0u),
      pupdr_(index == 0 ? PORTA_PUPDR_RESET : 0u)
{
    // Levels are set straight from the reset configuration, not through update(), so construction
    // reports no edges and calls no listeners.
    for (int pin = 0; pin < PINS; ++pin) {
        levels_ |= uint32_t{compute_level(pin)} << pin;
    }
}

bool GpioPort::clock_enabled() const
{
    // Shifts the port A enable bit by the index: index 1 tests the next bit up, index 5 (port F)
    // the bit five above.
    return mcu_.rcc.ahb_enabled(RCC_AHBENR_IOPAEN << index_);
}

int GpioPort::alternate(int pin) const
{
    return static_cast<int>((afr_[pin / 8] >> (4 * (pin % 8))) & 0xFu);
}

bool GpioPort::floating(int pin) const
{
    return mode(pin) == MODE_INPUT && ((driven_ >> pin) & 1u) == 0 && pull(pin) == PULL_NONE;
}

bool GpioPort::externally_set(int pin) const
{
    if ((driven_ >> pin) & 1u) {
        return (drive_levels_ >> pin) & 1u;
    }
    // Undriven: the pull resistor decides; floating reads 0.
    return pull(pin) == PULL_UP;
}

bool GpioPort::compute_level(int pin) const
{
    const bool out = (odr_ >> pin) & 1u;
    switch (mode(pin)) {
    case MODE_OUTPUT:
        // An open-drain output only pulls low; released, the line is left
        // to whoever else drives it.
        if (open_drain(pin) && out) {
            // Here the outside driver or the pull decides; with ODR at 0 the pad returns 0 below,
            // overriding any outside drive.
            return externally_set(pin);
        }
        return out;
    case MODE_ALTERNATE:
        // The peripheral, not ODR, drives an alternate pin.
        return externally_set(pin);
    case MODE_ANALOG:
        // Only an outside driver sets an analog pin's level; its pull resistor is ignored, so an
        // undriven analog pin is 0.
        return ((driven_ & drive_levels_) >> pin) & 1u;
    default:
        return externally_set(pin);
    }
}

uint32_t GpioPort::idr() const
{
    // The input buffer of an analog pin is off: it reads 0.
    uint32_t analog = 0;
    for (int pin = 0; pin < PINS; ++pin) {
        if (mode(pin) == MODE_ANALOG) {
            analog |= 1u << pin;
        }
    }
    // levels_ still holds the real level of analog pins, so listeners see their changes even
    // though IDR hides them.
    return levels_ & ~analog & PIN_BITS;
}

void GpioPort::update()
{
    for (int pin = 0; pin < PINS; ++pin) {
        const bool now = compute_level(pin);
        if (now == level(pin)) {
            continue;
        }
        // levels_ is flipped before any report, so level() already returns the new value when the
        // EXTI or a listener looks.
        levels_ ^= 1u << pin;
        if (mode(pin) != MODE_ANALOG) {
            mcu_.exti.edge(index_, pin, now);
        }
        for (const auto& [id, listener] : listeners_) {
            listener(pin, now);
        }
    }
}

void GpioPort::check_pin(int pin) const
{
    if (pin < 0 || pin >= PINS) {
        throw std::out_of_range("GPIO port " + std::to_string(index_) + " has no pin " + std::to_string(pin));
    }
}

void GpioPort::drive(int pin, bool level)
{
    check_pin(pin);
    driven_ |= 1u << pin;
    drive_levels_ = (drive_levels_ & ~(1u << pin)) | (uint32_t{level} << pin);
    update();
}

void GpioPort::release(int pin)
{
    check_pin(pin);
    driven_ &= ~(1u << pin);
    update();
}

int GpioPort::on_change(std::function<void(int pin, bool level)> listener)
{
    listeners_.emplace_back(next_listener_, std::move(listener));
    // Ids count up from 0 and are never reused, so removing one listener cannot take off a later
    // one.
    return next_listener_++;
}

void GpioPort::remove_listener(int id)
{
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

uint32_t GpioPort::read(uint32_t offset, unsigned size)
{
    uint32_t value = 0;
    switch (offset & ~3u) {
    case MODER:
        value = moder_;
        break;
    case OTYPER:
        value = otyper_;
        break;
    case OSPEEDR:
        value = ospeedr_;
        break;
    case PUPDR:
        value = pupdr_;
        break;
    case IDR:
        value = idr();
        break;
    case ODR:
        value = odr_;
        break;
    case LCKR:
        value = lckr_;
        break;
    case AFRL:
        value = afr_[0];
        break;
    case AFRH:
        value = afr_[1];
        break;
    default:
        break;  // BSRR and BRR are write only
    }
    // Keeps the bytes selected by access_lanes and shifts them down by 8 bits per byte of offset,
    // so a read at ODR + 1 returns ODR from bit 8 upward at bit 0.
    return (value & access_lanes(offset, size)) >> (8u * (offset & 3u));
}

void GpioPort::write(uint32_t offset, uint32_t value, unsigned size)
{
    const uint32_t lanes = access_lanes(offset, size);
    // Moves the value up to its byte position: a byte 0x80 written at ODR + 1 becomes 0x8000,
    // which, with lanes covering that byte, sets pin 15.
    const uint32_t bits = (value << (8u * (offset & 3u))) & lanes;
    auto store = [&](uint32_t& reg, uint32_t used) { reg = ((reg & ~lanes) | bits) & used; };
    switch (offset & ~3u) {
    case MODER:
        store(moder_, ~0u);
        break;
    case OTYPER:
        store(otyper_, PIN_BITS);
        break;
    case OSPEEDR:
        store(ospeedr_, ~0u);
        break;
    case PUPDR:
        store(pupdr_, ~0u);
        break;
    case ODR:
        store(odr_, PIN_BITS);
        break;
    case BSRR: {
        // Set wins over reset when a pin has both bits written.
        const uint32_t set = bits & PIN_BITS;
        // The upper half resets: writing 0x00010001 leaves pin 0 high.
        const uint32_t reset = bits >> 16;
        odr_ = (odr_ & ~reset) | set;
        break;
    }
    case BRR:
        odr_ &= ~(bits & PIN_BITS);
        break;
    case LCKR:
        store(lckr_, LCKR_BITS);
        break;
    case AFRL:
        store(afr_[0], ~0u);
        break;
    case AFRH:
        store(afr_[1], ~0u);
        break;
    default:
        return;  // IDR is read only
    }
    // Every accepted write recomputes the levels, so a MODER, PUPDR or OTYPER change alone can
    // produce an edge.
    update();
}

} // namespace sim
