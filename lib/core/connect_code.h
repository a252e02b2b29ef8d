// The library's codes for a connect's start, shared by the library's
// transport and the engine. Pure functions over plain values.
#ifndef KARVEL_CORE_CONNECT_CODE_H
#define KARVEL_CORE_CONNECT_CODE_H

#include <stdint.h>

// ERR_CONNECT for the any-address (0.0.0.0, network order), which is no
// peer: Windows refuses it, where Linux would connect to the host itself.
// 0 for any other address.
int Net_Peer_Code(uint32_t address);

// The code of a connect's call from its error, an errno value (0 when it
// connected at once): 0 while the attempt goes on to its connect event
// (EINPROGRESS); ERR_SENDERR when the peer refused it (ECONNREFUSED),
// which the library meets at its first send; ERR_CONNECT for any other.
int Net_Connect_Code(int error);

#endif
