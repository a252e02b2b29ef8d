// The fault matrix: every fault a simulated unit can inject, against every
// export that meets it, with what the export must give. The same table
// runs natively (fault_matrix_test.cpp) and against Karvel.dll under wine
// (tests/windows/fault_matrix_test.cpp); this header uses karvel.h and
// GoogleTest only, so it builds for both.
#ifndef KARVEL_TESTS_FAULTS_FAULT_ROWS_H
#define KARVEL_TESTS_FAULTS_FAULT_ROWS_H

#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "elapsed.h"
#include "karvel.h"

namespace karvel_faults {

// What the unit (or the network) does wrong.
enum class Fault {
    none,              // a healthy unit
    pin_silent,        // accepts, reads, never replies
    pin_stall,         // amount reply bytes, then nothing more
    pin_close,         // amount reply bytes, then closes
    pin_segments,      // the replies in pieces of 40 bytes, amount ms apart
    pin_surplus,       // amount extra bytes behind the first replies
    pin_delay,         // amount ms before the replies
    pin_no_listener,   // the pin port is closed
    silent_address,    // an address where nothing ever answers
    discovery_silent,  // the unit does not answer a search
    discovery_length,  // the unit answers with amount bytes instead of 30
    discovery_second,  // another unit answers first, then the unit
    foreign_only,      // the search is for a hardware address that no unit has
    setup_cut,         // the unit resets the setup dialogue after amount lines
    setup_no_listener, // the setup port is closed
    probe_accept,      // port 1 accepts the probe
    probe_silent,      // the probe on port 1 is never answered
};

enum class Call { output, input, in_out, raw, find, assign };

constexpr int NET_TIMEOUT = 5000;
// The library's wait and the test's clock tick apart by up to this.
constexpr int CLOCK_SLACK = 50;
constexpr int SAME = 1; // no result code is positive
// What a call may take beyond its expected waits: the pacing pauses, one
// TCP retransmission (the unit takes a borrowed address only from the
// second SYN) and a loaded machine.
constexpr int MARGIN = 2500;

struct FaultRow {
    const char *name;
    Fault fault;
    int amount;
    Call call;
    int code;     // the result code
    int count;    // Gpio_InOuts: the reply bytes handed back
    int timeouts; // waits that must run out: the call takes at least so many NetTimeouts
    int paced_ms; // and the fixed pauses on top (discovery, assignment)
    // Where Windows Sockets reports the fault otherwise: its code and waits.
    int windows_code = SAME;
    int windows_timeouts = SAME;
};

inline std::ostream &operator<<(std::ostream &out, const FaultRow &row) { return out << row.name; }
inline std::string row_name(const testing::TestParamInfo<FaultRow> &info) { return info.param.name; }

const int OK = 0;
// Discovery's pauses before an answer arrives, and an assignment's 1 ms,
// five 10 ms record pauses.
const int SEARCH = 110, ASSIGN = 51;

// Bytes of the replies that arrive before a stall or a close.
const int PART = 40;

// The four pin-control exports against one fault; each gives the same code.
inline void add_pin_rows(std::vector<FaultRow> *rows, const char *fault_name, Fault fault, int amount, int code,
                         int raw_count, int timeouts) {
    static std::deque<std::string> names; // the rows point at their names, which stay put
    const struct {
        const char *export_name;
        Call call;
    } calls[] = {{"Output", Call::output}, {"Input", Call::input}, {"InOut", Call::in_out}, {"GpioInOuts", Call::raw}};
    for (const auto &c : calls) {
        names.push_back(std::string(fault_name) + "_" + c.export_name);
        rows->push_back(
            {names.back().c_str(), fault, amount, c.call, code, c.call == Call::raw ? raw_count : -1, timeouts, 0});
    }
}

inline const std::vector<FaultRow> &fault_rows() {
    static const std::vector<FaultRow> rows = [] {
        std::vector<FaultRow> r;
        add_pin_rows(&r, "Healthy", Fault::none, 0, OK, 85, 0);
        add_pin_rows(&r, "SilentAfterAccept", Fault::pin_silent, 0, ERR_TIMEOUT_ONREAD, 0, 1);
        add_pin_rows(&r, "StallAfter40", Fault::pin_stall, PART, ERR_TIMEOUT_ONREAD, PART, 1);
        add_pin_rows(&r, "CloseAfter40", Fault::pin_close, PART, ERR_UNEXPECTEDEVENT_ONREAD, PART, 0);
        add_pin_rows(&r, "Segments100msApart", Fault::pin_segments, 100, OK, 85, 0);
        add_pin_rows(&r, "SegmentsBeyondTheTimeout", Fault::pin_segments, 6000, ERR_TIMEOUT_ONREAD, PART, 1);
        add_pin_rows(&r, "Surplus5", Fault::pin_surplus, 5, ERR_UNEXPECTEDEVENT_ONREAD, 85, 0);
        add_pin_rows(&r, "Delay300ms", Fault::pin_delay, 300, OK, 85, 0);
        add_pin_rows(&r, "DelayBeyondTheTimeout", Fault::pin_delay, 6000, ERR_TIMEOUT_ONREAD, 0, 1);
        add_pin_rows(&r, "NoListener", Fault::pin_no_listener, 0, ERR_SENDERR, 0, 0);
        add_pin_rows(&r, "SilentAddress", Fault::silent_address, 0, ERR_TIMEOUT_ONCONNECTION, 0, 1);
        const Call SET = Call::assign, FIND = Call::find;
        const FaultRow others[] = {
            // Both the probe and the setup connection wait out their time.
            FaultRow{"SilentAddress_SetIPAddress", Fault::silent_address, 0, SET, ERR_TIMEOUT_ONCONNECTION, -1, 2, 0},

            FaultRow{"Healthy_GetIPAddress", Fault::none, 0, FIND, OK, -1, 0, SEARCH},
            FaultRow{"DiscoverySilent_GetIPAddress", Fault::discovery_silent, 0, FIND, ERR_DEVICE_NOTFOUND, -1, 1,
                     SEARCH},
            FaultRow{"Answer29Bytes_GetIPAddress", Fault::discovery_length, 29, FIND, ERR_UDP_ILLEGAL_RECV_DATA_BYTE,
                     -1, 0, SEARCH},
            FaultRow{"Answer31Bytes_GetIPAddress", Fault::discovery_length, 31, FIND, ERR_UDP_ILLEGAL_RECV_DATA_BYTE,
                     -1, 0, SEARCH},
            FaultRow{"EmptyAnswer_GetIPAddress", Fault::discovery_length, 0, FIND, ERR_UDP_RECV, -1, 0, SEARCH},
            FaultRow{"AnswerBeyondTheBuffer_GetIPAddress", Fault::discovery_length, 101, FIND, ERR_UDP_RECV, -1, 0,
                     SEARCH},
            FaultRow{"OtherUnitFirst_GetIPAddress", Fault::discovery_second, 0, FIND, OK, -1, 0, SEARCH},
            FaultRow{"OnlyOtherUnits_GetIPAddress", Fault::foreign_only, 0, FIND, ERR_DEVICE_NOTFOUND, -1, 1, SEARCH},

            // First of the assignments: the unit must not have the new address
            // yet, which it keeps from here on where the rows share one network.
            FaultRow{"ProbeSilent_SetIPAddress", Fault::probe_silent, 0, SET, OK, -1, 1, ASSIGN},
            FaultRow{"Healthy_SetIPAddress", Fault::none, 0, SET, OK, -1, 0, ASSIGN},
            // The unit sends its menu after "M" and resets at once: the next
            // line fails at its send, and so does every line after it.
            FaultRow{"CutAfterM_SetIPAddress", Fault::setup_cut, 1, SET, ERR_ILLEGALSTATE_ONRELSEASE, -1, 0, 0},
            FaultRow{"CutAfterS0_SetIPAddress", Fault::setup_cut, 2, SET, ERR_ILLEGALSTATE_ONRELSEASE, -1, 0, 0},
            FaultRow{"CutAfterRecord1_SetIPAddress", Fault::setup_cut, 3, SET, ERR_ILLEGALSTATE_ONRELSEASE, -1, 0, 0},
            FaultRow{"CutAfterRecord2_SetIPAddress", Fault::setup_cut, 4, SET, ERR_ILLEGALSTATE_ONRELSEASE, -1, 0, 0},
            FaultRow{"CutAfterRecord3_SetIPAddress", Fault::setup_cut, 5, SET, ERR_ILLEGALSTATE_ONRELSEASE, -1, 0, 0},
            FaultRow{"CutAfterRecord4_SetIPAddress", Fault::setup_cut, 6, SET, ERR_ILLEGALSTATE_ONRELSEASE, -1, 0, 0},
            FaultRow{"CutAfterRecord5_SetIPAddress", Fault::setup_cut, 7, SET, ERR_ILLEGALSTATE_ONRELSEASE, -1, 0,
                     ASSIGN},
            // After "RS" the dialogue has no answer: a reset then is not seen.
            FaultRow{"CutAfterRS_SetIPAddress", Fault::setup_cut, 8, SET, OK, -1, 0, ASSIGN},
            // A refused connection counts as made; the first receive on it then
            // meets the close at once on POSIX, while Windows Sockets signals
            // nothing more, so the wait runs out there.
            FaultRow{"SetupNoListener_SetIPAddress", Fault::setup_no_listener, 0, SET, ERR_UNEXPECTEDEVENT_ONREAD, -1,
                     0, 0, ERR_TIMEOUT_ONREAD, 1},
            FaultRow{"ProbeAccepted_SetIPAddress", Fault::probe_accept, 0, SET, OK, -1, 0, ASSIGN},
        };
        r.insert(r.end(), std::begin(others), std::end(others));
        return r;
    }();
    return rows;
}

// The addresses of the network around the calls.
struct Target {
    std::string unit_ip, unit_mac; // the unit for pin control and searches
    std::string assign_mac;        // the unit that is given new_ip
    std::string new_ip, silent_ip;
    std::string foreign_mac; // no unit has it
    bool windows = false;    // the calls go to Karvel.dll on Windows Sockets
};

// Runs the row's export and checks its code, its out-parameters and its
// time; the caller checks the library's state and its descriptors.
inline void run_row(const FaultRow &row, const Target &t) {
    const char *ip = row.fault == Fault::silent_address ? t.silent_ip.c_str() : t.unit_ip.c_str();
    const int SENTINEL = -7;
    int data = SENTINEL, status = SENTINEL;
    unsigned char raw[112];
    memset(raw, 0xCC, sizeof raw);
    short count = SENTINEL;
    char found[20] = "x";
    int length = sizeof found;
    int result = 1;

    long long ms = karvel_test::elapsed_ms([&] {
        switch (row.call) {
        case Call::output: result = Dv_Output(ip, 0x55); break;
        case Call::input: result = Dv_Input(ip, &data, &status); break;
        case Call::in_out: result = Dv_InOut(ip, 0x55, &data, &status); break;
        case Call::raw: result = Gpio_InOuts(ip, 0x55, raw, &count); break;
        case Call::find:
            result = Dv_Get_IPAddress((row.fault == Fault::foreign_only ? t.foreign_mac : t.unit_mac).c_str(), found,
                                      &length);
            break;
        case Call::assign:
            result = Dv_Set_IPAddress(row.fault == Fault::silent_address ? t.foreign_mac.c_str() : t.assign_mac.c_str(),
                                      row.fault == Fault::silent_address ? t.silent_ip.c_str() : t.new_ip.c_str(), 24);
            break;
        }
    });

    bool other = t.windows && row.windows_code != SAME;
    int code = other ? row.windows_code : row.code, timeouts = other ? row.windows_timeouts : row.timeouts;
    EXPECT_EQ(result, code);
    for (size_t i = 0; i < fault_rows().size(); i++)
        if (strcmp(fault_rows()[i].name, row.name) == 0) testing::Test::RecordProperty("row", (int)i);
    testing::Test::RecordProperty("code", result);
    testing::Test::RecordProperty("ms", (int)ms);
    // Time-outs end after NetTimeout, never earlier; every wait ends by then.
    long long least = (long long)timeouts * NET_TIMEOUT + row.paced_ms;
    EXPECT_GE(ms, least - CLOCK_SLACK * (timeouts > 0)) << "took " << ms << " ms";
    EXPECT_LE(ms, least + MARGIN) << "took " << ms << " ms";

    if (row.call == Call::input || row.call == Call::in_out) {
        // The unit's relays hold 0x2A and it has no photocoupler channel.
        EXPECT_EQ(data, result == 0 ? 0x2A : SENTINEL);
        EXPECT_EQ(status, result == 0 ? 0 : SENTINEL);
    }
    if (row.call == Call::raw) {
        EXPECT_EQ(count, row.count);
        // Reply k begins with the record's command byte; nothing beyond the
        // bytes handed back is written.
        for (int k = 0; 5 * k < count && k < 17; k++) EXPECT_EQ(raw[5 * k], 27) << "reply " << k;
        EXPECT_EQ(raw[count > 0 ? count : 0], 0xCC);
    }
    if (row.call == Call::find) {
        if (result == 0) {
            EXPECT_EQ(std::string(found), t.unit_ip);
            EXPECT_EQ(length, (int)t.unit_ip.size());
        } else {
            EXPECT_STREQ(found, "");
            EXPECT_EQ(length, (int)sizeof found);
        }
    }
}

// Shows the library ready again: a pin exchange with the healthy unit.
inline void expect_ready_again(const Target &t) {
    int data = -1, status = -1;
    EXPECT_EQ(Dv_InOut(t.unit_ip.c_str(), 0x2A, &data, &status), 0);
    EXPECT_EQ(data, 0x2A);
}

} // namespace karvel_faults

#endif
