// The application: brings the board up with its progress on the display,
// starts the MAC engine, joins the network over the air and then reports a
// reading on port 1 every 120 s. It also answers the engine's questions for
// the device's identity and root key, which come from the build settings.
#include <cstring>

#include "board.h"
#include "debug.h"
#include "kelo.h"
#include "main.h"
#include "oskelo.h"
#include "pelago_provisioning.h"
#include "ssd1306.h"

void reset_oled();
void initfunc(osjob_t* j);
u2_t readsensor();
void reportfunc(osjob_t* j);

namespace {

constexpr ostime_t REPORT_INTERVAL = sec2osticks(120);
constexpr u1_t REPORT_PORT = 1;

// The periodic report: one job, moved (never doubled) by a new join.
osjob_t reportjob;
// The report waits here until the engine has copied it. The engine's frame
// buffer would not do: a reception ending meanwhile writes into it.
u1_t report[2];

// Progress texts: a clear screen, then one line.
constexpr uint8_t STATUS_X = 0;
constexpr uint8_t STATUS_Y = 28;
constexpr uint8_t TITLE_X = 23;
constexpr uint8_t TITLE_Y = 8;

void clear_display()
{
    ssd1306_Fill(Black);
    ssd1306_UpdateScreen();
}

// The driver takes a mutable string; the texts here are constants.
void show(const char* text, uint8_t x, uint8_t y)
{
    char line[24] = {};
    std::strncpy(line, text, sizeof line - 1);
    ssd1306_wstr(line, x, y);
}

void show_status(const char* text)
{
    clear_display();
    show(text, STATUS_X, STATUS_Y);
}

void print_txcomplete()
{
    debug_str("EV_TXCOMPLETE (includes waiting for RX windows)\r\n");
    if (KELO.txrxFlags & TXRX_ACK) {
        debug_str("Received ack\r\n");
    }
    if (KELO.dataLen != 0) {
        // In decimal: a byte count reads best that way.
        char digits[4] = {};
        unsigned n = KELO.dataLen;
        int i = 3;
        do {
            digits[--i] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        debug_str("Received ");
        debug_str(digits + i);
        debug_str(" bytes of payload\r\n");
    }
}

// What the console says for each event after its name; nullptr: nothing.
const char* event_text(ev_t ev)
{
    switch (ev) {
    case EV_SCAN_TIMEOUT:
        return "EV_SCAN_TIMEOUT\r\n";
    case EV_BEACON_FOUND:
        return "EV_BEACON_FOUND\r\n";
    case EV_BEACON_MISSED:
        return "EV_BEACON_MISSED\r\n";
    case EV_BEACON_TRACKED:
        return "EV_BEACON_TRACKED\r\n";
    case EV_JOINING:
        return "try joining\r\n";
    case EV_RFU1:
        return "EV_RFU1\r\n";
    case EV_JOIN_FAILED:
        return "join failed\r\n";
    case EV_REJOIN_FAILED:
        return "EV_REJOIN_FAILED\r\n";
    case EV_LOST_TSYNC:
        return "EV_LOST_TSYNC\r\n";
    case EV_RESET:
        return "EV_RESET\r\n";
    case EV_RXCOMPLETE:
        return "EV_RXCOMPLETE\r\n";
    case EV_LINK_DEAD:
        return "EV_LINK_DEAD\r\n";
    case EV_LINK_ALIVE:
        return "EV_LINK_ALIVE\r\n";
    default:
        return "Unknown event\r\n";
    }
}

} // namespace

// Reset pulse for the display: low, high, low, then high to run.
void reset_oled()
{
    HAL_GPIO_WritePin(RST_OLED_GPIO_Port, RST_OLED_Pin, GPIO_PIN_RESET);
    HAL_Delay(50);
    HAL_GPIO_WritePin(RST_OLED_GPIO_Port, RST_OLED_Pin, GPIO_PIN_SET);
    HAL_Delay(50);
    HAL_GPIO_WritePin(RST_OLED_GPIO_Port, RST_OLED_Pin, GPIO_PIN_RESET);
    HAL_Delay(50);
    HAL_GPIO_WritePin(RST_OLED_GPIO_Port, RST_OLED_Pin, GPIO_PIN_SET);
}

// The first job: a fresh MAC, then the join, which retries on its own.
void initfunc(osjob_t* j)
{
    (void)j;
    KELO_reset();
    KELO_startJoining();
}

// The board has no sensor: a fixed reading.
u2_t readsensor()
{
    return 161;
}

// Sends one report and plans the next 120 s after this run, so a late run
// delays the ones after it.
void reportfunc(osjob_t* j)
{
    const u2_t value = readsensor();
    debug_val("val = ", value);
    report[0] = 0;
    report[1] = static_cast<u1_t>(value);
    KELO_setTxData2(REPORT_PORT, report, sizeof report, 0);
    os_setTimedCallback(j, os_getTime() + REPORT_INTERVAL, reportfunc);
}

DECL_ON_KELO_EVENT
{
    debug_event(e);
    if (e == EV_JOINED) {
        debug_led(1);
        reportfunc(&reportjob);
        return;
    }
    if (e == EV_TXCOMPLETE) {
        print_txcomplete();
        return;
    }
    debug_str(event_text(e));
}

void os_getArtEui(xref2u1_t buf)
{
    std::memcpy(buf, APPEUI, sizeof APPEUI);
}

void os_getDevEui(xref2u1_t buf)
{
    std::memcpy(buf, DEVEUI, sizeof DEVEUI);
}

void os_getDevKey(xref2u1_t buf)
{
    std::memcpy(buf, DEVKEY, sizeof DEVKEY);
}

int main()
{
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_TIM4_Init();
    MX_SPI1_Init();
    MX_USART1_UART_Init();
    MX_I2C1_Init();

    // The 32 000 Hz time base, with its overflow interrupt.
    HAL_TIM_Base_Start_IT(&htim4);
    // SPI1 stays enabled from here on; the radio driver only exchanges bytes.
    SPI1->CR1 |= SPI_CR1_SPE;

    reset_oled();
    ssd1306_Init();
    HAL_Delay(30);
    clear_display();
    HAL_Delay(10);
    show("Pelago F303", TITLE_X, TITLE_Y);
    show("OLED init pass", STATUS_X, STATUS_Y);
    HAL_Delay(100);

    show_status("os try init");
    os_init();
    HAL_Delay(30);
    show_status("LoRa init pass");

    debug_init();
    // Who this device is, so that it can be registered with a network; the
    // key is never printed.
    debug_eui("DevEUI ", DEVEUI);
    debug_eui("AppEUI ", APPEUI);
    show_status("Debug init pass");

    // Lives as long as the device: main never returns.
    osjob_t initjob;
    os_setCallback(&initjob, initfunc);
    os_runloop();
}
