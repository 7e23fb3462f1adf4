#include "pin_route.h"

#include "mcu.h"

namespace sim {

namespace {

const char* mode_name(int mode)
{
    switch (mode) {
    case GpioPort::MODE_INPUT:
        return "input";
    case GpioPort::MODE_OUTPUT:
        return "output";
    case GpioPort::MODE_ALTERNATE:
        return "alternate";
    default:
        return "analog";
    }
}

} // namespace

bool carries(Mcu& mcu, const PinRoute& route)
{
    const GpioPort* port = mcu.port(route.port);
    return port != nullptr && port->carries(route.pin, route.af);
}

std::string misrouted(Mcu& mcu, const PinRoute& route)
{
    const GpioPort* port = mcu.port(route.port);
    if (port == nullptr || port->carries(route.pin, route.af)) {
        return "";
    }
    const std::string wanted = "alternate function " + std::to_string(route.af);
    if (port->mode(route.pin) != GpioPort::MODE_ALTERNATE) {
        return std::string(route.name) + " is in " + mode_name(port->mode(route.pin)) + " mode, not " + wanted;
    }
    return std::string(route.name) + " has alternate function " + std::to_string(port->alternate(route.pin)) +
           ", not " + std::to_string(route.af);
}

} // namespace sim
