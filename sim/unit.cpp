// A simulated unit's lifetime and its state and fault members; the server
// thread is in server.cpp, the observations in observations.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include "net.h"
#include "testnet.h"
#include "unit_impl.h"

namespace karvel_sim {

// Checks a unit's configuration, starts and stops its server thread, and lets other threads read
// or change the running unit. start() copies the checked settings into the shared state under mu,
// launches the thread and waits for its verdict; stop() signals it, joins it and only then resets
// the flags. Setters for plain values just lock mu, while those that can open or close a port
// store the new setting first and then have the server thread bring its listeners into line.
std::vector<int> PinConnection::states() const {
    std::vector<int> s;
    // A partial record at the end is skipped: with 9-byte records, 20 bytes give the states at
    // offsets 5 and 14, and the last 2 bytes are ignored.
    for (size_t i = 0; i + PIN_RECORD_SIZE <= received.size(); i += PIN_RECORD_SIZE) s.push_back(received[i + 5]);
    return s;
}

// Lines begin with the unit's name, or else its address at the time.
void Unit::Impl::log(const std::string &line, bool to_callback) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mu);
        text = (cfg.name.empty() ? ipv4_text(ip) : cfg.name) + ": " + line;
        logs.push_back(text);
        if (logs.size() > KEPT_LOG_LINES) logs.pop_front();
    }
    // Called after mu is released, so the callback may itself use members that lock mu, which is
    // not recursive. For the same reason log() must not be called with mu held.
    if (cfg.log && to_callback) cfg.log(text);
}

Unit::Unit(UnitConfig config) : impl_(new Impl) { impl_->cfg = std::move(config); }

Unit::Unit(const std::string &ip, const std::string &mac, const std::string &netns) : impl_(new Impl) {
    impl_->cfg.ip = ip;
    impl_->cfg.mac = mac;
    impl_->cfg.netns = netns;
}

Unit::~Unit() { stop(); }

// All configuration checks come before the pipes and the thread are made, so a rejected
// configuration leaves nothing to clean up.
bool Unit::start(std::string *error) {
    Impl &u = *impl_;
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    if (u.running) return fail("already running");
    const UnitConfig &c = u.cfg;
    uint32_t ip;
    if (!parse_ipv4(c.ip, &ip)) return fail("bad IP address \"" + c.ip + "\"");
    uint8_t first = (uint8_t)(ntohl(ip) >> 24);
    if (ip == 0 || ip == 0xFFFFFFFFu || first >= 224)
        return fail(c.ip + " is not a unit address (a unit binds only to its own address)");
    if (!parse_mac(c.mac, u.mac))
        return fail("bad hardware address \"" + c.mac + "\" (six hex pairs joined by - or :)");
    if (c.mask_bits < -1 || c.mask_bits > 32) return fail("mask bits must be 0 to 32");
    if (c.data_port < 0 || c.data_port > 65535) return fail("data port must be 0 to 65535");
    if (c.pin_port < 0 || c.pin_port > 65535) return fail("pin port must be 0 to 65535");
    int nibble = c.status_nibble;
    if (nibble < -1 || nibble > 15) return fail("status nibble must be 0 to 15");
    // A nibble of -1 means the photocoupler count decides; a result still negative means that
    // count is not supported.
    if (nibble < 0) nibble = nibble_for_photocouplers(c.photocouplers);
    if (nibble < 0) return fail("photocoupler channels must be 0, 1, 3, 5 or 7");
    {
        std::lock_guard<std::mutex> lock(u.mu);
        u.ip = ip;
        u.model.set_status_nibble(nibble);
        u.model.set_inputs(c.inputs);
        u.model.set_outputs(c.outputs);
        u.data_port = c.data_port;
        // Reset before the thread exists, because the wait below relies on started and a restart
        // must not see an old error.
        u.started = false;
        u.start_error.clear();
    }
    // The request pipe is non-blocking because in_server() writes to it while holding mu; a full
    // pipe is readable anyway, so the wake-up is not lost.
    if (pipe2(u.stop_pipe, O_CLOEXEC) != 0 || pipe2(u.request_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        close_fd(u.stop_pipe[0]);
        close_fd(u.stop_pipe[1]);
        return fail("cannot create pipes");
    }
    u.server = std::thread([&u] { u.server_main(); });
    std::unique_lock<std::mutex> lock(u.mu);
    // Waiting releases mu so the server can report. started alone does not mean success:
    // start_error tells the two outcomes apart.
    u.cv.wait(lock, [&] { return u.started; });
    if (!u.start_error.empty()) {
        std::string why = u.start_error;
        // The message is copied under the lock, which is then released so that the join cannot
        // block a server thread needing mu.
        lock.unlock();
        u.server.join();
        for (int *p : {u.stop_pipe, u.request_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        return fail(why);
    }
    u.running = true;
    return true;
}

void Unit::stop() {
    Impl &u = *impl_;
    // Not joinable covers a unit not started, one whose start failed and was joined there, and one
    // already stopped.
    if (!u.server.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(u.mu);
        // Set before the join: from here in_server() refuses new requests, and its waiting callers
        // wake to withdraw those not yet taken.
        u.stopping = true;
        u.cv.notify_all();
    }
    char c = 's';
    if (write(u.stop_pipe[1], &c, 1) < 0) {
    }
    u.server.join();
    // The pipes outlive the server thread, which may still be using them until the join returns.
    for (int *p : {u.stop_pipe, u.request_pipe}) {
        close_fd(p[0]);
        close_fd(p[1]);
    }
    std::lock_guard<std::mutex> lock(u.mu);
    u.running = false;
    u.started = false;
    // Cleared last, after the thread is gone, so that start() can be called again.
    u.stopping = false;
    u.cv.notify_all();
}

bool Unit::running() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->running;
}

// ------------------------------------------------------- state and faults

UnitState Unit::state() const {
    // One lock for the whole snapshot, so the address, port and pin values belong to the same
    // moment.
    std::lock_guard<std::mutex> lock(impl_->mu);
    const Impl &u = *impl_;
    UnitState s;
    s.ip = ipv4_text(u.ip);
    s.mac = mac_text(u.mac);
    s.mask_bits = u.mask_bits;
    s.data_port = u.data_port;
    s.status_nibble = u.model.status_nibble();
    s.status_code = status_code_for_nibble(s.status_nibble);
    s.inputs = u.model.inputs();
    s.outputs = u.model.outputs();
    s.data_bits = u.model.data_bits();
    return s;
}

std::string Unit::ip() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return ipv4_text(impl_->ip);
}

uint8_t Unit::outputs() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->model.outputs();
}

int Unit::pin_port() const {
    int port = -1;
    // Capturing port by reference works because in_server() returns only once the function has run
    // or been withdrawn. If it is refused, port stays -1.
    impl_->in_server([&] { port = impl_->cfg.pin_port > 0 ? impl_->cfg.pin_port : -1; });
    return port;
}

void Unit::set_inputs(uint8_t levels) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->model.set_inputs(levels);
}

void Unit::set_outputs(uint8_t latched) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->model.set_outputs(latched);
}

bool Unit::set_photocouplers(int k) {
    int nibble = nibble_for_photocouplers(k);
    return nibble >= 0 && set_status_nibble(nibble);
}

bool Unit::set_status_nibble(int nibble) {
    if (nibble < 0 || nibble > 15) return false;
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->model.set_status_nibble(nibble);
    return true;
}

void Unit::set_data_port(int port) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->data_port = port;
}

void Unit::set_mask_bits(int bits) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->mask_bits = bits;
}

void Unit::set_pin_fault(const PinFault &fault, Scope scope) {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        // A closed port accepts no connection that could use up a one-time fault, so no_listener
        // is stored for all.
        impl_->pin_faults.set(fault, fault.no_listener ? Scope::all : scope);
    }
    // Outside the block above because in_server() locks mu itself. On a unit that is not running
    // it returns false and the stored fault remains.
    impl_->in_server([this] { impl_->sync_listeners(); });
}

void Unit::clear_pin_fault() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->pin_faults.clear();
    }
    impl_->in_server([this] { impl_->sync_listeners(); });
}

void Unit::set_discovery_fault(const DiscoveryFault &fault, Scope scope) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // No listener depends on a discovery fault, so the server thread need not be asked to sync.
    impl_->disc_faults.set(fault, scope);
}

void Unit::clear_discovery_fault() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->disc_faults.clear();
}

void Unit::set_probe(Probe mode) {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->probe = mode;
    }
    impl_->in_server([this] { impl_->sync_listeners(); });
}

void Unit::set_setup_fault(const SetupFault &fault, Scope scope) {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->setup_faults.set(fault, fault.no_listener ? Scope::all : scope);
    }
    impl_->in_server([this] { impl_->sync_listeners(); });
}

void Unit::clear_setup_fault() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->setup_faults.clear();
    }
    impl_->in_server([this] { impl_->sync_listeners(); });
}

std::unique_ptr<Unit> start_unit(TestNet &net, int network, UnitConfig config, std::string *error) {
    config.netns = net.add_unit(network, config.ip, config.mac);
    if (config.netns.empty()) {
        if (error) *error = net.last_error();
        return nullptr;
    }
    std::unique_ptr<Unit> unit(new Unit(std::move(config)));
    // On failure the unit is destroyed on return; its stop() finds no thread to join.
    if (!unit->start(error)) return nullptr;
    return unit;
}

} // namespace karvel_sim
