// A unit's server thread: it takes the unit's interface, owns every
// listener and discovery socket, and hands accepted connections to the
// workers (work_queue.cpp).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>

#include "net.h"
#include "testnet.h"
#include "unit_impl.h"

namespace karvel_sim {

namespace {

// What a polled descriptor is to the server loop.
enum class Source { stop, requests, pin, setup, probe, discovery, frame, delayed_pin };

} // namespace

void Unit::Impl::server_main() {
    server_id = std::this_thread::get_id();
    std::string error;
    bool ok = cfg.netns.empty() || enter_namespace(cfg.netns, &error);
    if (ok) {
        take_interface();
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
    serve_until_stopped();
    wind_down();
}

// The interface that holds the unit's address gives its prefix, the
// default mask bits, and whether frames to the unit's hardware address
// arrive there.
void Unit::Impl::take_interface() {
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
    std::lock_guard<std::mutex> lock(mu);
    if (found) {
        iface = name;
        prefix = bits;
        uint8_t hw[6];
        iface_is_ours = interface_mac(name, hw) && memcmp(hw, mac, 6) == 0;
    }
    mask_bits = cfg.mask_bits >= 0 ? cfg.mask_bits : found ? bits : 24;
}

// Until the stop pipe becomes readable, or poll fails.
void Unit::Impl::serve_until_stopped() {
    for (;;) {
        std::vector<pollfd> p;
        std::vector<Source> sources; // what each entry is
        auto add = [&](int fd, Source source) {
            if (fd < 0) return;
            p.push_back({fd, POLLIN, 0});
            sources.push_back(source);
        };
        add(stop_pipe[0], Source::stop);
        add(request_pipe[0], Source::requests);
        add(pin_fd, Source::pin);
        add(setup_fd, Source::setup);
        add(adopted_setup_fd, Source::setup);
        add(probe_fd, Source::probe);
        add(adopted_probe_fd, Source::probe);
        add(udp_fd, Source::discovery);
        add(bcast_fd, Source::discovery);
        add(packet_fd, Source::frame);
        std::vector<int> delayed;
        delayed_pin_fds(&delayed);
        for (int fd : delayed) add(fd, Source::delayed_pin);
        int n = poll(p.data(), p.size(), delayed_pin_timeout_ms());
        if (n < 0 && errno != EINTR) return;
        if (p[0].revents) return;
        bool changed = false; // listeners may have changed: poll afresh
        for (size_t i = 1; n > 0 && i < p.size() && !changed; i++) {
            if (!p[i].revents) continue;
            int fd = p[i].fd;
            switch (sources[i]) {
            case Source::stop: break; // p[0], seen above
            case Source::requests: {
                char buf[64];
                while (read(fd, buf, sizeof buf) > 0) {
                }
                run_requests();
                changed = true;
                break;
            }
            case Source::pin:
            case Source::setup:
            case Source::probe: {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                if (sources[i] == Source::pin) serve_pin(c);
                else if (sources[i] == Source::setup) spawn([this, c] { serve_setup(c); });
                else spawn([this, c] { serve_probe(c); });
                break;
            }
            case Source::discovery: serve_discovery(fd); break;
            case Source::frame:
                handle_frame();
                changed = true;
                break;
            case Source::delayed_pin: read_delayed_pin(fd); break;
            }
        }
        send_due_pins();
    }
}

// The workers end, the sockets close and an adopted address comes off.
void Unit::Impl::wind_down() {
    {
        std::lock_guard<std::mutex> lock(mu);
        stopping = true; // also when the loop ended otherwise
        job_cv.notify_all();
        cv.notify_all();
    }
    for (std::thread &w : workers) w.join();
    workers.clear();
    end_delayed_pins();
    run_requests(); // none should be left: their waiters withdrew them
    close_listeners();
    std::lock_guard<std::mutex> lock(mu);
    if (adopted) {
        std::string ns = cfg.netns, dev = iface;
        uint32_t a = adopted;
        adopted = 0;
        if (!ns.empty() && !dev.empty())
            run_command({"ip", "-n", ns, "addr", "del", ipv4_text(a) + "/" + std::to_string(prefix), "dev", dev});
    }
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
    for (int *fd :
         {&pin_fd, &setup_fd, &probe_fd, &udp_fd, &bcast_fd, &packet_fd, &adopted_setup_fd, &adopted_probe_fd})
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
        if (!setup_off && cfg.setup && adopted_setup_fd < 0)
            adopted_setup_fd = tcp_listen(adopted_now, SETUP_PORT, nullptr);
        if (probe_on && adopted_probe_fd < 0) adopted_probe_fd = tcp_listen(adopted_now, PROBE_PORT, nullptr);
    }
}

} // namespace karvel_sim
