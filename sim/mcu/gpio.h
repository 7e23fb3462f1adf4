// A GPIO port: mode, output type, speed, pull and alternate function of its
// 16 pins, the output data register with its set/reset registers, and the
// level of every pin. A pin's level comes from the port when it drives the
// pin, else from an external device driving it (drive/release), else from
// its pull resistor; a pin nobody drives and without pull is floating and
// reads 0. Every level change is reported to listeners (devices that watch a
// chip-select or reset line) and, through the pin's input buffer, to the
// EXTI.
//
// As on the chip (RM0316, GPIO functional description):
// - ODR drives the pin only in output mode. In alternate-function mode the
//   selected peripheral owns the pad: the bus models (SPI, I2C, USART) ask
//   carries() whether their signal gets through, and the level the port
//   shows is the line's own (its pull or an outside driver).
// - An analog pin's input buffer is off: IDR reads 0 and the EXTI sees no
//   edge. In input, output and alternate mode the EXTI sees the pin's level.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"

namespace sim {

class Mcu;

class GpioPort : public Peripheral {
public:
    // MODER values of a pin.
    static constexpr int MODE_INPUT = 0;
    static constexpr int MODE_OUTPUT = 1;
    static constexpr int MODE_ALTERNATE = 2;
    static constexpr int MODE_ANALOG = 3;
    // PUPDR values of a pin.
    static constexpr int PULL_NONE = 0;
    static constexpr int PULL_UP = 1;
    static constexpr int PULL_DOWN = 2;

    // `index`: 0 port A, 1 B, 2 C, 5 F.
    GpioPort(Mcu& mcu, int index);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    bool clock_enabled() const override;

    int index() const { return index_; }

    bool level(int pin) const { return (levels_ >> pin) & 1u; }
    int mode(int pin) const { return field2(moder_, pin); }
    int pull(int pin) const { return field2(pupdr_, pin); }
    int speed(int pin) const { return field2(ospeedr_, pin); }
    int alternate(int pin) const;
    bool open_drain(int pin) const { return (otyper_ >> pin) & 1u; }
    // Whether the pad is in alternate-function mode with function `af`: the
    // only way a peripheral's signal reaches the pin.
    bool carries(int pin, int af) const { return mode(pin) == MODE_ALTERNATE && alternate(pin) == af; }
    // An input pin that nothing drives and no resistor pulls.
    bool floating(int pin) const;

    // An external device drives the pin to `level`, or lets go of it.
    void drive(int pin, bool level);
    void release(int pin);

    // Called with the pin and its new level on every level change, whoever
    // caused it. Several listeners may watch one port; the returned id takes
    // one off again (a device that goes away before the board).
    int on_change(std::function<void(int pin, bool level)> listener);
    void remove_listener(int id);

private:
    static int field2(uint32_t reg, int pin) { return static_cast<int>((reg >> (2 * pin)) & 3u); }
    // Devices name pins by number: a wrong one is a fault of the wiring.
    void check_pin(int pin) const;
    bool externally_set(int pin) const;
    bool compute_level(int pin) const;
    uint32_t idr() const;
    // Recomputes every pin's level and reports the changes.
    void update();

    Mcu& mcu_;
    int index_;
    uint32_t moder_;
    uint32_t otyper_ = 0;
    uint32_t ospeedr_;
    uint32_t pupdr_;
    uint32_t odr_ = 0;
    uint32_t lckr_ = 0;
    uint32_t afr_[2] = {0, 0};
    uint32_t driven_ = 0;       // pins an external device drives
    uint32_t drive_levels_ = 0;  // and the levels it drives them to
    uint32_t levels_ = 0;
    std::vector<std::pair<int, std::function<void(int, bool)>>> listeners_;
    int next_listener_ = 0;
};

} // namespace sim
