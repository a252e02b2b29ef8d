// Scripting the platform double's waits and event reads from fuzz input,
// shared by the targets that run the library over it.
#ifndef KARVEL_FUZZ_DOUBLE_SCRIPT_H
#define KARVEL_FUZZ_DOUBLE_SCRIPT_H

#include "fuzz_input.h"
#include "platform_double.h"

// Up to seven wait results, then up to seven event reads (bit 7 of a
// byte: the read fails; bits 0-2: read, connect, close). When they run
// out the double's defaults hold: signalled, and the events bound.
inline void script_waits_and_events(FuzzInput &in) {
    using namespace plat_double;
    for (int n = in.byte() % 8; n > 0; n--) {
        uint8_t b = in.byte() % 8;
        script.wait_results.push_back(b == 0 ? PLAT_WAIT_TIMEOUT : b == 1 ? PLAT_WAIT_FAILED : PLAT_WAIT_SIGNALLED);
    }
    for (int n = in.byte() % 8; n > 0; n--) {
        uint8_t b = in.byte();
        uint32_t events =
            ((b & 1) ? PLAT_FD_READ : 0) | ((b & 2) ? PLAT_FD_CONNECT : 0) | ((b & 4) ? PLAT_FD_CLOSE : 0);
        script.enum_results.push_back({(b & 0x80) ? -1 : 0, events});
    }
}

#endif
