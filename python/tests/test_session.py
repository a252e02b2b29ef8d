"""The package against a simulated unit in the test network: every method, and its failures."""

from __future__ import annotations

import re
import threading
import time
from typing import Callable, List, Optional

import pytest

import karvel
from conftest import UNIT_IP, UNIT_MAC
from karvel import ChannelKind, KarvelError, KarvelNotFoundError, KarvelTimeoutError, Reading
from simnet import Simulator, TestNet

PIN = rf"^{UNIT_IP}: pin connection from 192\.168\.1\.1:\d+: "


def test_version_needs_no_session() -> None:
    assert karvel.version() == "Karvel.DLL Rev. 2.001"


def test_unit_methods_drive_the_unit(session: karvel.Session, unit_sim: Simulator) -> None:
    unit = session.unit(UNIT_IP)
    assert unit.output(0x55) is None
    unit_sim.expect(PIN + "17 records, 85 bytes back, outputs latched 0x55$")

    reading = unit.input()
    unit_sim.expect(PIN + r"20 records, .*outputs unchanged 0x55, inputs reported 0x55, status nibble 12 \(code 7\)$")
    assert reading == Reading(0x55, 7)
    assert [c.kind for c in reading.channels] == [ChannelKind.PHOTOCOUPLER] * 3 + [ChannelKind.RELAY] * 4

    reading = unit.inout(0x2A)  # reads before the new outputs are latched
    unit_sim.expect(PIN + r"20 records, .*outputs latched 0x2A, inputs reported 0x55, status nibble 12 \(code 7\)$")
    assert reading == Reading(0x55, 7)

    raw = unit.raw(0x01)
    unit_sim.expect(PIN + "17 records, 85 bytes back, outputs latched 0x01$")
    assert len(raw) == 85 and raw[0] == 0x1B


def test_raw_failure_carries_the_bytes_that_arrived(session: karvel.Session, unit_sim: Simulator) -> None:
    unit_sim.command("fault close=40 next")
    unit_sim.expect("^ok$")
    with pytest.raises(KarvelError) as failure:
        session.unit(UNIT_IP).raw(0x7F)
    assert len(failure.value.reply) == 40
    assert failure.value.reply[::5] == b"\x1b" * 8  # eight whole replies


def test_find_gives_the_address_the_unit_answers_from(session: karvel.Session, unit_sim: Simulator) -> None:
    assert session.find(UNIT_MAC) == UNIT_IP
    assert session.find(UNIT_MAC.replace("-", ":")) == UNIT_IP
    unit_sim.expect(rf"discovery query from 192\.168\.1\.1:\d+: answered {UNIT_MAC} from {UNIT_IP}$")


def test_search_for_an_absent_unit_raises_not_found(session: karvel.Session) -> None:
    with pytest.raises(KarvelNotFoundError) as failure:
        session.find("00-20-4A-00-00-01")
    assert (failure.value.code, failure.value.name) == (-1008, "ERR_DEVICE_NOTFOUND")
    assert isinstance(failure.value, LookupError)


def test_unit_that_never_answers_raises_a_time_out(session: karvel.Session, testnet: TestNet, network: str) -> None:
    testnet.add_silent_address(network, "192.168.1.99")
    started = time.monotonic()
    with pytest.raises(KarvelTimeoutError) as failure:
        session.unit("192.168.1.99").output(0x01)
    assert 4.9 <= time.monotonic() - started < 10  # the library's 5000 ms wait
    assert (failure.value.code, failure.value.name) == (-101, "ERR_TIMEOUT_ONCONNECTION")
    assert isinstance(failure.value, TimeoutError)


def test_set_address_moves_the_unit_with_the_port_given(session: karvel.Session, unit_sim: Simulator) -> None:
    session.set_address(UNIT_MAC, "192.168.1.20", 16, port=10002)
    assert session.port == 10002
    unit_sim.expect(r"a packet for 192\.168\.1\.20 reached hardware address")
    unit_sim.expect(r"now at 192\.168\.1\.20$")
    unit_sim.expect(r"setup dialogue .* applied: IP address 192\.168\.1\.20, mask bits 16, data port 10002$")
    session.unit("192.168.1.20").output(0x03)
    unit_sim.expect(r"^192\.168\.1\.20: pin connection .* outputs latched 0x03$")


def test_port_setting_refuses_what_a_unit_cannot_take(session: karvel.Session) -> None:
    session.port = 10005
    for bad in (0, 65536, 70000):
        with pytest.raises(KarvelError, match="ERR_ILLEGAL_INPUT_PARAMETER"):
            session.port = bad
    assert session.port == 10005


# Calls refused with their exception and code (None: a TypeError); each
# call names the simulated unit, which must see nothing of any of them.
REFUSED = {
    "output above 7 bits": (lambda k: k.unit(UNIT_IP).output(0x80), -1005),
    "output negative": (lambda k: k.unit(UNIT_IP).output(-1), -1005),
    "inout beyond 32 bits": (lambda k: k.unit(UNIT_IP).inout(1 << 32), -1005),
    "raw above 7 bits": (lambda k: k.unit(UNIT_IP).raw(0x100), -1005),
    "IP with a NUL": (lambda k: k.unit(UNIT_IP + "\0").input(), -1005),
    "IP not ASCII": (lambda k: k.unit("１９２.168.1.10").input(), -1005),
    "IP with a blank": (lambda k: k.unit(UNIT_IP + " ").input(), -1005),
    "IP of 17 characters": (lambda k: k.unit("192.168.001.00010").input(), -1005),
    "IP empty": (lambda k: k.unit("").output(1), -1005),
    "IP with a leading 0 (octal to the library)": (lambda k: k.unit("192.168.001.010").output(1), -1005),
    "IP part above 255": (lambda k: k.unit("192.168.1.300").input(), -1005),
    "IP a host name": (lambda k: k.unit("BEEF").input(), -1005),
    "IP of dots": (lambda k: k.unit(".").input(), -1005),
    "IP in three parts": (lambda k: k.unit("192.168.1").input(), -1005),
    "new IP with a leading 0": (lambda k: k.set_address(UNIT_MAC, "192.168.1.020", 24), -1005),
    "MAC too short": (lambda k: k.find(UNIT_MAC[:-3]), -1005),
    "mask bits 33": (lambda k: k.set_address(UNIT_MAC, "192.168.1.20", 33), -1005),
    "mask bits -1": (lambda k: k.set_address(UNIT_MAC, "192.168.1.20", -1), -1005),
    "port 0": (lambda k: k.set_address(UNIT_MAC, "192.168.1.20", 24, port=0), -1005),
    "port 65536": (lambda k: k.set_address(UNIT_MAC, "192.168.1.20", 24, port=65536), -1005),
    "all-ones address": (lambda k: k.set_address(UNIT_MAC, "255.255.255.255", 24), -1005),
    "mixed MAC separators": (lambda k: k.set_address("00-20-4A:E0-57-57", "192.168.1.20", 24), -1005),
    "address on no host network": (lambda k: k.set_address(UNIT_MAC, "10.0.0.20", 8), -1007),
    "IP not a str": (lambda k: k.unit(None).input(), None),  # type: ignore[arg-type]
    "value a str": (lambda k: k.unit(UNIT_IP).output("1"), None),  # type: ignore[arg-type]
    "value a bool": (lambda k: k.unit(UNIT_IP).output(True), None),
    "MAC as bytes": (lambda k: k.find(UNIT_MAC.encode()), None),  # type: ignore[arg-type]
    "mask bits a float": (lambda k: k.set_address(UNIT_MAC, "192.168.1.20", 24.0), None),  # type: ignore[arg-type]
}


@pytest.mark.parametrize(
    "text, says",
    [
        ("192.168.001.010", "'192.168.001.010': the part '001' starts with 0"),
        ("192.168.1.300", "'192.168.1.300': the part '300' is above 255"),
        ("DEAD.BEEF", "'DEAD.BEEF': it is not four parts"),
        ("10.0.0.x", "'10.0.0.x': the part 'x' is not a decimal number"),
    ],
)
def test_a_bad_ip_text_is_named_with_what_is_wrong(text: str, says: str) -> None:
    # Refused when the unit is made, before the library is even loaded.
    with pytest.raises(KarvelError, match=re.escape(says)):
        karvel.Unit(None, text)  # type: ignore[arg-type]


def test_find_takes_either_letter_case(session: karvel.Session, unit_sim: Simulator) -> None:
    assert session.find(UNIT_MAC.lower()) == UNIT_IP
    assert session.find(UNIT_MAC.lower().replace("-", ":")) == UNIT_IP


def test_version_follows_the_librarys() -> None:
    # 2.001 and 2.1 are one version under Python's rules, which normalise it.
    number = karvel.version().rsplit(" ", 1)[1]
    assert [int(p) for p in karvel.__version__.split(".")] == [int(p) for p in number.split(".")]


@pytest.mark.parametrize("call, code", REFUSED.values(), ids=REFUSED.keys())
def test_bad_arguments_raise_before_anything_is_sent(
    session: karvel.Session, unit_sim: Simulator, call: Callable[[karvel.Session], object], code: Optional[int]
) -> None:
    if code is None:
        with pytest.raises(TypeError):
            call(session)
    else:
        with pytest.raises(KarvelError) as failure:
            call(session)
        assert failure.value.code == code
    # The next line of the unit is the answer to this command: it saw nothing before.
    unit_sim.command("show")
    unit_sim.expect(rf"^{UNIT_IP} {UNIT_MAC}: inputs 0x05, outputs 0x00, ")


def test_one_session_at_a_time(unit_sim: Simulator) -> None:
    first = karvel.open()
    with pytest.raises(RuntimeError, match="already open"):
        karvel.open()
    kept = first.unit(UNIT_IP)
    first.close()
    first.close()
    assert first.closed
    with pytest.raises(ValueError, match="closed"):
        kept.output(0x01)
    with karvel.open() as second:
        second.unit(UNIT_IP).output(0x01)
    assert second.closed


def test_failed_open_leaves_the_library_closed(private_network: None) -> None:
    # Only loopback in this namespace now: the interface list is refused.
    for _ in range(2):
        with pytest.raises(KarvelError) as failure:
            karvel.open()
        assert (failure.value.code, failure.value.name) == (-14, "ERR_NONETWORKINTERFACEONINFO")


def test_calls_from_several_threads_take_turns(session: karvel.Session, unit_sim: Simulator) -> None:
    failures: List[BaseException] = []

    def drive(value: int) -> None:
        try:
            for _ in range(5):
                assert session.unit(UNIT_IP).inout(value).status == 7
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=drive, args=(v,)) for v in (0x01, 0x02, 0x04, 0x08)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for _ in range(20):
        unit_sim.expect(PIN + "20 records, 100 bytes back")


def test_a_missing_library_says_where_it_looked(monkeypatch: pytest.MonkeyPatch) -> None:
    from karvel.library import Library

    monkeypatch.delenv("KARVEL_LIBRARY", raising=False)
    with pytest.raises(OSError) as failure:
        Library(karvel.LibraryChoice("libKarvel-absent.so.2", False, "Dv_Set_IPAddress"))
    for part in ("libKarvel-absent.so.2", "KARVEL_LIBRARY", "LD_LIBRARY_PATH"):
        assert part in str(failure.value)
