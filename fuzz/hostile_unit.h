// A unit that misbehaves on real sockets, in the fuzz target's own
// process: its pin port takes a connection at once, late or never, then
// sends any bytes in any pieces, pauses, half-closes, closes or resets;
// its discovery port answers a query with datagrams of 0 to 1,400 bytes
// from other addresses. One script per call, played on a thread of its
// own while the library's call runs.
#ifndef KARVEL_FUZZ_HOSTILE_UNIT_H
#define KARVEL_FUZZ_HOSTILE_UNIT_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

// The pin port listens here; nothing listens at REFUSING_IP. The host's
// test network is HOST_CIDR, its broadcast address searched by the library.
extern const char *const PIN_IP;
extern const char *const REFUSING_IP;
extern const char *const HOST_CIDR;
// The addresses answers come from, none of them the unit's pin address.
extern const char *const SENDER_IPS[];
extern const int SENDER_COUNT;

struct Step {
    enum Kind { SEND, PAUSE, HALF_CLOSE, RESET } kind;
    std::string bytes; // SEND: what to send in one call
    int ms;            // PAUSE
};

struct Answer {
    int pause_ms;      // before the datagram leaves
    int sender;        // index into SENDER_IPS
    std::string bytes; // 0 to 1,400 bytes
};

struct Script {
    enum Accept { AT_ONCE, LATE, NEVER } accept = AT_ONCE;
    int accept_delay_ms = 0;
    bool read_first = false; // wait for the request before the first step
    std::vector<Step> steps; // the pin connection, then a close
    std::vector<Answer> answers;
};

// CLOCK_MONOTONIC in milliseconds.
long long monotonic_ms();

class Unit {
public:
    // Binds the pin port and the discovery port and opens the senders;
    // false with a message on failure.
    bool start(std::string *error);
    // Plays script on a thread until finish() is called.
    void play(const Script &script);
    // Ends the script where it stands, drops every connection and waits
    // for the thread. Gives the bytes the pin connection sent.
    std::string finish();
    // When the last bytes, close or datagram of the script left (monotonic_ms),
    // or when it started if nothing did: a call can wait for the unit
    // until then, however long the machine's load made its pauses.
    long long last_sent_ms() const { return last_sent_ms_; }

private:
    int listener_ = -1, discovery_ = -1;
    std::vector<int> senders_;
    std::atomic<bool> call_done_{false};
    std::thread thread_;
    std::string sent_;
    long long last_sent_ms_ = 0;
    void serve(Script script);
    void serve_pin(const Script &script);
    void serve_discovery(const Script &script);
    bool pause(int ms); // false when the call ended meanwhile
    bool wait_readable(int fd);
};

} // namespace hostile

#endif
