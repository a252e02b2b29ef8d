// A simulated Pelmo unit, for tests and for karvel-sim: it answers like a
// unit on every port and can be told to fail in every way the library
// must handle. It does not use the Karvel library.
//
//   karvel_sim::TestNet net;
//   int n = net.add_network("192.168.1.1/24");
//   karvel_sim::UnitConfig config;
//   config.ip = "192.168.1.10";
//   auto unit = karvel_sim::start_unit(net, n, config); // listening once it returns
//   ASSERT_TRUE(unit);
//   ... Dv_Output("192.168.1.10", 0x55) ...
//   ASSERT_TRUE(unit->wait_pin_connections(1));
//   EXPECT_EQ(unit->outputs(), 0x55);
//
// The ports, all at the unit's address only:
// - TCP 30704 pin control: every 9-byte record gets one 5-byte reply, in
//   order, from the lines-and-edges model of pin_model.h.
// - UDP 30718 discovery: the query 00 00 00 F6 (to the unit's address or
//   its network's broadcast address) gets a 30-byte answer from the unit's
//   address to the query's sender: bytes 0-3 the unit's IP address, 4-5
//   its data port (low byte first), 24-29 the hardware address, the rest 0.
// - TCP 1: no listener, as on a unit (set_probe(Probe::accept) makes it accept).
// - TCP 9999 setup: a prompt on connect, a menu after "M", then "S0" CR,
//   five record lines and "RS" CR (setup_dialogue.h checks them). On "RS"
//   the unit takes the IP address, mask bits and data port of record 1,
//   closes the connection and answers at the new address from then on
//   (wait_setup_dialogues returns once it does). In a namespace the new
//   address goes onto the unit's interface with the interface's prefix (the
//   mask bits are a setting the unit reports), and the old address comes
//   off when it is on the same network; in the caller's namespace the unit
//   moves only to an address the host already has.
// - A unit in a namespace (netns) whose interface carries the unit's
//   hardware address (as TestNet::add_unit makes it) also behaves as a unit
//   does when a static ARP entry sends it packets for an address it does
//   not have: the first IPv4 packet to its hardware address for such an address
//   makes it answer there on the setup port (and port 1 when it accepts;
//   with Probe::silent packets to port 1 don't count, so the probe times out)
//   until the dialogue ends; packets before that are lost, so the host's
//   TCP retransmission gets through about a second later. When the
//   dialogue is rejected it drops that address again.
//
// Thread safety: every member may be called from any thread while the unit
// runs. Lifetime is the object's scope: the destructor stops every thread
// and closes every socket.
#ifndef KARVEL_SIM_UNIT_H
#define KARVEL_SIM_UNIT_H

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pin_model.h"

namespace karvel_sim {

constexpr int PIN_PORT = 30704;
constexpr int DISCOVERY_PORT = 30718;
constexpr int SETUP_PORT = 9999;
constexpr int PROBE_PORT = 1;

struct UnitConfig {
    std::string ip = "127.0.0.1";          // the unit's address; it binds only there
    std::string mac = "00-20-4A-E0-57-57"; // '-' or ':' separators
    std::string netns;                     // namespace to serve in ("" = the caller's)
    int mask_bits = -1;                    // the unit's netmask setting; -1: the prefix
                                           // of the interface that holds ip (else 24)
    int data_port = 10001;                 // the unit's data port setting
    int photocouplers = 0;                 // photocoupler channels: 0, 1, 3, 5 or 7
    int status_nibble = -1;                // 0..15: a raw nibble, overrides photocouplers
    uint8_t inputs = 0;                    // input levels, bit i = channel i + 1
    uint8_t outputs = 0;                   // latched relay outputs at start
    int pin_port = PIN_PORT;               // 0: any free port (see Unit::pin_port())
    bool discovery = true;                 // serve UDP 30718
    bool setup = true;                     // serve TCP 9999
    std::string name;                      // label in log lines ("" = ip)
    // Every log line (a line per connection, dialogue outcomes, errors),
    // without line end. Called from the unit's threads; may be empty.
    std::function<void(const std::string &)> log;
};

// A fault applies to the next connection only, or to all until cleared.
enum class Scope { next, all };

// Port 1: refuse (no listener, as on a unit), accept (and hold the
// connection until the peer closes), silent (no listener, and packets to
// port 1 for an address the unit lacks don't make it take that address).
enum class Probe { refuse, accept, silent };

// Pin-port faults; fields combine (e.g. segments with delay_ms).
struct PinFault {
    bool silent = false;       // accept, read, never reply
    int stall_after = -1;      // send this many reply bytes, then nothing more
    int close_after = -1;      // send this many reply bytes, then close
    std::vector<int> segments; // send the reply stream in pieces of these sizes
    int segment_gap_ms = 50;   //   with this pause between pieces
    int surplus = 0;           // append this many extra bytes (0xEE) to the first reply batch
    int delay_ms = 0;          // wait this long before each reply batch
    bool no_listener = false;  // the port is closed (always Scope::all)

    // One factory a line, as a table.
    // clang-format off
    static PinFault Silent() { PinFault f; f.silent = true; return f; }
    static PinFault StallAfter(int n) { PinFault f; f.stall_after = n; return f; }
    static PinFault CloseAfter(int n) { PinFault f; f.close_after = n; return f; }
    static PinFault Segments(std::vector<int> s) { PinFault f; f.segments = std::move(s); return f; }
    static PinFault Surplus(int k) { PinFault f; f.surplus = k; return f; }
    static PinFault Delay(int ms) { PinFault f; f.delay_ms = ms; return f; }
    static PinFault NoListener() { PinFault f; f.no_listener = true; return f; }
    // clang-format on
};

// Discovery faults.
struct DiscoveryFault {
    bool silent = false;      // no answer
    int length = 30;          // answer length (the first bytes of the 30, then zeros)
    bool other_first = false; // first an answer carrying other_mac, then the unit's
    std::string other_mac = "00-20-4A-00-00-01";

    // One factory a line, as a table.
    // clang-format off
    static DiscoveryFault Silent() { DiscoveryFault f; f.silent = true; return f; }
    static DiscoveryFault Length(int n) { DiscoveryFault f; f.length = n; return f; }
    static DiscoveryFault OtherFirst() { DiscoveryFault f; f.other_first = true; return f; }
    // clang-format on
};

// Setup-port faults.
struct SetupFault {
    int close_after_lines = -1; // close after this many dialogue lines ("M", "S0",
                                // each record, "RS" count one each)
    bool no_listener = false;   // port 9999 closed (always Scope::all)
};

// One finished connection to the pin port.
struct PinConnection {
    std::vector<uint8_t> received; // every byte that arrived
    std::vector<uint8_t> sent;     // every byte sent back
    std::string peer;              // "a.b.c.d:port"
    uint8_t outputs_before = 0;    // latched outputs when it was accepted
    uint8_t outputs_after = 0;     // and when it ended
    int latches = 0;               // latch events during it
    int reported_data = -1;        // data bits that went out on line 2 (-1: none)
    int reported_nibble = -1;      // status nibble that went out on line 2 (-1: none)
    // Byte 5 of each whole record (the state values the library sends).
    std::vector<int> states() const;
};

// The outcome of the last setup dialogue.
// One latch of the outputs by a write, and when it happened: the unit's
// own record of what its relays did, in order.
struct Latch {
    std::chrono::steady_clock::time_point at;
    uint8_t outputs = 0; // the outputs latched
};

struct SetupOutcome {
    enum Result { none, applied, rejected } result = none;
    std::string reason;             // why rejected ("" when applied)
    std::vector<std::string> lines; // the dialogue lines received ("M", "S0", ":2000...\", "RS")
    std::string ip;                 // applied settings (when applied)
    int mask_bits = -1;
    int data_port = -1;
};

struct UnitState {
    std::string ip, mac;
    int mask_bits = 0, data_port = 0;
    int status_nibble = 15;
    int status_code = 0; // as the library decodes the nibble
    uint8_t inputs = 0, outputs = 0;
    uint8_t data_bits = 0; // what a scan reads now
};

class Unit {
public:
    explicit Unit(UnitConfig config);
    Unit(const std::string &ip, const std::string &mac, const std::string &netns = "");
    ~Unit();
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    // Binds every port (in the namespace); returns once all listen. False
    // and a message when the config is bad or a port can't be bound.
    bool start(std::string *error = nullptr);
    void stop(); // idempotent; also done by the destructor
    bool running() const;

    // --- unit state
    UnitState state() const;
    std::string ip() const;
    uint8_t outputs() const;
    int pin_port() const; // the pin port, also while a fault keeps it
                          // closed (-1: none chosen yet)
    void set_inputs(uint8_t levels);
    void set_outputs(uint8_t latched);
    bool set_photocouplers(int k);      // 0, 1, 3, 5, 7; false otherwise
    bool set_status_nibble(int nibble); // 0..15
    void set_data_port(int port);
    void set_mask_bits(int bits);

    // --- faults: a Scope::all fault replaces the port's previous one; a
    // Scope::next one goes first, for one connection (or query), and then
    // the Scope::all one applies again; clear_ clears both
    void set_pin_fault(const PinFault &fault, Scope scope = Scope::all);
    void clear_pin_fault();
    void set_discovery_fault(const DiscoveryFault &fault, Scope scope = Scope::all);
    void clear_discovery_fault();
    void set_probe(Probe mode);
    void set_setup_fault(const SetupFault &fault, Scope scope = Scope::all);
    void clear_setup_fault();

    // --- observations for tests; the waits return false on time-out
    int pin_connection_count() const;                   // finished pin connections
    std::vector<PinConnection> pin_connections() const; // the last 1000 of them
    PinConnection last_pin_connection() const;          // empty when none
    std::vector<Latch> latches() const;                 // the last 10000 latches, in order
    bool wait_pin_connections(int count, int timeout_ms = 10000) const;
    // Until count pin connections have been accepted: a host's call is
    // under way once its connection is (with a delay fault, for a while).
    bool wait_pin_accepts(int count, int timeout_ms = 10000) const;

    int discovery_query_count() const;  // datagrams received on 30718
    int discovery_answer_count() const; // answers sent
    bool wait_discovery_queries(int count, int timeout_ms = 10000) const;

    int probe_count() const; // connections accepted on port 1
    bool wait_probes(int count, int timeout_ms = 10000) const;

    int setup_dialogue_count() const; // finished setup connections
    SetupOutcome last_setup_outcome() const;
    std::vector<std::string> setup_lines() const; // lines of all dialogues, in order
    // Waits until count setup connections have ended and any new address
    // is in place (the unit answers there when this returns true).
    bool wait_setup_dialogues(int count, int timeout_ms = 10000) const;

    std::vector<std::string> log_lines() const; // the last 10000 lines logged
    void clear_observations();                  // forget connections, lines, counts

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class TestNet;

// A unit standing on network `network` of net: a namespace of its own with
// config.ip and config.mac (config.netns is set to it), started and
// listening. Null and a message when the namespace or a port can't be made.
std::unique_ptr<Unit> start_unit(TestNet &net, int network, UnitConfig config, std::string *error = nullptr);

} // namespace karvel_sim

#endif
