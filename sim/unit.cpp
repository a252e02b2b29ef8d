// A simulated unit's lifetime, its server thread and listeners, and the
// state, fault and observation members of Unit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>

#include <chrono>

#include "net.h"
#include "testnet.h"
#include "unit_impl.h"

namespace karvel_sim {

std::vector<int> PinConnection::states() const {
    std::vector<int> s;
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
    if (cfg.log && to_callback) cfg.log(text);
}

Unit::Unit(UnitConfig config) : impl_(new Impl) { impl_->cfg = std::move(config); }

Unit::Unit(const std::string &ip, const std::string &mac, const std::string &netns) : impl_(new Impl) {
    impl_->cfg.ip = ip;
    impl_->cfg.mac = mac;
    impl_->cfg.netns = netns;
}

Unit::~Unit() { stop(); }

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
    if (!parse_mac(c.mac, u.mac)) return fail("bad hardware address \"" + c.mac + "\" (six hex pairs joined by - or :)");
    if (c.mask_bits < -1 || c.mask_bits > 32) return fail("mask bits must be 0 to 32");
    if (c.data_port < 0 || c.data_port > 65535) return fail("data port must be 0 to 65535");
    if (c.pin_port < 0 || c.pin_port > 65535) return fail("pin port must be 0 to 65535");
    int nibble = c.status_nibble;
    if (nibble < -1 || nibble > 15) return fail("status nibble must be 0 to 15");
    if (nibble < 0) nibble = nibble_for_photocouplers(c.photocouplers);
    if (nibble < 0) return fail("photocoupler channels must be 0, 1, 3, 5 or 7");
    {
        std::lock_guard<std::mutex> lock(u.mu);
        u.ip = ip;
        u.model.set_status_nibble(nibble);
        u.model.set_inputs(c.inputs);
        u.model.set_outputs(c.outputs);
        u.data_port = c.data_port;
        u.started = false;
        u.start_error.clear();
    }
    if (pipe2(u.stop_pipe, O_CLOEXEC) != 0 || pipe2(u.request_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        close_fd(u.stop_pipe[0]);
        close_fd(u.stop_pipe[1]);
        return fail("cannot create pipes");
    }
    u.server = std::thread([&u] { u.server_main(); });
    std::unique_lock<std::mutex> lock(u.mu);
    u.cv.wait(lock, [&] { return u.started; });
    if (!u.start_error.empty()) {
        std::string why = u.start_error;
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
    if (!u.server.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(u.mu);
        u.stopping = true;
        u.cv.notify_all();
    }
    char c = 's';
    if (write(u.stop_pipe[1], &c, 1) < 0) {
    }
    u.server.join();
    for (int *p : {u.stop_pipe, u.request_pipe}) {
        close_fd(p[0]);
        close_fd(p[1]);
    }
    std::lock_guard<std::mutex> lock(u.mu);
    u.running = false;
    u.started = false;
    u.stopping = false;
    u.cv.notify_all();
}

bool Unit::running() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->running;
}

// ---------------------------------------------------------------- server

void Unit::Impl::server_main() {
    server_id = std::this_thread::get_id();
    std::string error;
    bool ok = cfg.netns.empty() || enter_namespace(cfg.netns, &error);
    if (ok) {
        std::string name;
        int bits = 24;
        uint32_t address;
        {
            std::lock_guard<std::mutex> lock(mu);
            address = ip;
        }
        bool found = find_interface(address, &name, &bits);
        if (found && !cfg.netns.empty()) {
            // Taking a new address and dropping the old one must not drop
            // the new one with it (a primary address takes its secondaries).
            std::string path = "/proc/sys/net/ipv4/conf/" + name + "/promote_secondaries";
            int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                if (write(fd, "1", 1) < 0) {
                }
                close(fd);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            if (found) {
                iface = name;
                prefix = bits;
                uint8_t hw[6];
                iface_is_ours = interface_mac(name, hw) && memcmp(hw, mac, 6) == 0;
            }
            mask_bits = cfg.mask_bits >= 0 ? cfg.mask_bits : found ? bits : 24;
        }
        ok = open_listeners(&error);
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        started = true;
        start_error = ok ? "" : error;
        cv.notify_all();
    }
    if (!ok) {
        close_listeners();
        return;
    }
    log("listening at " + ipv4_text(ip) + " (pin port " + std::to_string(bound_port(pin_fd)) + ")" +
            (cfg.netns.empty() ? "" : " in namespace " + cfg.netns),
        false); // start() reports this itself

    for (;;) {
        std::vector<pollfd> p;
        std::vector<int> kinds; // what each entry is
        auto add = [&](int fd, int kind) {
            if (fd < 0) return;
            p.push_back({fd, POLLIN, 0});
            kinds.push_back(kind);
        };
        add(stop_pipe[0], 0);
        add(request_pipe[0], 1);
        add(pin_fd, 2);
        add(setup_fd, 3);
        add(adopted_setup_fd, 3);
        add(probe_fd, 4);
        add(adopted_probe_fd, 4);
        add(udp_fd, 5);
        add(bcast_fd, 5);
        add(packet_fd, 6);
        int n = poll(p.data(), p.size(), -1);
        if (n < 0 && errno != EINTR) break;
        if (p[0].revents) break;
        bool changed = false; // listeners may have changed: poll afresh
        for (size_t i = 1; n > 0 && i < p.size() && !changed; i++) {
            if (!p[i].revents) continue;
            int fd = p[i].fd;
            switch (kinds[i]) {
            case 1: {
                char buf[64];
                while (read(fd, buf, sizeof buf) > 0) {
                }
                run_requests();
                changed = true;
                break;
            }
            case 2:
            case 3:
            case 4: {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                if (kinds[i] == 2) serve_pin(c);
                else if (kinds[i] == 3) spawn([this, c] { serve_setup(c); });
                else spawn([this, c] { serve_probe(c); });
                break;
            }
            case 5: serve_discovery(fd); break;
            case 6:
                handle_frame();
                changed = true;
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        stopping = true; // also when the loop ended otherwise
        job_cv.notify_all();
        cv.notify_all();
    }
    for (std::thread &w : workers) w.join();
    workers.clear();
    run_requests(); // none should be left: their waiters withdrew them
    close_listeners();
    {
        std::lock_guard<std::mutex> lock(mu);
        if (adopted) {
            std::string ns = cfg.netns, dev = iface;
            uint32_t a = adopted;
            adopted = 0;
            if (!ns.empty() && !dev.empty())
                run_command({"ip", "-n", ns, "addr", "del", ipv4_text(a) + "/" + std::to_string(prefix), "dev", dev});
        }
    }
}

void Unit::Impl::spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu);
    jobs.push_back(std::move(fn));
    if (idle_workers >= (int)jobs.size()) job_cv.notify_one();
    else workers.emplace_back([this] { worker_main(); });
}

void Unit::Impl::worker_main() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        idle_workers++;
        job_cv.wait(lock, [&] { return !jobs.empty() || stopping; });
        idle_workers--;
        if (jobs.empty()) return; // stopping
        std::function<void()> fn = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        fn(); // a stopping unit's connections end at once
        lock.lock();
    }
}

void Unit::Impl::run_requests() {
    for (;;) {
        std::shared_ptr<Request> r;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (requests.empty()) return;
            r = requests.front();
            requests.pop_front();
        }
        r->fn();
        std::lock_guard<std::mutex> lock(mu);
        r->done = true;
        cv.notify_all();
    }
}

// Socket changes happen on the server thread, which lives in the unit's
// namespace. While the unit stops, a request not yet taken is withdrawn.
bool Unit::Impl::in_server(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu);
    if (!started || !start_error.empty() || stopping) return false;
    if (std::this_thread::get_id() == server_id) {
        lock.unlock();
        fn();
        return true;
    }
    auto r = std::make_shared<Request>();
    r->fn = std::move(fn);
    requests.push_back(r);
    char c = 'r';
    if (write(request_pipe[1], &c, 1) < 0) {
    }
    cv.wait(lock, [&] { return r->done || stopping; });
    if (r->done) return true;
    for (auto it = requests.begin(); it != requests.end(); ++it)
        if (*it == r) {
            requests.erase(it);
            return false;
        }
    cv.wait(lock, [&] { return r->done; }); // taken: the server is running it
    return true;
}

bool Unit::Impl::open_listeners(std::string *error) {
    uint32_t address;
    bool want_disc = cfg.discovery, want_pin, want_setup, want_probe;
    {
        std::lock_guard<std::mutex> lock(mu);
        address = ip;
        want_pin = !(pin_faults.every && pin_faults.every_fault.no_listener);
        want_setup = cfg.setup && !(setup_faults.every && setup_faults.every_fault.no_listener);
        want_probe = probe == Probe::accept;
    }
    if (want_pin && pin_fd < 0) {
        pin_fd = tcp_listen(address, cfg.pin_port, error);
        if (pin_fd < 0) return false;
        // Any free port, once chosen, is the unit's port from then on: a
        // listener closed by a fault reopens there.
        if (cfg.pin_port == 0) cfg.pin_port = bound_port(pin_fd);
    }
    if (want_setup && setup_fd < 0) {
        setup_fd = tcp_listen(address, SETUP_PORT, error);
        if (setup_fd < 0) return false;
    }
    if (want_probe && probe_fd < 0) {
        probe_fd = tcp_listen(address, PROBE_PORT, error);
        if (probe_fd < 0) return false;
    }
    if (want_disc && udp_fd < 0) {
        udp_fd = udp_bind(address, DISCOVERY_PORT, true, error);
        if (udp_fd < 0) return false;
        int bits;
        {
            std::lock_guard<std::mutex> lock(mu);
            bits = prefix;
        }
        if (bits < 31) {
            uint32_t bcast = address | ~prefix_mask(bits);
            bcast_fd = udp_bind(bcast, DISCOVERY_PORT, true, nullptr); // optional
        }
    }
    bool ours;
    {
        std::lock_guard<std::mutex> lock(mu);
        ours = iface_is_ours;
    }
    if (!cfg.netns.empty() && ours && packet_fd < 0) {
        std::string dev;
        {
            std::lock_guard<std::mutex> lock(mu);
            dev = iface;
        }
        unsigned index = dev.empty() ? 0 : if_nametoindex(dev.c_str());
        if (index) {
            packet_fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
            sockaddr_ll sll{};
            sll.sll_family = AF_PACKET;
            sll.sll_protocol = htons(ETH_P_IP);
            sll.sll_ifindex = (int)index;
            if (packet_fd >= 0 && bind(packet_fd, (sockaddr *)&sll, sizeof sll) != 0) close_fd(packet_fd);
        }
    }
    return true;
}

void Unit::Impl::close_listeners() {
    for (int *fd : {&pin_fd, &setup_fd, &probe_fd, &udp_fd, &bcast_fd, &packet_fd, &adopted_setup_fd, &adopted_probe_fd})
        close_fd(*fd);
}

// Opens and closes listeners to match the faults and the probe mode.
void Unit::Impl::sync_listeners() {
    bool pin_off, setup_off, probe_on;
    uint32_t adopted_now;
    {
        std::lock_guard<std::mutex> lock(mu);
        pin_off = pin_faults.every && pin_faults.every_fault.no_listener;
        setup_off = setup_faults.every && setup_faults.every_fault.no_listener;
        probe_on = probe == Probe::accept;
        adopted_now = adopted;
    }
    if (pin_off) close_fd(pin_fd);
    if (setup_off) {
        close_fd(setup_fd);
        close_fd(adopted_setup_fd);
    }
    if (!probe_on) {
        close_fd(probe_fd);
        close_fd(adopted_probe_fd);
    }
    std::string error;
    if (!open_listeners(&error)) log("cannot reopen a port: " + error);
    if (adopted_now) {
        if (!setup_off && cfg.setup && adopted_setup_fd < 0) adopted_setup_fd = tcp_listen(adopted_now, SETUP_PORT, nullptr);
        if (probe_on && adopted_probe_fd < 0) adopted_probe_fd = tcp_listen(adopted_now, PROBE_PORT, nullptr);
    }
}

// ------------------------------------------------------- state and faults

UnitState Unit::state() const {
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
        impl_->pin_faults.set(fault, fault.no_listener ? Scope::all : scope);
    }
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

// ------------------------------------------------------------ observations

namespace {
bool wait_until(const Unit::Impl &u, int timeout_ms, const std::function<bool()> &ready) {
    std::unique_lock<std::mutex> lock(u.mu);
    return u.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}
} // namespace

int Unit::pin_connection_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->pin_total;
}

std::vector<PinConnection> Unit::pin_connections() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return std::vector<PinConnection>(impl_->pin_conns.begin(), impl_->pin_conns.end());
}

PinConnection Unit::last_pin_connection() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->pin_conns.empty() ? PinConnection() : impl_->pin_conns.back();
}

bool Unit::wait_pin_connections(int count, int timeout_ms) const {
    return wait_until(*impl_, timeout_ms, [&] { return impl_->pin_total >= count; });
}

bool Unit::wait_pin_accepts(int count, int timeout_ms) const {
    return wait_until(*impl_, timeout_ms, [&] { return impl_->pin_accepted >= count; });
}

int Unit::discovery_query_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->disc_queries;
}

int Unit::discovery_answer_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->disc_answers;
}

bool Unit::wait_discovery_queries(int count, int timeout_ms) const {
    return wait_until(*impl_, timeout_ms, [&] { return impl_->disc_queries >= count; });
}

int Unit::probe_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->probes;
}

bool Unit::wait_probes(int count, int timeout_ms) const {
    return wait_until(*impl_, timeout_ms, [&] { return impl_->probes >= count; });
}

int Unit::setup_dialogue_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->setups;
}

SetupOutcome Unit::last_setup_outcome() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->outcome;
}

std::vector<std::string> Unit::setup_lines() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->setup_lines;
}

bool Unit::wait_setup_dialogues(int count, int timeout_ms) const {
    return wait_until(*impl_, timeout_ms, [&] { return impl_->setups >= count; });
}

std::vector<std::string> Unit::log_lines() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return std::vector<std::string>(impl_->logs.begin(), impl_->logs.end());
}

void Unit::clear_observations() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Impl &u = *impl_;
    u.pin_conns.clear();
    u.pin_total = u.pin_accepted = 0;
    u.disc_queries = u.disc_answers = u.probes = u.setups = 0;
    u.outcome = SetupOutcome();
    u.setup_lines.clear();
    u.logs.clear();
}

std::unique_ptr<Unit> start_unit(TestNet &net, int network, UnitConfig config, std::string *error) {
    config.netns = net.add_unit(network, config.ip, config.mac);
    if (config.netns.empty()) {
        if (error) *error = net.last_error();
        return nullptr;
    }
    std::unique_ptr<Unit> unit(new Unit(std::move(config)));
    if (!unit->start(error)) return nullptr;
    return unit;
}

} // namespace karvel_sim
