"""The library's session (Dv_Open to Dv_Close) and the units driven through it."""

from __future__ import annotations

import ctypes
from typing import Callable, Optional

from .errors import ERR_ILLEGAL_INPUT_PARAMETER, KarvelError, error_for
from .library import call_lock, library
from .readings import Reading

_open_session: Optional["Session"] = None


def _text(value: object, what: str) -> bytes:
    """An argument text as the single-byte, NUL-terminated string the library reads."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if not value.isascii() or "\0" in value:
        raise KarvelError(ERR_ILLEGAL_INPUT_PARAMETER, f"{what} {value!r} is not plain ASCII text without NUL")
    return value.encode("ascii")


def _ip_address(value: object) -> bytes:
    """Dotted-decimal IPv4 text, checked here: the library would read a part with a leading 0 as octal
    ("192.168.001.010" reaching 192.168.1.8) and hand any other text to the system's name lookup."""
    text = _text(value, "IP address").decode("ascii")
    parts = text.split(".")
    problem = ""
    if len(parts) != 4:
        problem = "it is not four parts joined by '.', as in 192.168.1.10"
    for part in parts:
        if problem:
            break
        if not part or not all("0" <= c <= "9" for c in part):
            problem = f"the part {part!r} is not a decimal number"
        elif len(part) > 1 and part[0] == "0":
            problem = f"the part {part!r} starts with 0 (the library would read it as octal)"
        elif int(part) > 255:
            problem = f"the part {part!r} is above 255"
    if problem:
        raise KarvelError(ERR_ILLEGAL_INPUT_PARAMETER, f"{text!r}: {problem}")
    return text.encode("ascii")


def _mac_address(value: object) -> bytes:
    """Six pairs of hexadecimal digits joined by five '-' or five ':', in either case; upper case for the library."""
    text = _text(value, "MAC address").decode("ascii")
    separator = text[2:3]
    pairs = text.split(separator) if separator in ("-", ":") else []
    if len(pairs) != 6 or not all(len(p) == 2 and all(c in "0123456789abcdefABCDEF" for c in p) for p in pairs):
        raise KarvelError(
            ERR_ILLEGAL_INPUT_PARAMETER,
            f"{text!r}: not six pairs of hexadecimal digits joined by '-' or ':', as in 00-20-4A-E0-57-57",
        )
    return text.upper().encode("ascii")


def _number(value: object, what: str, low: int, high: int) -> int:
    """An integer argument within [low, high]; ctypes would cut a larger one silently."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise KarvelError(ERR_ILLEGAL_INPUT_PARAMETER, f"{what} {value} is outside {low} to {high}")
    return value


def _check(result: int, reply: bytes = b"") -> None:
    if result != 0:
        raise error_for(result, reply=reply)


def version() -> str:
    """The library's version text, "Karvel.DLL Rev. 2.001"; needs no session."""
    buffer = ctypes.create_string_buffer(64)
    length = ctypes.c_int(len(buffer))
    with call_lock:
        _check(library().Dv_Get_DllVersion(buffer, ctypes.byref(length)))
    return buffer.raw[: length.value].decode("ascii")


def open() -> "Session":  # noqa: A001 - karvel.open, as the built-in open for files
    """Start the library's networking (Dv_Open) and return the session; use it in a `with` block.

    One session at a time per process, as the library's state is process-wide.

    Raises:
        RuntimeError: a session is already open.
        KarvelError: Dv_Open failed (-10 to -14); the library is closed again.
        OSError: the library file could not be found or loaded.
    """
    global _open_session
    with call_lock:
        if _open_session is not None:
            raise RuntimeError("a Karvel session is already open in this process; close it first")
        lib = library()
        result = lib.Dv_Open()
        if result != 0:
            lib.Dv_Close()  # a failed interface list leaves the sockets layer started
            raise error_for(result)
        _open_session = Session()
        return _open_session


class Session:
    """An open library: units by IP address, search by MAC address, address assignment.

    Made by karvel.open(); closed by close() or at the end of its `with` block.
    """

    def __init__(self) -> None:
        self._closed = False

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """True once the session has been closed."""
        return self._closed

    def close(self) -> None:
        """Stop the library's networking (Dv_Close). Closing twice does nothing."""
        global _open_session
        with call_lock:
            if self._closed:
                return
            library().Dv_Close()
            self._closed = True
            _open_session = None

    def _call(self, function: Callable[..., int], *args: object, reply: Optional[Callable[[], bytes]] = None) -> None:
        with call_lock:
            if self._closed:
                raise ValueError("the Karvel session is closed")
            result = function(*args)
        _check(result, reply() if reply else b"")

    def unit(self, ip: str) -> "Unit":
        """The unit at IPv4 address `ip` (dotted-decimal text such as "192.168.1.10"); nothing is sent yet.

        Raises:
            KarvelError: `ip` is not dotted-decimal text (-1005): four decimal parts of 0 to 255, none
                with a leading 0, which the library would read as octal.
        """
        return Unit(self, ip)

    def find(self, mac: str) -> str:
        """The IP address of the unit with hardware address `mac`, searched on every host network.

        `mac` is six pairs of hexadecimal digits (either case) joined by "-" or ":",
        such as "00-20-4A-E0-57-57"; a bad text raises before anything is sent.

        Raises:
            KarvelNotFoundError: no unit with that address answered (-1008).
            KarvelError: a bad MAC text (-1005) or a transport failure.
        """
        mac_text = _mac_address(mac)
        buffer = ctypes.create_string_buffer(16)
        length = ctypes.c_int(len(buffer))
        self._call(library().Dv_Get_IPAddress, mac_text, buffer, ctypes.byref(length))
        return buffer.raw[: length.value].decode("ascii")

    def set_address(self, mac: str, ip: str, mask_bits: int, port: Optional[int] = None) -> None:
        """Give the unit with hardware address `mac` the address `ip` with `mask_bits` netmask bits.

        The unit also takes the data port setting: `port` when given (it is kept
        as the setting, see `port`), else the current one. The new address must
        lie on one of the host's networks.

        Raises:
            KarvelError: bad arguments (-1005), an address on no host network
                (-1007), a failure while writing the settings (-400), or a
                transport failure; KarvelTimeoutError when the unit does not answer.
        """
        mac_text, ip_text = _mac_address(mac), _ip_address(ip)
        bits = _number(mask_bits, "mask_bits", 0, 32)
        if port is not None:
            self.port = port
        self._call(library().Dv_Set_IPAddress, mac_text, ip_text, bits)

    @property
    def port(self) -> int:
        """The data port that set_address writes into a unit (10001 until set)."""
        with call_lock:
            return int(library().Dv_Get_PortNo())

    @port.setter
    def port(self, value: int) -> None:
        self._call(library().Dv_Set_PortNo, _number(value, "port", 1, 65535))


class Unit:
    """A unit named by its IP address; each method is one exchange with it.

    Values are seven bits, bit i for channel i + 1 (0 to 0x7F).
    """

    def __init__(self, session: Session, ip: str) -> None:
        self.session = session
        self.ip = ip
        self._ip_text = _ip_address(ip)

    def __repr__(self) -> str:
        return f"Unit({self.ip!r})"

    def output(self, value: int) -> None:
        """Set the relay outputs to `value`."""
        self.session._call(library().Dv_Output, self._ip_text, _number(value, "value", 0, 0x7F))

    def input(self) -> Reading:
        """Read the input data and the channel kinds."""
        data, status = ctypes.c_int(), ctypes.c_int()
        self.session._call(library().Dv_Input, self._ip_text, ctypes.byref(data), ctypes.byref(status))
        return Reading(data.value, status.value)

    def inout(self, value: int) -> Reading:
        """Set the outputs to `value` and read data and channel kinds in the same exchange."""
        data, status = ctypes.c_int(), ctypes.c_int()
        bits = _number(value, "value", 0, 0x7F)
        self.session._call(library().Dv_InOut, self._ip_text, bits, ctypes.byref(data), ctypes.byref(status))
        return Reading(data.value, status.value)

    def raw(self, value: int) -> bytes:
        """Set the outputs to `value` and return the unit's raw reply, 85 bytes.

        Raises:
            KarvelError: as output(); its `reply` holds the bytes that arrived before the failure.
        """
        buffer = (ctypes.c_ubyte * 85)()
        count = ctypes.c_short(0)
        bits = _number(value, "value", 0, 0x7F)
        received = lambda: bytes(buffer[: max(count.value, 0)])  # noqa: E731
        self.session._call(library().Gpio_InOuts, self._ip_text, bits, buffer, ctypes.byref(count), reply=received)
        return received()
