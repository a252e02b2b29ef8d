"""Result codes of the Karvel library and the exceptions that carry them."""

from __future__ import annotations

from typing import Dict, Tuple

# Every result code of the library: value -> (name, short description), as
# include/karvel_codes.h lists them (a test holds the two alike), so that
# the tool and both bindings say the same.
RESULT_CODES: Dict[int, Tuple[str, str]] = {
    -10: ("ERR_WSASTARTUPFAIL", "the sockets layer did not start"),
    -11: ("ERR_WINSOCKVERSIONFAIL", "the sockets layer did not grant version 2.2"),
    -12: ("ERR_SOCKETONINFO", "could not open a socket to list the network interfaces"),
    -13: ("ERR_WSAIOCTLONINFO", "could not list the network interfaces"),
    -14: ("ERR_NONETWORKINTERFACEONINFO", "no network interface other than loopback or point-to-point"),
    -15: ("ERR_TOOMANYNONETWORKINTERFACE", "too many network interfaces (never returned)"),
    -100: ("ERR_ILLEGALSTATE_ONCONNECTION", "the library is not open, or a connection is already open"),
    -101: ("ERR_TIMEOUT_ONCONNECTION", "the unit did not answer the connection attempt in time"),
    -102: ("ERR_SOCKET", "could not create a TCP socket"),
    -103: ("ERR_WSACREATEEVENT", "could not create an event object"),
    -104: ("ERR_EVENTSELECT", "could not bind the event object to the socket"),
    -105: ("ERR_GETHOSTBYNAME", "the address did not resolve"),
    -106: ("ERR_CONNECT", "the connection attempt failed at once"),
    -107: ("ERR_NETWORKEVENT_ONCONNECTION", "could not read the network events of the connection"),
    -108: ("ERR_UNEXPECTEDEVENT_ONCONNECTION", "the connection wait ended without a connect event"),
    -200: ("ERR_ILLEGALSTATE_ONWRITE", "a send without an open connection"),
    -201: ("ERR_SENDERR", "sending to the unit failed"),
    -300: ("ERR_ILLEGALSTATE_ONREAD", "a receive without an open connection"),
    -301: ("ERR_TIMEOUT_ONREAD", "the unit's reply did not arrive in time"),
    -302: ("ERR_NETWORKEVENT_ONREAD", "could not read the network events while receiving"),
    -303: ("ERR_RECVFAIL", "reading the unit's reply failed"),
    -304: ("ERR_UNEXPECTEDEVENT_ONREAD", "the reply wait ended without data, or more bytes arrived than expected"),
    -310: ("ERR_UNEXPECTEDREADLENGTH", "a reply of an unexpected length (never returned)"),
    -400: ("ERR_ILLEGALSTATE_ONRELSEASE", "closing a connection that was not open (writing the settings failed)"),
    -500: ("ERR_UDP_ILLEGALSTATE_ONSEND", "a datagram send while the library was not ready"),
    -501: ("ERR_UDP_SOCKET", "could not create a UDP socket"),
    -502: ("ERR_UDP_WSACREATEEVENT", "could not create an event object for the UDP socket (never returned: -103 instead)"),
    -503: ("ERR_UDP_EVENTSELECT", "could not bind the event object to the UDP socket (never returned: -104 instead)"),
    -504: ("ERR_UDP_TIMEOUT_ONREAD", "no datagram arrived in time"),
    -505: ("ERR_UDP_NETWORKEVENT_ONREAD", "could not read the network events of the UDP socket (never returned: -302 instead)"),
    -506: ("ERR_UDP_GETHOSTBYNAME", "the broadcast address did not resolve (never returned: -105 instead)"),
    -507: ("ERR_UDP_SENDTO", "sending the datagram failed"),
    -508: ("ERR_UDP_CANNOTSENDFULLDATA", "only part of the datagram was sent"),
    -509: ("ERR_UDP_RECV", "reading a datagram failed, or it was empty or too long"),
    -510: ("ERR_UDP_ILLEGAL_RECV_DATA_BYTE", "a discovery answer of the wrong length"),
    -511: ("ERR_UDP_ILLEGALSTATE_ONRECEIVE", "a datagram receive without an open UDP socket"),
    -512: ("ERR_UDP_UNEXPECTEDEVENT_ONREAD", "the datagram wait ended without a read event"),
    -513: ("ERR_UDP_ILLEGALSTATE_ONEND", "closing a UDP socket that was not open"),
    -1001: ("ERR_MIDDLE_SETIOSTATE", "setting the I/O state failed (never returned)"),
    -1002: ("ERR_MIDDLE_GETIOSTATE", "reading the I/O state failed (never returned)"),
    -1003: ("ERR_MIDDLE_ILLEGALMAC", "the MAC address is not valid (never returned: -1005 instead)"),
    -1004: ("ERR_MIDDLE_ILLEGALIP", "the IP address is not valid (never returned: -1005 instead)"),
    -1005: ("ERR_ILLEGAL_INPUT_PARAMETER", "an argument was rejected"),
    -1006: ("ERR_ILLEGALSTATE_ONIPSETGET", "the host has no arp program for the static neighbour entry"),
    -1007: ("ERR_INPUTED_IP_MAY_UNREACHABLE", "the new IP address lies on none of the host's networks"),
    -1008: ("ERR_DEVICE_NOTFOUND", "no unit with that MAC address answered"),
}

_UNKNOWN = ("unknown", "not a Karvel result code")

ERR_TIMEOUT_ONCONNECTION = -101
ERR_TIMEOUT_ONREAD = -301
ERR_UDP_TIMEOUT_ONREAD = -504
ERR_ILLEGAL_INPUT_PARAMETER = -1005
ERR_DEVICE_NOTFOUND = -1008


def code_name(code: int) -> str:
    """The ERR_ name of a result code, or "unknown" for a value the library does not define."""
    return RESULT_CODES.get(code, _UNKNOWN)[0]


class KarvelError(Exception):
    """A call of the library failed.

    Attributes:
        code: the library's negative result code, e.g. -101.
        name: its ERR_ name, e.g. "ERR_TIMEOUT_ONCONNECTION".
        description: a short English description of the code.
        detail: what the binding adds, such as which argument was rejected.
        reply: the raw reply bytes that arrived before the failure (Unit.raw only).
    """

    def __init__(self, code: int, detail: str = "", reply: bytes = b"") -> None:
        self.code = code
        self.name, self.description = RESULT_CODES.get(code, _UNKNOWN)
        self.detail = detail
        self.reply = reply
        text = f"{self.name} ({code}): {self.description}"
        super().__init__(f"{text}: {detail}" if detail else text)


class KarvelTimeoutError(KarvelError, TimeoutError):
    """The unit did not answer in time (ERR_TIMEOUT_ONCONNECTION, ERR_TIMEOUT_ONREAD, ERR_UDP_TIMEOUT_ONREAD)."""


class KarvelNotFoundError(KarvelError, LookupError):
    """No unit with the given MAC address answered the search (ERR_DEVICE_NOTFOUND)."""


_TIMEOUTS = frozenset({ERR_TIMEOUT_ONCONNECTION, ERR_TIMEOUT_ONREAD, ERR_UDP_TIMEOUT_ONREAD})


def error_for(code: int, detail: str = "", reply: bytes = b"") -> KarvelError:
    """The exception of the right class for a failed call's result code."""
    if code in _TIMEOUTS:
        return KarvelTimeoutError(code, detail, reply)
    if code == ERR_DEVICE_NOTFOUND:
        return KarvelNotFoundError(code, detail, reply)
    return KarvelError(code, detail, reply)
