#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/:
the exchanges of a working unit and a few of its faults, in each
target's input layout (see the target's script_... functions)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def records(states):
    return b"".join(bytes([27, 3, 0, 0, 0, s, 0, 0, 0]) for s in states)


def output_states(value, write=True):
    states = []
    for i in range(7):
        states += [2 + ((value >> i) & 1), 0]
    return states + [3 if write else 2, 1, 0]


def scan_states(value, write=True):
    return [2, 1, 0] + output_states(value, write)


def replies(count, bits=()):
    return b"".join(bytes([27, 4 if j in bits else 0, 0, 0, 0]) for j in range(count))


def chunk(data):
    return bytes([len(data)]) + data


def text_seeds():
    for name, text in [("mac_dash", "00-20-4A-E0-57-57"), ("mac_colon", "00:20:4A:E0:57:57"),
                       ("mac_lower", "00-20-4a-e0-57-57"), ("mac_mixed", "00-20:4A-E0-57-57"),
                       ("mac_short", "00-20-4A-E0-57-5"), ("mac_long", "00-20-4A-E0-57-57 "),
                       ("ip", "192.168.1.10"), ("ip_16", "FFFF.FFFF.FFFF.F"), ("ip_17", "255.255.255.255.1"),
                       ("ip_five_dots", "1.2.3.4.5.6"), ("empty", "")]:
        write("text_fuzz", name, text)


def pin_seed(export, value, pieces, transport=b"\0\0\0\0\0"):
    return bytes([export]) + struct.pack("<i", value) + transport + pieces


def pins_seeds():
    out, scan = replies(17), replies(20, {3, 5, 11, 12, 13, 14})
    write("pins_fuzz", "output", pin_seed(0, 0x55, chunk(out)))
    write("pins_fuzz", "input_two_pieces", pin_seed(1, 0, chunk(scan[:40]) + chunk(scan[40:])))
    write("pins_fuzz", "inout", pin_seed(2, 0x55, chunk(scan)))
    write("pins_fuzz", "gpio_40_45", pin_seed(3, 0x2A, chunk(out[:40]) + chunk(out[40:])))
    write("pins_fuzz", "gpio_surplus", pin_seed(3, 1, chunk(out + b"\xee" * 5)))
    write("pins_fuzz", "inout_read_fails", pin_seed(2, 3, chunk(scan[:40]) + b"\xff"))
    # wait 1: the connect; wait 2: the first read; wait 3 times out.
    write("pins_fuzz", "input_stall", pin_seed(1, 0, chunk(scan[:40]), b"\0\0\3\2\2\0\0\0"))
    write("pins_fuzz", "output_peer_closed", pin_seed(0, 0, chunk(out), b"\0\0\0\2\x02\x04\0"))


def discovery_seed(interfaces, datagrams, transport=b"\0\0\0", capacity=16, flags=0):
    data = bytes([flags, capacity & 0xFF, len(interfaces)])
    for address, mask in interfaces:
        data += bytes([0x03]) + bytes(address) + bytes(mask)
    return data + b"\0" + transport + datagrams


def answer(sender, mac=True, length=30):
    if length != 30:
        return bytes([length]) + bytes(sender) + bytes(length)
    if mac:
        return bytes([0x80]) + bytes(sender) + bytes(24)
    return bytes([0x40]) + bytes(sender) + bytes(24) + bytes([0, 0x20, 0x4A, 0, 0, 1])


def discovery_seeds():
    net1 = ([192, 168, 1, 20], [255, 255, 255, 0])
    net2 = ([10, 0, 0, 20], [255, 0, 0, 0])
    unit = [192, 168, 1, 10]
    write("discovery_fuzz", "found", discovery_seed([net1], answer(unit)))
    write("discovery_fuzz", "other_first", discovery_seed([net1], answer([192, 168, 1, 11], False) + answer(unit)))
    # The first network's wait for an answer times out.
    write("discovery_fuzz", "second_network",
          discovery_seed([net2, net1], answer(unit), transport=b"\0\1\0\0", capacity=20))
    write("discovery_fuzz", "answer_29", discovery_seed([net1], answer(unit, length=29)))
    write("discovery_fuzz", "answer_too_long", discovery_seed([net1], bytes([0xC0 | 20]) + bytes(unit) + bytes(144)))
    write("discovery_fuzz", "not_opened", discovery_seed([], answer(unit), flags=1))


def setup_dialogue(ip=(192, 168, 1, 10), mask_bits=24, port=10001):
    def line(address, kind, data):
        record = bytes([len(data), address >> 8, address & 0xFF, kind]) + data + b"\xff"
        return ":" + record.hex().upper() + "\\"
    first = bytearray(32)
    first[0:4] = bytes(ip)
    first[6], first[16], first[17], first[28] = mask_bits, 0x4C, 0x01, 0xC0
    first[20:22] = struct.pack("<H", port)
    lines = [line(0, 0x10, bytes(first)), line(0x20, 0x10, bytes(32)), line(0x40, 0x10, bytes(32)),
             line(0x60, 0x10, bytes(24)), line(0, 0x01, b"")]
    return "MS0\r" + "".join(lines) + "RS\r"


def setup_seeds():
    prefix = struct.pack("<I", 12345) + bytes([7])
    write("setup_dialogue_fuzz", "library", prefix + setup_dialogue().encode())
    write("setup_dialogue_fuzz", "crlf", prefix + setup_dialogue().replace("\r", "\r\n").encode())
    write("setup_dialogue_fuzz", "mask_33", prefix + setup_dialogue(mask_bits=33).encode())
    write("setup_dialogue_fuzz", "cut", prefix + setup_dialogue()[:100].encode())


def pin_stream_seeds():
    prefix = struct.pack("<I", 777) + bytes([10])
    write("pin_stream_fuzz", "scan", prefix + bytes([0x05, 0, 12]) + records(scan_states(0x55)))
    write("pin_stream_fuzz", "input", prefix + bytes([0x7F, 0, 0]) + records(scan_states(0, False)))
    write("pin_stream_fuzz", "output_then_partial",
          prefix + bytes([0, 0, 15]) + records(output_states(0x2A)) + b"\x1b\x03\x00")


def net_pin_seed(export, value, steps, mode=0, ip=0, text=b""):
    return bytes([export | ip << 3]) + struct.pack("<i", value) + text + bytes([mode]) + steps


def piece(data):
    return bytes([len(data)]) + data


def pause(ms):
    return bytes([0x80 | ms])


HALF_CLOSE, RESET = b"\xa0", b"\xc0"


def net_answer(pause_ms, sender, kind, data=b""):
    return bytes([sender << 4 | pause_ms, kind]) + data


def posix_net_seeds():
    out, scan = replies(17), replies(20, {3, 5, 11, 12, 13, 14})
    target = "posix_net_fuzz"
    write(target, "output", net_pin_seed(0, 0x55, piece(out)))
    write(target, "input_pieces", net_pin_seed(1, 0, piece(scan[:7]) + pause(3) + piece(scan[7:60]) + piece(scan[60:])))
    write(target, "inout_read_first", net_pin_seed(2, 0x55, piece(scan), mode=0x80))
    write(target, "gpio_then_reset", net_pin_seed(3, 0x2A, piece(out[:40]) + RESET))
    write(target, "output_half_close", net_pin_seed(0, 1, piece(out[:30]) + HALF_CLOSE))
    write(target, "output_surplus", net_pin_seed(0, 1, piece(out + b"\xee" * 5)))
    write(target, "input_late", net_pin_seed(1, 0, piece(scan), mode=2 | 5 << 2))
    write(target, "inout_never", net_pin_seed(2, 0, b"", mode=3))
    write(target, "gpio_refused", net_pin_seed(3, 0, b"", ip=2))
    write(target, "gpio_texts", net_pin_seed(3, 0, piece(out), ip=3, text=bytes([9, 1, 2, 7, 10, 0, 10, 0, 10, 1])))
    other = bytes(24) + bytes([0, 0x20, 0x4A, 0, 0, 1])
    write(target, "search", bytes([4, 20]) + net_answer(0, 1, 0x40, other) + net_answer(2, 2, 0x80, bytes(24)))
    write(target, "search_long_answer", bytes([4, 16]) + net_answer(1, 0, 0x00, struct.pack("<H", 1400) + bytes(1400)))
    write(target, "search_short_answer", bytes([4, 16]) + net_answer(0, 3, 0xC0 | 29, bytes(29)))


def mbap(transaction, unit, pdu):
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + bytes(pdu)


def modbus_unit(flags, photocouplers=0x07, outputs=0x28, inputs=0x05, status=7):
    return bytes([flags, photocouplers, outputs, inputs, status]) + struct.pack("<iI", 0, 1234)


def modbus_seeds():
    # The unit's state, then frames; a write's command answers follow its frame:
    # a result byte each (below 0xC0: success), after an order byte when held.
    target = "modbus_frame_fuzz"
    reads = (mbap(1, 1, [1, 0, 0, 0, 7]) + mbap(2, 1, [2, 0, 0, 0, 7]) + mbap(3, 1, [3, 0, 0, 0, 7]) +
             mbap(4, 1, [4, 0, 0, 0, 4]) + mbap(5, 2, [1, 0, 0, 0, 7]) + mbap(6, 9, [4, 0, 0, 0, 1]))
    write(target, "reads", modbus_unit(1) + reads)
    write(target, "reads_offline", modbus_unit(0) + reads)
    writes = (mbap(7, 1, [5, 0, 3, 0xFF, 0]) + b"\0" + mbap(8, 1, [15, 0, 3, 0, 4, 1, 0x0D]) + b"\0" +
              mbap(9, 1, [6, 0, 3, 0, 250]) + b"\0" + mbap(10, 1, [16, 0, 3, 0, 2, 4, 0, 150, 0, 250]) + b"\0\0")
    write(target, "writes", modbus_unit(1) + writes)
    write(target, "writes_held_one_failing",
          modbus_unit(3) + mbap(11, 1, [16, 0, 3, 0, 2, 4, 0, 150, 0, 250]) + b"\1\xff\0\0" +
          mbap(12, 1, [5, 0, 0, 0xFF, 0]) + mbap(13, 1, [5, 0, 4, 0, 0]) + b"\0\xc1")
    write(target, "exceptions",
          modbus_unit(1) + mbap(14, 1, [7]) + mbap(15, 1, [0x81, 0, 0, 0, 7]) + mbap(16, 2, [0xFF]) +
          mbap(17, 1, [0x2B, 0x0E, 1, 0]) + mbap(18, 1, [1, 0, 0, 0, 0]) + mbap(19, 1, [15, 0, 3, 0, 9, 1, 0xFF]) +
          mbap(20, 1, [3, 0, 0, 0, 8]) + mbap(21, 1, [6, 0, 3, 0, 0]) + b"\0")
    write(target, "counts", modbus_unit(1) + mbap(23, 1, [4, 0, 100, 0, 14]) + mbap(24, 1, [4, 0, 111, 0, 3]) +
          mbap(25, 1, [4, 0, 98, 0, 4]) + mbap(26, 1, [4, 0, 112, 0, 4]))
    write(target, "headers", modbus_unit(1) + b"\0\1\0\1\0\6\1" + b"\0\2\0\0\0\1\1" + b"\0\3\0\0\1\0\1" +
          mbap(22, 1, [1, 0, 0, 0, 7]))


def command_body_seeds():
    target = "command_body_fuzz"
    for name, body in [
        ("on", '{"state": "on"}'),
        ("off", '{"state":"OFF"}'),
        ("pulse", '{"pulse_ms": 500}'),
        ("pulse_max", '{"pulse_ms": 3600000}'),
        ("pulse_float", '{"pulse_ms": 5.0}'),
        ("pulse_huge", '{"pulse_ms": 1e400}'),
        ("pulse_digits", '{"pulse_ms": ' + "9" * 400 + "}"),
        ("pulse_negative", '{"pulse_ms": -1}'),
        ("two", '{"state": "on", "pulse_ms": 5}'),
        ("nested", '{"state": [[[{"a": -1e-400}]]]}'),
        ("escaped", '{"st\\u0061te": "\\u006fn"}'),
        ("broken", '{"state": on'),
    ]:
        write(target, name, body)


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, wire, value):
    key = varint(number << 3 | wire)
    if wire == 0:
        return key + varint(value)
    return key + varint(len(value)) + value


def metric(name, boolean=None, datatype=11, alias=None):
    m = field(1, 2, name.encode()) + field(4, 0, datatype)
    if alias is not None:
        m += field(2, 0, alias)
    if boolean is not None:
        m += field(14, 0, int(boolean))
    return m


def sparkplug_payload(*metrics, seq=None):
    p = field(1, 0, 1767225600000)
    for m in metrics:
        p += field(2, 2, m)
    if seq is not None:
        p += field(3, 0, seq)
    return p


def sparkplug_seeds():
    # The first byte is the unit: 0x80 read, then its status code's index
    # (0x82: read, channels 1-3 photocouplers).
    target = "sparkplug_command_fuzz"
    for name, unit, payload in [
        ("relay_on", 0x82, sparkplug_payload(metric("Outputs/4", True))),
        ("two_relays", 0x80, sparkplug_payload(metric("Outputs/1", True), metric("Outputs/7", False))),
        ("an_input", 0x82, sparkplug_payload(metric("Inputs/1", True))),
        ("named_twice", 0x80, sparkplug_payload(metric("Outputs/2", True), metric("Outputs/2", False))),
        ("not_boolean", 0x80, sparkplug_payload(field(1, 2, b"Outputs/3") + field(4, 0, 3) + field(10, 0, 1))),
        ("not_read", 0x02, sparkplug_payload(metric("Outputs/5", True))),
        ("rebirth", 0x80, sparkplug_payload(metric("Node Control/Rebirth", True))),
        ("status", 0x80, sparkplug_payload(metric("Status/Result", None, 3))),
        ("truncated", 0x80, sparkplug_payload(metric("Outputs/4", True))[:-3]),
    ]:
        write(target, name, bytes([unit]) + payload)


text_seeds()
pins_seeds()
posix_net_seeds()
discovery_seeds()
setup_seeds()
pin_stream_seeds()
modbus_seeds()
command_body_seeds()
sparkplug_seeds()
