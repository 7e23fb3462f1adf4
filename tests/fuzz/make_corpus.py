#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz harnesses into corpus/<harness>/.

Each seed is built field by field in the order the harness reads its input
(libFuzzer's FuzzedDataProvider: numbers come from the end of the input,
byte strings from the front), so that it starts the fuzzer on a meaningful
path: a valid frame, each MAC command, each chip interrupt, each engine
state. Files named finding-* are inputs that once failed; they are kept by
hand, not written here. Run from anywhere: tests/fuzz/make_corpus.py
"""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
DEVADDR = 0x26011BDA


class Seed:
    """One input: an optional first byte the harness reads itself, then the
    provider's data."""

    def __init__(self, mode=None):
        self.head = bytearray() if mode is None else bytearray([mode])
        self.front = bytearray()
        self.tail = []  # provider numbers, in the order they are read

    def num(self, value, lo, hi, bits):
        """ConsumeIntegralInRange<T>(lo, hi) reading `value` (T has `bits`)."""
        r, span = value - lo, hi - lo
        assert 0 <= r <= span, (value, lo, hi)
        n = 0
        while n * 8 < bits and (span >> (n * 8)) > 0:
            n += 1
        # The first byte read is the most significant.
        self.tail += [(r >> (8 * (n - 1 - i))) & 0xFF for i in range(n)]
        return self

    def u8(self, v):
        return self.num(v, 0, 0xFF, 8)

    def s8(self, v):
        return self.num(v, -128, 127, 8)

    def u16(self, v):
        return self.num(v, 0, 0xFFFF, 16)

    def u32(self, v):
        return self.num(v, 0, 0xFFFFFFFF, 32)

    def s32(self, v):
        return self.num(v, -(1 << 31), (1 << 31) - 1, 32)

    def flag(self, b):
        return self.u8(1 if b else 0)

    def raw(self, data):
        self.front += bytes(data)
        return self

    def bytes(self):
        return bytes(self.head + self.front + bytearray(reversed(self.tail)))


def crc16(data):
    """CRC-16/XMODEM, as the beacon carries it."""
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def le(v, n):
    return bytes((v >> (8 * i)) & 0xFF for i in range(n))


# ---------------------------------------------------------------------------
# fuzz_decode_frame: session (adrAckReq, seqnoDn, state, rssi), then a raw
# frame (even mode) or a downlink's fields (odd mode), then the next uplink.

def session(s, seqno=10, state=0):
    return s.num(5, -12, 24, 8).u32(seqno).u8(state).s8(-60 + 64)


def downlink(seqno=10, state=0, confirmed=False, fctrl=0, delta=0, fopts=b"", port=None, payload=b""):
    s = session(Seed(1), seqno, state)
    s.flag(confirmed).u8(fctrl).num(delta, -3, 70000, 32)
    s.num(len(fopts), 0, 15, 32).raw(fopts)
    s.flag(port is not None).u8(port or 0)
    if port is not None:
        room = 64 - 8 - len(fopts) - 1 - 4
        s.num(len(payload), 0, room, 32).raw(payload)
    # The next uplink: nothing queued by the application.
    return s.flag(False)


def decode_seeds():
    frame = bytes([0x60]) + le(DEVADDR, 4) + bytes([0x00]) + le(10, 2) + bytes(4)
    yield "raw-frame-bad-mic", session(Seed(0)).num(len(frame), 0, 64, 32).raw(frame)
    yield "data-port1", downlink(port=1, payload=b"hello")
    # LinkADRReq (SF7, power 1, channels 0-2, one transmission), DevStatusReq,
    # LinkCheckAns; confirmed, acknowledging the device's confirmed uplink.
    yield "mac-linkadr-devstatus-linkcheck", downlink(
        state=2, confirmed=True, fctrl=0x20, fopts=bytes.fromhex("0351070001" "06" "020A01"))
    # DutyCycleReq, RXParamSetupReq (SF9 at 869.525 MHz), NewChannelReq
    # (channel 3 at 867.1 MHz, SF12-SF7), data on port 2.
    yield "mac-dutycycle-rx2-newchannel", downlink(
        fopts=bytes.fromhex("040F" "0503D2AD84" "0703184E8450"), port=2, payload=b"\x01\x02\x03")
    # PingSlotChannelReq, BeaconTimingAns while a request is outstanding.
    yield "mac-pingslot-beacontiming", downlink(state=4, fopts=bytes.fromhex("11D2AD84" "12100005"), port=0)
    yield "repeat-of-last-confirmed", downlink(seqno=11, confirmed=True, delta=-1)
    yield "counter-out-of-reach", downlink(delta=65540, port=1, payload=b"x")
    yield "counter-at-the-end", downlink(seqno=0xFFFFFFFE, delta=1)


# ---------------------------------------------------------------------------
# fuzz_join_accept: rejoin?, RX1?, the waiting state, then an accept's plain
# fields (odd mode) or raw bytes (even mode).

def awaiting(s, rejoin=False, rx1=True, opmode=0, nonce=0x1234):
    s.flag(rejoin).flag(rx1)
    if rejoin:
        s.num(0, 0, 10, 8).u16(opmode)
    else:
        s.num(0, 0, 11, 8)
    return s.num(5, 0, 5, 8).u16(nonce).flag(False)


def accept(body, cflist=None, rfu=0, **kw):
    s = awaiting(Seed(1), **kw)
    s.flag(cflist is not None).u8(rfu).raw(body + (cflist or b""))
    return s.num(1, 0, 7, 32)


def accept_body(appnonce=1, netid=0x13, devaddr=0x26011234, dlset=0x03, rxdelay=1):
    return le(appnonce, 3) + le(netid, 3) + le(devaddr, 4) + bytes([dlset, rxdelay])


def join_seeds():
    yield "accept-rx1", accept(accept_body())
    cflist = b"".join(le(f // 100, 3) for f in range(867100000, 868000000, 200000)) + b"\x00"
    yield "accept-cflist-rx2", accept(accept_body(), cflist=cflist, rx1=False)
    # A rejoin with answers owed; an RX2 rate the plan lacks, RxDelay 0.
    yield "rejoin-accept-poll-owed", accept(accept_body(dlset=0x0F, rxdelay=0), rejoin=True, opmode=0x0010)
    yield "accept-header-rfu-bits", accept(accept_body(), rfu=0x1C)
    yield "raw-garbage-rx1", awaiting(Seed(0)).num(17, 0, 64, 32).raw(bytes(range(0x20, 0x31)))
    yield "nothing-in-rx2", awaiting(Seed(0), rx1=False).num(0, 0, 64, 32)


# ---------------------------------------------------------------------------
# fuzz_beacon: NetID, rxtime, rssi, snr, flags, 17 bytes; valid mode: which
# network (0: the one in the bytes).

def beacon(netid, time, info, lat, lon):
    b = bytearray(le(netid, 3) + le(time, 4) + b"\x00" + bytes([info]) + le(lat & 0xFFFFFF, 3) + le(lon & 0xFFFFFF, 3) + b"\x00\x00")
    b[7] = crc16(b[:7]) & 0xFF
    b[15:17] = le(crc16(b[:15]), 2)
    return bytes(b)


def beacon_state(s, netid=0x13):
    return s.u32(netid).s32(1000000).s8(-90 + 64).s8(20).u8(0x0C)


def beacon_seeds():
    good = beacon(0x13, 1300000000, 0x01, -4500000, 700000)
    yield "valid-own-network", beacon_state(Seed(1)).raw(good).num(1, 0, 7, 32)
    yield "valid-foreign-network", beacon_state(Seed(1)).raw(beacon(0x42, 1300000128, 0, 1, -1)).num(0, 0, 7, 32)
    broken = bytearray(good)
    broken[10] ^= 0x40  # the latitude hit: only the second CRC fails
    yield "second-crc-wrong", beacon_state(Seed(0)).raw(broken)
    yield "noise", beacon_state(Seed(0)).raw(bytes(range(0x90, 0xA1)))


# ---------------------------------------------------------------------------
# fuzz_radio_irq: operation, DIO line, frame bytes, the engine's parameters,
# then the chip's hostile contents.

OPS = {"lora-rx": 0, "lora-rxon": 1, "lora-tx": 2, "fsk-rx": 3, "fsk-tx": 4}


def operation(op, dio=0, sf=1, data_len=0):
    s = Seed()
    s.num(OPS[op], 0, 4, 32).num(dio, 0, 2, 8).raw(bytes(64))
    s.s8(14).num(8, 5, 255, 8)
    if op.startswith("lora"):
        s.num(sf, 1, 6, 8).num(0, 0, 2, 8).num(0, 0, 3, 8).u8(0).flag(True)
    return s.num(data_len, 0, 64, 8)


def lora_chip(s, flags, nb=0, plen=0, cur=0, flip=False, fifo=b""):
    s.u8(flags).u8(nb).u8(plen).u8(cur).u8(0x00).u8(0).u8(20).u8(80).flag(flip)
    return s.raw(fifo)


def fsk_chip(s, flags1, flags2, payload_length=0, fifo=b""):
    """The FIFO leads with the frame's length byte; RegPayloadLength is
    the receiver's maximum, which the driver does not read back."""
    s.u8(flags1).u8(flags2).u8(payload_length)
    return s.num(len(fifo), 0, 64, 64).raw(fifo)


def irq_seeds():
    frame = bytes(range(1, 21))
    yield "lora-rxdone", lora_chip(operation("lora-rx"), 0x40, nb=20, fifo=frame)
    yield "lora-rxdone-too-long", lora_chip(operation("lora-rx"), 0x40, nb=200, fifo=frame)
    yield "lora-rxdone-fifo-wraps", lora_chip(operation("lora-rxon"), 0x40, nb=40, cur=0xF0, fifo=bytes(range(256)))
    yield "lora-txdone", lora_chip(operation("lora-tx", data_len=12), 0x08)
    yield "lora-rxtimeout", lora_chip(operation("lora-rx", dio=1), 0x80)
    yield "lora-all-flags-implicit", lora_chip(operation("lora-rx", sf=3), 0xFF, nb=3, plen=17, flip=True, fifo=frame)
    yield "fsk-payloadready", fsk_chip(operation("fsk-rx"), 0x80, 0x04, 64, bytes([30]) + bytes(range(1, 31)))
    yield "fsk-payloadready-255", fsk_chip(operation("fsk-rx"), 0x80, 0x04, 64, bytes([255]) + bytes(63))
    yield "fsk-payloadready-empty", fsk_chip(operation("fsk-rx"), 0x80, 0x04, 64, bytes([0]) + frame)
    # Edges that end nothing under way: no flag, or another operation's.
    yield "lora-rx-no-flag", lora_chip(operation("lora-rx"), 0x00, nb=20, fifo=frame)
    yield "lora-tx-rxdone-flag", lora_chip(operation("lora-tx", data_len=12), 0x40, nb=20, fifo=frame)
    yield "fsk-rx-packetsent-flag", fsk_chip(operation("fsk-rx", dio=1), 0x80, 0x08)
    yield "fsk-packetsent", fsk_chip(operation("fsk-tx", data_len=10), 0x80, 0x08)
    yield "fsk-timeout", fsk_chip(operation("fsk-rx", dio=2), 0x84, 0x40)


# ---------------------------------------------------------------------------
# fuzz_set_tx_data: the start, then steps (0 call, 1 call from the next
# event, 2 run the loop).

STARTS = {"powered-up": 0, "not-joined": 1, "joining": 2, "joined": 3}


def start(name, seqno_up=0, seqno_dn=0):
    s = Seed().num(STARTS[name], 0, 3, 32)
    if name == "joined":
        s.num(5, 0, 5, 8).u32(seqno_up).u32(seqno_dn)
    return s


def call(s, kind, port=1, null=False, dlen=2, confirmed=0):
    s.num(kind, 0, 2, 32).u8(port).num(0 if null else 1, 0, 7, 32).u8(dlen).u8(confirmed)
    return s.raw(bytes((0x40 + i) & 0xFF for i in range(dlen)))


def run(s, ms):
    return s.num(2, 0, 2, 32).num(ms, 0, 8000, 32)


def txdata_seeds():
    s = call(start("not-joined"), 0)
    yield "not-joined-queue-then-run", run(run(s, 8000), 8000)
    s = call(start("joined"), 0, dlen=51, confirmed=1)
    s = call(run(s, 3000), 1, dlen=10)
    yield "joined-confirmed-then-from-event", run(s, 8000)
    s = call(call(call(start("joined"), 0, dlen=52), 0, dlen=255), 0, null=True, dlen=5)
    yield "joined-too-long-and-null", run(s, 4000)
    yield "powered-up", run(call(start("powered-up"), 0), 1000)
    yield "joining-confirmed-empty", run(call(start("joining"), 0, dlen=0, confirmed=1), 8000)
    yield "joined-counter-exhausted", run(call(start("joined", seqno_up=0xFFFFFFFF), 0), 8000)


def main():
    harnesses = {
        "fuzz_decode_frame": decode_seeds,
        "fuzz_join_accept": join_seeds,
        "fuzz_beacon": beacon_seeds,
        "fuzz_radio_irq": irq_seeds,
        "fuzz_set_tx_data": txdata_seeds,
    }
    for harness, seeds in harnesses.items():
        out = HERE / "corpus" / harness
        out.mkdir(parents=True, exist_ok=True)
        for name, seed in seeds():
            (out / name).write_bytes(seed.bytes())


if __name__ == "__main__":
    main()
