// What the targets that drive the exports check alike: the documented
// codes of the pin-control calls and of the search, and the data and
// status a scan must decode from the reply bytes that arrived.
#ifndef KARVEL_FUZZ_EXPORT_CHECKS_H
#define KARVEL_FUZZ_EXPORT_CHECKS_H

#include <algorithm>
#include <iterator>
#include <string>

#include "fuzz_input.h"
#include "karvel.h"

inline bool pin_code(int result) {
    return result == 0 || result == ERR_ILLEGAL_INPUT_PARAMETER ||
           (result <= ERR_ILLEGALSTATE_ONCONNECTION && result >= ERR_UNEXPECTEDEVENT_ONCONNECTION) ||
           result == ERR_ILLEGALSTATE_ONWRITE || result == ERR_SENDERR ||
           (result <= ERR_ILLEGALSTATE_ONREAD && result >= ERR_UNEXPECTEDEVENT_ONREAD);
}

inline bool discovery_code(int result) {
    static const int codes[] = {0,
                                ERR_ILLEGAL_INPUT_PARAMETER,
                                ERR_ILLEGALSTATE_ONCONNECTION,
                                ERR_DEVICE_NOTFOUND,
                                ERR_UDP_ILLEGALSTATE_ONSEND,
                                ERR_GETHOSTBYNAME,
                                ERR_UDP_SOCKET,
                                ERR_WSACREATEEVENT,
                                ERR_UDP_SENDTO,
                                ERR_UDP_CANNOTSENDFULLDATA,
                                ERR_EVENTSELECT,
                                ERR_NETWORKEVENT_ONREAD,
                                ERR_UDP_UNEXPECTEDEVENT_ONREAD,
                                ERR_UDP_RECV,
                                ERR_UDP_ILLEGAL_RECV_DATA_BYTE};
    return std::find(std::begin(codes), std::end(codes), result) != std::end(codes);
}

inline bool status_code(int status) {
    return status == 0 || status == 1 || status == 7 || status == 31 || status == 127;
}

// Data from bit 2 of byte 1 of replies 3 to 9, the status from the nibble
// of replies 11 to 14, of the 100 reply bytes of a scan.
inline void check_scan(const std::string &replies, int data, int status) {
    auto bit = [&](int j) { return (replies[(size_t)(5 * j + 1)] & 0x04) ? 1 : 0; };
    int expected_data = 0, nibble = 0;
    for (int i = 0; i < 7; i++) expected_data |= bit(3 + i) << i;
    for (int m = 0; m < 4; m++) nibble |= bit(11 + m) << m;
    int expected_status = nibble == 15 ? 0 : nibble == 14 ? 1 : nibble == 12 ? 7 : nibble == 8 ? 31 : 127;
    FUZZ_CHECK(data >= 0 && data <= 127);
    FUZZ_CHECK(status_code(status));
    FUZZ_CHECK(data == expected_data);
    FUZZ_CHECK(status == expected_status);
}

#endif
