// The inside of a simulated unit, shared by the files of its ports. One
// server thread (in the unit's namespace) owns the listeners and the
// discovery sockets; each accepted connection runs on a thread of its own.
// Everything under `mu` may be read and written from any thread.
#ifndef KARVEL_SIM_UNIT_IMPL_H
#define KARVEL_SIM_UNIT_IMPL_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pin_model.h"
#include "unit.h"

namespace karvel_sim {

struct PinSession;

// A port's faults: one for every connection (or query) and one for the
// next only, which goes first and, once used, lets the other apply again.
template <typename Fault> struct FaultSlot {
    bool every = false, next = false;
    Fault every_fault, next_fault;

    void set(const Fault &fault, Scope scope) {
        if (scope == Scope::next) {
            next_fault = fault;
            next = true;
        } else {
            every_fault = fault;
            every = true;
        }
    }
    void clear() { *this = FaultSlot(); }
    // The fault of a connection now beginning; false when there is none.
    bool take(Fault *fault) {
        if (next) {
            *fault = next_fault;
            next = false;
            return true;
        }
        if (every) *fault = every_fault;
        return every;
    }
};

struct Unit::Impl {
    UnitConfig cfg;

    mutable std::mutex mu;
    mutable std::condition_variable cv;

    // --- unit state (mu)
    PinModel model;
    uint32_t ip = 0; // the unit's address, network order
    uint8_t mac[6] = {};
    int mask_bits = 24;
    int data_port = 10001;
    int prefix = 24;            // prefix of the address on its interface
    std::string iface;          // that interface ("" when unknown)
    uint32_t adopted = 0;       // address taken from a packet to our hardware address
    bool iface_is_ours = false; // the interface carries the unit's hardware address

    // --- faults (mu)
    FaultSlot<PinFault> pin_faults;
    FaultSlot<DiscoveryFault> disc_faults;
    FaultSlot<SetupFault> setup_faults; // no listener: always the every-connection one
    Probe probe = Probe::refuse;

    // --- observations (mu)
    std::deque<PinConnection> pin_conns; // the last KEPT_CONNECTIONS
    int pin_total = 0;                   // all finished pin connections
    int pin_accepted = 0;                // all accepted ones
    static constexpr size_t KEPT_CONNECTIONS = 1000;
    std::deque<Latch> latches; // the last KEPT_LATCHES
    static constexpr size_t KEPT_LATCHES = 10000;
    int disc_queries = 0, disc_answers = 0, probes = 0, setups = 0;
    SetupOutcome outcome;
    std::vector<std::string> setup_lines;
    std::deque<std::string> logs; // the last KEPT_LOG_LINES
    static constexpr size_t KEPT_LOG_LINES = 10000;

    // --- threads
    bool running = false, started = false;
    std::string start_error;
    std::thread server;
    int stop_pipe[2] = {-1, -1};    // readable once stopping; never drained
    int request_pipe[2] = {-1, -1}; // wakes the server for queued requests
    struct Request {
        std::function<void()> fn;
        bool done = false; // mu
    };
    std::deque<std::shared_ptr<Request>> requests; // mu
    bool stopping = false;                         // mu
    void run_requests();                           // server thread
    std::thread::id server_id;
    // Connections are served by a pool of threads that stay for the unit's
    // life, so that an exchange costs no thread start.
    std::deque<std::function<void()>> jobs; // mu
    int idle_workers = 0;                   // mu: waiting for a job
    std::condition_variable job_cv;
    std::vector<std::thread> workers; // server thread only
    void worker_main();

    // --- listeners (server thread only)
    int pin_fd = -1, setup_fd = -1, probe_fd = -1;
    int udp_fd = -1, bcast_fd = -1, packet_fd = -1;
    int adopted_setup_fd = -1, adopted_probe_fd = -1;

    void log(const std::string &line, bool to_callback = true);

    // server.cpp
    void server_main();
    void take_interface();
    void serve_until_stopped();
    void wind_down();
    bool open_listeners(std::string *error); // server thread
    void close_listeners();
    void sync_listeners(); // after a fault or probe change
    // work_queue.cpp
    bool in_server(std::function<void()> fn); // runs fn on the server thread, waits
    void spawn(std::function<void()> fn);

    // pin_port.cpp
    void serve_pin(int fd); // on the server thread
    void finish_pin(PinSession &s);
    // discovery_port.cpp
    void serve_discovery(int fd);
    // setup_port.cpp
    void serve_setup(int fd);
    void serve_probe(int fd);
    void handle_frame();                 // packet_fd readable: maybe adopt an address
    void apply_address(uint32_t new_ip); // server thread
    void drop_adopted();                 // server thread
};

} // namespace karvel_sim

#endif
