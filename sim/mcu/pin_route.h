// The pads of the board that carry a peripheral's signal to the chip on the
// other side, and the alternate function that connects each (datasheet,
// alternate function table). A bus model checks its pads before a signal
// leaves: with a pad in another mode or function the line stays idle.
#pragma once

#include <string>

namespace sim {

class Mcu;

struct PinRoute {
    int port;          // 0 A, 1 B, 2 C, 5 F
    int pin;
    int af;            // the alternate function that selects the signal
    const char* name;  // "PA5 (SPI1 SCK)"
};

// Whether the pad is in alternate-function mode with the route's function.
bool carries(Mcu& mcu, const PinRoute& route);

// "" when the pad carries the signal, else what is wrong, e.g. "PA5 (SPI1
// SCK) is in input mode, not alternate function 5".
std::string misrouted(Mcu& mcu, const PinRoute& route);

} // namespace sim
