// TCP 9999 and TCP 1: the setup dialogue's sockets, the probe, taking an
// address from a packet sent to the unit's hardware address, and moving
// the unit to the address a dialogue gives it.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net.h"
#include "setup_dialogue.h"
#include "testnet.h"
#include "unit_impl.h"

namespace karvel_sim {

namespace {

// True only when the command exits with 0. It names the namespace itself, so the calling thread
// need not be inside it.
bool ip_cmd(const std::string &ns, const std::string &verb, uint32_t address, int prefix, const std::string &dev) {
    return run_command({"ip", "-n", ns, "addr", verb, ipv4_text(address) + "/" + std::to_string(prefix), "dev", dev}) ==
           0;
}

} // namespace

// Runs on a worker thread and closes fd itself. Received bytes go through a SetupDialogue, and
// completed lines are published as they come. Address changes go to the server thread through
// in_server(), because that thread owns the listeners they close and reopen.
void Unit::Impl::serve_setup(int fd) {
    SetupFault fault;
    std::string mac_now;
    {
        std::lock_guard<std::mutex> lock(mu);
        setup_faults.take(&fault);
        mac_now = mac_text(mac);
    }
    // Read now, since both texts are needed after the socket is closed.
    std::string peer = peer_text(fd), here = local_address_text(fd);
    std::string prompt =
        "*** Pelmo unit " + mac_now + " (karvel-sim) at " + here + "\r\nPress M for the setup menu\r\n";
    std::string menu = "Setup of " + mac_now +
                       ":\r\n  S0  write the configuration records\r\n  RS  store and restart\r\n"
                       "Your choice ? ";
    send_all(fd, (const uint8_t *)prompt.data(), prompt.size());
    SetupDialogue dialogue;
    std::vector<std::string> lines;
    size_t handed = 0;
    bool cut = false, ended = false;
    uint8_t buf[1024];
    // A failed dialogue does not end the loop by itself: further bytes are read and ignored until
    // the host closes or the unit stops.
    while (!dialogue.finished() && !cut) {
        // Watching the stop pipe too lets this worker leave a quiet connection; wind_down() joins
        // the workers and would otherwise wait for the host.
        if (wait_readable(fd, stop_pipe[0], -1) != Wait::ready) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ended = true;
            break;
        }
        dialogue.feed(buf, (size_t)n, &lines);
        for (; handed < lines.size() && !cut; handed++) {
            {
                std::lock_guard<std::mutex> lock(mu);
                setup_lines.push_back(lines[handed]);
            }
            // Only the opening line brings the menu. A later "M" ended by CR is also listed by
            // feed(), but as a line that fails.
            if (lines[handed] == "M" && handed == 0) send_all(fd, (const uint8_t *)menu.data(), menu.size());
            // handed is still the index of this line, hence the + 1: a value of 3 cuts after "M",
            // "S0" and the first record. A negative value means no cut.
            if (fault.close_after_lines >= 0 && (int)handed + 1 >= fault.close_after_lines) cut = true;
        }
    }
    if (cut) {
        // A dialogue cut short is reset, so the host's next send fails at
        // once, whatever becomes of a borrowed address afterwards.
        linger hard = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
        shutdown(fd, SHUT_RDWR);
    }
    close(fd);

    // One recv may complete lines beyond the cut. With a cut after 2 and four lines received,
    // handed is 2 and the last two are dropped from the outcome.
    if (cut) lines.resize(handed);
    SetupOutcome out;
    out.lines = lines;
    // A cut on the "RS" line leaves the dialogue finished, yet it counts as rejected and the
    // settings stay.
    if (dialogue.finished() && !cut) {
        SetupSettings s = dialogue.settings();
        in_server([&] { apply_address(s.ip); });
        std::lock_guard<std::mutex> lock(mu);
        mask_bits = s.mask_bits;
        data_port = s.data_port;
        out.result = SetupOutcome::applied;
        // Taken from ip rather than s.ip, because apply_address() keeps the old address when the
        // new one is not local.
        out.ip = ipv4_text(ip);
        out.mask_bits = s.mask_bits;
        out.data_port = s.data_port;
    } else {
        out.result = SetupOutcome::rejected;
        // The order matters: after a failed dialogue the host's close sets ended as well, so the
        // dialogue's own error has to be tested first.
        if (cut) out.reason = "closed by the unit after " + std::to_string(lines.size()) + " lines [fault]";
        else if (dialogue.failed()) out.reason = dialogue.error();
        else if (ended) out.reason = "connection closed before \"RS\"";
        else out.reason = "simulator stopped";
        uint32_t here_ip = 0;
        parse_ipv4(here, &here_ip);
        // Only a dialogue held at the borrowed address gives that address up. The comparison runs
        // on the server thread, where adopted changes, so an address taken in the meantime is left
        // alone.
        in_server([&] {
            if (here_ip && here_ip == adopted) drop_adopted();
        });
    }
    std::string line = "setup dialogue from " + peer + " at " + here + ": " + std::to_string(lines.size()) + " lines, ";
    if (out.result == SetupOutcome::applied)
        line += "applied: IP address " + out.ip + ", mask bits " + std::to_string(out.mask_bits) + ", data port " +
                std::to_string(out.data_port);
    else line += "rejected, settings kept: " + out.reason;
    log(line);
    std::lock_guard<std::mutex> lock(mu);
    // Outcome and count change under one lock, so a thread woken by cv sees the two together.
    outcome = out;
    setups++;
    cv.notify_all();
}

// The connection counts as soon as it is accepted, even if no byte follows. Received bytes are
// discarded until the host closes, recv fails or the unit stops.
void Unit::Impl::serve_probe(int fd) {
    std::string peer = peer_text(fd), here = local_address_text(fd);
    {
        std::lock_guard<std::mutex> lock(mu);
        probes++;
        cv.notify_all();
    }
    log("probe connection on port 1 from " + peer + " at " + here);
    uint8_t buf[256];
    while (wait_readable(fd, stop_pipe[0], -1) == Wait::ready && recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

// A packet that reached our hardware address for an address we lack: take
// that address (on the interface, with the setup port and an accepting
// probe port there), as a unit that a static ARP entry points at does.
void Unit::Impl::handle_frame() {
    // The packet socket is of type SOCK_DGRAM, so buf begins with the IPv4 header and holds no
    // Ethernet header.
    uint8_t buf[2048];
    for (;;) {
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(packet_fd, buf, sizeof buf, MSG_DONTWAIT, (sockaddr *)&from, &len);
        if (n < 0) return;
        // PACKET_HOST leaves out broadcasts and frames for other hardware addresses; 20 bytes is
        // the shortest IPv4 header.
        if (from.sll_pkttype != PACKET_HOST || n < 20 || (buf[0] >> 4) != 4) continue;
        // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, which puts
        // the TCP destination port at bytes 22 and 23.
        size_t ihl = (size_t)(buf[0] & 15) * 4;
        uint32_t dst;
        memcpy(&dst, buf + 16, 4);
        uint8_t proto = buf[9];
        int dport = proto == IPPROTO_TCP && (size_t)n >= ihl + 4 ? (buf[ihl + 2] << 8 | buf[ihl + 3]) : -1;
        // Read afresh for each packet, because an earlier one in this loop may have changed
        // adopted.
        uint32_t current, taken;
        Probe mode;
        std::string dev;
        int bits;
        bool ours;
        {
            std::lock_guard<std::mutex> lock(mu);
            ours = iface_is_ours;
            current = ip;
            taken = adopted;
            mode = probe;
            dev = iface;
            bits = prefix;
        }
        uint8_t first = buf[16];
        if (dst == current || dst == taken || dst == 0 || dst == 0xFFFFFFFFu || first >= 224 || first == 127) continue;
        if (!ours || (!cfg.setup && mode != Probe::accept)) continue;
        // A silent probe must not cause an address to be taken; packets to other ports still can.
        if (mode == Probe::silent && dport == PROBE_PORT) continue;
        if (dev.empty() || is_local_address(dst)) continue;
        // At most one address is borrowed at a time. If adding the new one then fails, the unit
        // holds none.
        if (taken) drop_adopted();
        if (!ip_cmd(cfg.netns, "add", dst, bits, dev)) {
            log("cannot take the address " + ipv4_text(dst) + " on " + dev);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            // Set only once the interface has the address, and before sync_listeners(), which
            // opens the borrowed ports only when adopted is nonzero.
            adopted = dst;
        }
        sync_listeners();
        log("a packet for " + ipv4_text(dst) + " reached hardware address " + mac_text(mac) +
            ": answering there on the setup port until the dialogue ends");
    }
}

// Clears the field, closes the two listeners, then removes the address. With nothing adopted it
// only closes what is open.
void Unit::Impl::drop_adopted() {
    uint32_t a;
    std::string dev;
    int bits;
    {
        std::lock_guard<std::mutex> lock(mu);
        a = adopted;
        adopted = 0;
        dev = iface;
        bits = prefix;
    }
    close_fd(adopted_setup_fd);
    close_fd(adopted_probe_fd);
    if (a && !dev.empty()) ip_cmd(cfg.netns, "del", a, bits, dev);
}

// On the server thread: answer at new_ip from now on. In a namespace the
// address goes onto the unit's interface and the old one comes off (kept,
// unanswered, when the new one is on another network, for the route back).
void Unit::Impl::apply_address(uint32_t new_ip) {
    uint32_t old_ip, taken;
    std::string dev;
    int bits;
    {
        std::lock_guard<std::mutex> lock(mu);
        old_ip = ip;
        taken = adopted;
        dev = iface;
        bits = prefix;
    }
    if (new_ip == old_ip) return;
    bool managed = !cfg.netns.empty() && !dev.empty();
    // A borrowed address is already on the interface and needs no adding. The result is not tested
    // here, since the check below decides whether the move can go on.
    if (managed && taken != new_ip && !is_local_address(new_ip)) ip_cmd(cfg.netns, "add", new_ip, bits, dev);
    if (!is_local_address(new_ip)) {
        log("cannot answer at " + ipv4_text(new_ip) + ": not an address here; still at " + ipv4_text(old_ip));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        ip = new_ip;
        // The borrowed address is now the unit's own, so drop_adopted() and wind_down() must no
        // longer remove it.
        if (taken == new_ip) adopted = 0;
    }
    // open_listeners() skips descriptors that are still open, so those bound to the old address
    // have to go first. packet_fd is bound to the interface, not to an address, and stays.
    for (int *fd : {&pin_fd, &setup_fd, &probe_fd, &udp_fd, &bcast_fd, &adopted_setup_fd, &adopted_probe_fd})
        close_fd(*fd);
    std::string error;
    if (!open_listeners(&error)) log("cannot listen at the new address: " + error);
    // With 24 bits, a change in the last byte alone keeps the network and removes the old address;
    // a change in the first three bytes keeps it.
    if (managed && (old_ip & prefix_mask(bits)) == (new_ip & prefix_mask(bits))) {
        ip_cmd(cfg.netns, "del", old_ip, bits, dev);
        if (!is_local_address(new_ip)) { // deleting a primary can take its secondaries along
            ip_cmd(cfg.netns, "add", new_ip, bits, dev);
            for (int *fd : {&pin_fd, &setup_fd, &udp_fd, &bcast_fd}) close_fd(*fd);
            open_listeners(&error);
        }
    }
    log("now at " + ipv4_text(new_ip));
}

} // namespace karvel_sim
