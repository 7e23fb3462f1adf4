// The serial console and the status LED. Every byte goes out through the
// library's blocking transmit, one byte per call and no time limit, so
// nothing is buffered here: when a call returns its text has left.
#include "debug.h"

#include "main.h"
#include "ssd1306.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// Indexed by the event's value; 0 has no event. The last entry alone keeps
// its "EV_" prefix, as the names have always been printed.
constexpr const char* EVENT_NAMES[] = {
    nullptr,          "SCAN_TIMEOUT", "BEACON_FOUND", "BEACON_MISSED", "BEACON_TRACKED", "JOINING",
    "JOINED",         "RFU1",         "JOIN_FAILED",  "REJOIN_FAILED", "TXCOMPLETE",     "LOST_TSYNC",
    "RESET",          "RXCOMPLETE",   "LINK_DEAD",    "LINK_ALIVE",    "SCAN_FOUND",     "EV_TXSTART",
};
constexpr unsigned EVENT_COUNT = sizeof EVENT_NAMES / sizeof EVENT_NAMES[0];
constexpr const char UNKNOWN_EVENT[] = "EV_UNKNOWN";

// Where an event's name goes on the panel: one line of the 7x10 font.
constexpr uint8_t EVENT_X = 0;
constexpr uint8_t EVENT_Y = 28;
// A 7x10 line holds 18 characters; the longest name has 14.
constexpr unsigned LINE_CHARS = 18;

const char* event_name(int ev)
{
    // Compared as unsigned: a negative value is out of the table too.
    const auto index = static_cast<unsigned>(ev);
    if (index == 0 || index >= EVENT_COUNT) {
        return UNKNOWN_EVENT;
    }
    return EVENT_NAMES[index];
}

// The driver takes a mutable string; the names are constants.
void show_name(const char* name)
{
    char line[LINE_CHARS + 1] = {};
    for (unsigned i = 0; i < LINE_CHARS && name[i] != '\0'; ++i) {
        line[i] = name[i];
    }
    ssd1306_Fill(Black);
    ssd1306_UpdateScreen();
    ssd1306_wstr(line, EVENT_X, EVENT_Y);
}

} // namespace

void debug_init()
{
    debug_led(0);
    debug_str("\r\n============== DEBUG STARTED ==============\r\n");
}

void debug_led(int val)
{
    const bool on = (val & 0xFF) != 0;
    HAL_GPIO_WritePin(LED_GPIO_Port, LED_Pin, on ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

void debug_char(char c)
{
    const auto byte = static_cast<uint8_t>(c);
    HAL_UART_Transmit(&huart1, &byte, 1, HAL_MAX_DELAY);
}

void debug_hex(u1_t b)
{
    debug_char(HEX_DIGITS[b >> 4]);
    debug_char(HEX_DIGITS[b & 0x0F]);
}

void debug_uint(u4_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        debug_hex(static_cast<u1_t>(v >> shift));
    }
}

void debug_str(const char* str)
{
    while (*str != '\0') {
        debug_char(*str++);
    }
}

void debug_val(const char* label, u4_t val)
{
    debug_str(label);
    debug_uint(val);
    debug_str("\r\n");
}

void debug_eui(const char* label, const u1_t* eui)
{
    constexpr int EUI_BYTES = 8;
    debug_str(label);
    for (int i = EUI_BYTES - 1; i >= 0; --i) {
        debug_hex(eui[i]);
    }
    debug_str("\r\n");
}

void debug_event(int ev)
{
    const char* name = event_name(ev);
    debug_str(name);
    debug_str("\r\n");
    show_name(name);
}
