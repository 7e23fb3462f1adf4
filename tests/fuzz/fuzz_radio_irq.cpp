// The radio driver's interrupt handler (radio_irq_handler) meeting hostile
// chip contents. The driver starts an operation as the engine asks for it
// (LoRa single or continuous reception or transmission, FSK reception or
// transmission, with the input's radio parameters); then, with interrupts
// held off, the input sets the simulated SX1276's registers as a broken or
// hostile chip might show them (IRQ flags in any combination, RxNbBytes,
// the FIFO pointers, the payload lengths, the implicit-header bit, packet
// SNR and RSSI, every value 0 to 255, and the FIFO's contents), raises a
// DIO line and calls the handler, as the board's EXTI path would. Lifting
// the lock then lets the line's own pending interrupt in, as on the chip.
//
// Checks: an interrupt whose flags show no end of the operation under way
// (a spurious edge) changes nothing: no field of the record, not the chip's
// mode, and no job runs. Otherwise the handler writes no field of the MAC
// record but the ones it reports into (txend; dataLen, frame, rxtime, snr,
// rssi); a reception longer than the frame buffer, or empty, reads as
// nothing received; a frame taken is the chip's FIFO from its read pointer
// (FSK: after the length byte that leads it); the chip is left asleep with
// its flags cleared; the engine's job runs once afterwards. Firmware state
// outside the record is not touched.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "fuzz_board.h"
#include "kelo_internal.h"
#include "sx1276.h"

namespace {

namespace r = sim::sx1276;

int g_jobRuns;
void countRun(osjob_t*)
{
    g_jobRuns++;
}

enum class Op { LoraRx, LoraRxOn, LoraTx, FskRx, FskTx, Count };

bool lora(Op op)
{
    return op == Op::LoraRx || op == Op::LoraRxOn || op == Op::LoraTx;
}

// The engine's side: parameters for the operation, then os_radio.
void startOperation(FuzzedDataProvider& in, Op op)
{
    KELO.freq = EU868_F1;
    KELO.txpow = in.ConsumeIntegral<s1_t>();
    KELO.rxsyms = in.ConsumeIntegralInRange<u1_t>(MINRX_SYMS, 0xFF);
    KELO.rxtime = os_getTime();
    if (lora(op)) {
        // One by one: the order of the reads must not depend on the compiler.
        const u1_t sf = in.ConsumeIntegralInRange<u1_t>(SF7, SF12);
        const u1_t bw = in.ConsumeIntegralInRange<u1_t>(BW125, BW500);
        const u1_t cr = in.ConsumeIntegralInRange<u1_t>(CR_4_5, CR_4_8);
        const u1_t implicitLength = in.ConsumeIntegral<u1_t>();
        const bool nocrc = in.ConsumeBool();
        KELO.rps = MAKERPS(sf, bw, cr, implicitLength, nocrc);
    } else {
        KELO.rps = MAKERPS(FSK, BW125, CR_4_5, 0, 0);
    }
    KELO.dataLen = in.ConsumeIntegralInRange<u1_t>(0, MAX_LEN_FRAME);
    switch (op) {
    case Op::LoraRx:
    case Op::FskRx: os_radio(RADIO_RX); break;
    case Op::LoraRxOn: os_radio(RADIO_RXON); break;
    default: os_radio(RADIO_TX); break;
    }
}

// What the hostile chip shows; the handler's outcome follows from it.
struct Chip {
    u1_t flags1 = 0;  // LoRa RegIrqFlags, or FSK RegIrqFlags1
    u1_t flags2 = 0;  // FSK RegIrqFlags2
    u1_t length = 0;  // what the driver reads as the frame's length
    u1_t readFrom = 0;  // LoRa: the FIFO index of the frame; FSK: 1, past the length byte
    fuzz::Bytes fifo;
};

Chip pokeLora(FuzzedDataProvider& in, sim::Sx1276& chip)
{
    Chip c;
    c.flags1 = in.ConsumeIntegral<u1_t>();
    const u1_t nbBytes = in.ConsumeIntegral<u1_t>();
    const u1_t payloadLength = in.ConsumeIntegral<u1_t>();
    c.readFrom = in.ConsumeIntegral<u1_t>();
    chip.poke(r::LORA_IRQ_FLAGS, c.flags1);
    chip.poke(r::LORA_IRQ_FLAGS_MASK, in.ConsumeIntegral<u1_t>());
    chip.poke(r::LORA_RX_NB_BYTES, nbBytes);
    chip.poke(r::LORA_PAYLOAD_LENGTH, payloadLength);
    chip.poke(r::LORA_FIFO_RX_CURRENT_ADDR, c.readFrom);
    chip.poke(r::LORA_FIFO_ADDR_PTR, in.ConsumeIntegral<u1_t>());
    chip.poke(r::LORA_PKT_SNR_VALUE, in.ConsumeIntegral<u1_t>());
    chip.poke(r::LORA_PKT_RSSI_VALUE, in.ConsumeIntegral<u1_t>());
    u1_t mc1 = chip.peek(r::LORA_MODEM_CONFIG1);
    if (in.ConsumeBool()) {
        mc1 ^= 0x01;  // the implicit-header bit, against what the driver set
        chip.poke(r::LORA_MODEM_CONFIG1, mc1);
    }
    c.length = (mc1 & 0x01) ? payloadLength : nbBytes;
    c.fifo = in.ConsumeBytes<uint8_t>(256);
    c.fifo.resize(256, 0xA5);
    chip.poke_fifo(c.fifo);
    return c;
}

Chip pokeFsk(FuzzedDataProvider& in, sim::Sx1276& chip)
{
    Chip c;
    c.flags1 = in.ConsumeIntegral<u1_t>();
    c.flags2 = in.ConsumeIntegral<u1_t>();
    c.length = in.ConsumeIntegral<u1_t>();
    chip.poke(r::FSK_IRQ_FLAGS1, c.flags1);
    chip.poke(r::FSK_IRQ_FLAGS2, c.flags2);
    chip.poke(r::FSK_PAYLOAD_LENGTH, in.ConsumeIntegral<u1_t>());
    c.fifo = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, r::FSK_FIFO_BYTES));
    chip.poke_fifo(c.fifo);
    // The length byte leads the frame; an empty FIFO reads 0.
    c.length = c.fifo.empty() ? 0 : c.fifo[0];
    c.readFrom = 1;
    return c;
}

// The frame the chip holds for the driver: from the read pointer on (the
// LoRa FIFO wraps), zeros past the end of the FSK FIFO.
u1_t fifoByte(const Chip& c, bool isLora, int i)
{
    if (isLora) {
        return c.fifo[u1_t(c.readFrom + i)];
    }
    const size_t at = size_t(c.readFrom) + size_t(i);
    return at < c.fifo.size() ? c.fifo[at] : 0;
}

// What the flags say of the operation under way: each flag counts only for
// the operation it ends.
struct Ending {
    bool sent = false;
    bool received = false;
    bool timedOut = false;
    bool any() const { return sent || received || timedOut; }
};

Ending endingOf(const Chip& c, Op op)
{
    Ending e;
    switch (op) {
    case Op::LoraTx: e.sent = (c.flags1 & r::IRQ_TX_DONE) != 0; break;
    case Op::FskTx: e.sent = (c.flags2 & r::FSK2_PACKET_SENT) != 0; break;
    case Op::LoraRx:
        e.received = (c.flags1 & r::IRQ_RX_DONE) != 0;
        e.timedOut = !e.received && (c.flags1 & r::IRQ_RX_TIMEOUT) != 0;
        break;
    case Op::LoraRxOn: e.received = (c.flags1 & r::IRQ_RX_DONE) != 0; break;
    case Op::FskRx:
        e.received = (c.flags2 & r::FSK2_PAYLOAD_READY) != 0;
        e.timedOut = !e.received && (c.flags1 & r::FSK1_TIMEOUT) != 0;
        break;
    default: break;
    }
    return e;
}

void checkOutcome(const kelo_t& before, const Chip& c, bool isLora, const Ending& e)
{
    if (!e.any()) {
        fuzz::check(std::memcmp(&before, &KELO, sizeof KELO) == 0, "a spurious interrupt changed the record");
        return;
    }
    const bool received = e.received;
    const bool timedOut = e.timedOut;
    const fuzz::Bytes rest = fuzz::recordWithout(KELO, {KELO_FIELD(txend), KELO_FIELD(dataLen), KELO_FIELD(frame),
                                                        KELO_FIELD(rxtime), KELO_FIELD(snr), KELO_FIELD(rssi),
                                                        KELO_FIELD(osjob)});
    fuzz::check(rest == fuzz::recordWithout(before, {KELO_FIELD(txend), KELO_FIELD(dataLen), KELO_FIELD(frame),
                                                     KELO_FIELD(rxtime), KELO_FIELD(snr), KELO_FIELD(rssi),
                                                     KELO_FIELD(osjob)}),
                "the handler wrote a field of the record it does not report into");
    fuzz::check(KELO.osjob.func == before.osjob.func && KELO.osjob.deadline == before.osjob.deadline,
                "the handler changed the engine's job");
    fuzz::check(KELO.dataLen <= MAX_LEN_FRAME, "a reception longer than the frame buffer");
    if (received) {
        const u1_t expected = c.length <= MAX_LEN_FRAME ? c.length : 0;
        fuzz::check(KELO.dataLen == expected, "the frame's length is not the chip's (or 0 when too long)");
        fuzz::check(KELO.dataLen != 0 || KELO.rxtime == before.rxtime, "nothing received, yet a reception time");
        for (int i = 0; i < KELO.dataLen; i++) {
            fuzz::check(KELO.frame[i] == fifoByte(c, isLora, i), "the frame taken is not the chip's FIFO");
        }
    } else if (timedOut) {
        fuzz::check(KELO.dataLen == 0, "a timeout left a frame length");
    } else {
        fuzz::check(KELO.dataLen == before.dataLen && std::memcmp(KELO.frame, before.frame, sizeof KELO.frame) == 0,
                    "the frame changed without a reception");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzz::guarded([&] {
        fuzz::Run run(true);
        sim::Sx1276& chip = *run.board.chip;
        const Op op = Op(in.ConsumeIntegralInRange<int>(0, int(Op::Count) - 1));
        const u1_t dio = in.ConsumeIntegralInRange<u1_t>(0, 2);
        const fuzz::Bytes frame = in.ConsumeBytes<uint8_t>(MAX_LEN_FRAME);
        std::copy(frame.begin(), frame.end(), KELO.frame);
        KELO.osjob.func = countRun;
        g_jobRuns = 0;
        const fuzz::OtherState other;
        // From the start on, so that the chip's own events (a short window
        // timing out) wait for the hostile contents' turn.
        hal_disableIRQs();
        startOperation(in, op);
        const Chip c = lora(op) ? pokeLora(in, chip) : pokeFsk(in, chip);
        const Ending ending = endingOf(c, op);
        const kelo_t before = KELO;
        const auto mode = chip.mode();
        radio_irq_handler(dio);
        checkOutcome(before, c, lora(op), ending);
        if (!ending.any()) {
            fuzz::check(chip.mode() == mode, "a spurious interrupt changed the chip's mode");
            // The engine ends the operation; the line's own interrupt, let
            // in now, finds nothing under way either.
            os_radio(RADIO_RST);
        }
        hal_enableIRQs();
        if (ending.any()) {
            fuzz::check(chip.mode() == r::MODE_SLEEP, "the chip is not asleep after the interrupt");
            fuzz::check(!lora(op) || chip.peek(r::LORA_IRQ_FLAGS) == 0, "LoRa interrupt flags left set");
        }
        run.board.runFor(1);
        fuzz::check(g_jobRuns == (ending.any() ? 1 : 0),
                    ending.any() ? "the engine's job did not run once after the interrupt"
                                 : "a spurious interrupt ran the engine's job");
        other.check();
    });
    return 0;
}
