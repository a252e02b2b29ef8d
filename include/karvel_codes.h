/*
 * karvel_codes.h - every result code of the Karvel library, once: its
 * ERR_ name, its value and a short description. karvel.h makes its enum
 * from this list and karvel.hpp its table (karvel::codes); the Python
 * package's table is checked against it. A code marked "never returned"
 * is defined for programs that name it; where one is given, the library
 * returns the other code in its place.
 *
 * To use the list, define XX(name, value, description) and write
 * KARVEL_CODE_MAP(XX), as karvel.h does. 0 (success) is no entry.
 */
#ifndef KARVEL_CODES_H
#define KARVEL_CODES_H

/* One entry a line, so that the list reads (and greps) as a table. */
/* clang-format off */
#define KARVEL_CODE_MAP(XX) \
    XX(ERR_WSASTARTUPFAIL, -10, "the sockets layer did not start") \
    XX(ERR_WINSOCKVERSIONFAIL, -11, "the sockets layer did not grant version 2.2") \
    XX(ERR_SOCKETONINFO, -12, "could not open a socket to list the network interfaces") \
    XX(ERR_WSAIOCTLONINFO, -13, "could not list the network interfaces") \
    XX(ERR_NONETWORKINTERFACEONINFO, -14, "no network interface other than loopback or point-to-point") \
    XX(ERR_TOOMANYNONETWORKINTERFACE, -15, "too many network interfaces (never returned)") \
    XX(ERR_ILLEGALSTATE_ONCONNECTION, -100, "the library is not open, or a connection is already open") \
    XX(ERR_TIMEOUT_ONCONNECTION, -101, "the unit did not answer the connection attempt in time") \
    XX(ERR_SOCKET, -102, "could not create a TCP socket") \
    XX(ERR_WSACREATEEVENT, -103, "could not create an event object") \
    XX(ERR_EVENTSELECT, -104, "could not bind the event object to the socket") \
    XX(ERR_GETHOSTBYNAME, -105, "the address did not resolve") \
    XX(ERR_CONNECT, -106, "the connection attempt failed at once") \
    XX(ERR_NETWORKEVENT_ONCONNECTION, -107, "could not read the network events of the connection") \
    XX(ERR_UNEXPECTEDEVENT_ONCONNECTION, -108, "the connection wait ended without a connect event") \
    XX(ERR_ILLEGALSTATE_ONWRITE, -200, "a send without an open connection") \
    XX(ERR_SENDERR, -201, "sending to the unit failed") \
    XX(ERR_ILLEGALSTATE_ONREAD, -300, "a receive without an open connection") \
    XX(ERR_TIMEOUT_ONREAD, -301, "the unit's reply did not arrive in time") \
    XX(ERR_NETWORKEVENT_ONREAD, -302, "could not read the network events while receiving") \
    XX(ERR_RECVFAIL, -303, "reading the unit's reply failed") \
    XX(ERR_UNEXPECTEDEVENT_ONREAD, -304, "the reply wait ended without data, or more bytes arrived than expected") \
    XX(ERR_UNEXPECTEDREADLENGTH, -310, "a reply of an unexpected length (never returned)") \
    XX(ERR_ILLEGALSTATE_ONRELSEASE, -400, "closing a connection that was not open (writing the settings failed)") \
    XX(ERR_UDP_ILLEGALSTATE_ONSEND, -500, "a datagram send while the library was not ready") \
    XX(ERR_UDP_SOCKET, -501, "could not create a UDP socket") \
    XX(ERR_UDP_WSACREATEEVENT, -502, "could not create an event object for the UDP socket (never returned: -103 instead)") \
    XX(ERR_UDP_EVENTSELECT, -503, "could not bind the event object to the UDP socket (never returned: -104 instead)") \
    XX(ERR_UDP_TIMEOUT_ONREAD, -504, "no datagram arrived in time") \
    XX(ERR_UDP_NETWORKEVENT_ONREAD, -505, "could not read the network events of the UDP socket (never returned: -302 instead)") \
    XX(ERR_UDP_GETHOSTBYNAME, -506, "the broadcast address did not resolve (never returned: -105 instead)") \
    XX(ERR_UDP_SENDTO, -507, "sending the datagram failed") \
    XX(ERR_UDP_CANNOTSENDFULLDATA, -508, "only part of the datagram was sent") \
    XX(ERR_UDP_RECV, -509, "reading a datagram failed, or it was empty or too long") \
    XX(ERR_UDP_ILLEGAL_RECV_DATA_BYTE, -510, "a discovery answer of the wrong length") \
    XX(ERR_UDP_ILLEGALSTATE_ONRECEIVE, -511, "a datagram receive without an open UDP socket") \
    XX(ERR_UDP_UNEXPECTEDEVENT_ONREAD, -512, "the datagram wait ended without a read event") \
    XX(ERR_UDP_ILLEGALSTATE_ONEND, -513, "closing a UDP socket that was not open") \
    XX(ERR_MIDDLE_SETIOSTATE, -1001, "setting the I/O state failed (never returned)") \
    XX(ERR_MIDDLE_GETIOSTATE, -1002, "reading the I/O state failed (never returned)") \
    XX(ERR_MIDDLE_ILLEGALMAC, -1003, "the MAC address is not valid (never returned: -1005 instead)") \
    XX(ERR_MIDDLE_ILLEGALIP, -1004, "the IP address is not valid (never returned: -1005 instead)") \
    XX(ERR_ILLEGAL_INPUT_PARAMETER, -1005, "an argument was rejected") \
    XX(ERR_ILLEGALSTATE_ONIPSETGET, -1006, "the host has no arp program for the static neighbour entry") \
    XX(ERR_INPUTED_IP_MAY_UNREACHABLE, -1007, "the new IP address lies on none of the host's networks") \
    XX(ERR_DEVICE_NOTFOUND, -1008, "no unit with that MAC address answered")
/* clang-format on */

#endif
