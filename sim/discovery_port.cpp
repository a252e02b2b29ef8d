// UDP 30718: the answer to the discovery query, with its faults. Queries
// arrive at the unit's address or its network's broadcast address; every
// answer leaves from the socket bound to the unit's address.
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "net.h"
#include "unit_impl.h"

namespace karvel_sim {

namespace {

const uint8_t QUERY[4] = {0x00, 0x00, 0x00, 0xF6};

// 30 bytes: the unit's IP address, its data port (low byte first), zeros,
// the hardware address at 24-29. Cut or padded with zeros to length.
std::vector<uint8_t> answer(uint32_t ip, int data_port, const uint8_t mac[6], int length) {
    std::vector<uint8_t> a(30, 0);
    memcpy(&a[0], &ip, 4);
    a[4] = (uint8_t)(data_port & 0xFF);
    a[5] = (uint8_t)((data_port >> 8) & 0xFF);
    memcpy(&a[24], mac, 6);
    a.resize(length < 0 ? 0 : (size_t)length, 0);
    return a;
}

} // namespace

void Unit::Impl::serve_discovery(int fd) {
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (sockaddr *)&from, &len);
    if (n < 0) return;
    std::string sender = ipv4_text(from.sin_addr.s_addr) + ":" + std::to_string(ntohs(from.sin_port));
    bool query = n == 4 && memcmp(buf, QUERY, 4) == 0;
    DiscoveryFault fault;
    uint32_t address;
    int port;
    uint8_t hw[6];
    {
        std::lock_guard<std::mutex> lock(mu);
        disc_queries++;
        if (query) disc_faults.take(&fault);
        address = ip;
        port = data_port;
        memcpy(hw, mac, 6);
    }
    std::string line;
    int sent = 0;
    if (!query) {
        line = "discovery: ignored a " + std::to_string(n) + "-byte datagram from " + sender + " (not 00 00 00 F6)";
    } else if (fault.silent) {
        line = "discovery query from " + sender + ": no answer [fault: silent]";
    } else {
        std::vector<std::vector<uint8_t>> out;
        uint8_t other[6];
        if (fault.other_first && parse_mac(fault.other_mac, other)) out.push_back(answer(address, port, other, 30));
        out.push_back(answer(address, port, hw, fault.length));
        for (const std::vector<uint8_t> &a : out)
            if (sendto(udp_fd, a.data(), a.size(), 0, (sockaddr *)&from, sizeof from) == (ssize_t)a.size()) sent++;
        line = "discovery query from " + sender + ": answered " + mac_text(hw) + " from " + ipv4_text(address);
        if (fault.other_first) line += " [fault: " + fault.other_mac + " answered first]";
        if (fault.length != 30) line += " [fault: " + std::to_string(fault.length) + "-byte answer]";
    }
    log(line);
    std::lock_guard<std::mutex> lock(mu);
    disc_answers += sent;
    cv.notify_all();
}

} // namespace karvel_sim
