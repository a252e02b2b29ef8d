// The driver's side of the fault matrix under wine: the Windows program
// cannot reach the simulated units, so it asks the driver, over a
// loopback connection, to set each row's fault before it makes the call.
// One line per request: "row NAME", "clear" or "descriptors" (the wine
// server's open descriptors, which include a socket per Windows socket);
// the answer is "ok", "ok COUNT" or "unknown".
#ifndef KARVEL_TESTS_WINDOWS_FAULT_CONTROL_H
#define KARVEL_TESTS_WINDOWS_FAULT_CONTROL_H

#include <thread>

#include "fault_setup.h"

namespace karvel_win {

class FaultControl {
public:
    explicit FaultControl(const karvel_faults::Units &units);
    ~FaultControl(); // stops serving
    FaultControl(const FaultControl &) = delete;
    FaultControl &operator=(const FaultControl &) = delete;
    int port() const { return port_; } // 0 when it could not listen

private:
    void serve();
    karvel_faults::Units units_;
    int listener_ = -1, stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

} // namespace karvel_win

#endif
