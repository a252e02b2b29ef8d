// find and set-ip: the unit named by its hardware address.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "commands.h"
#include "interrupt.h"
#include "progress.h"

namespace tool {

// The longest waits, for the progress line: a search waits 5 s for an
// answer on each network after its pauses; an assignment may wait for
// the probe's connection, the setup connection and two replies.
const char *const SEARCH_BOUND = "at most 5.1 s on each network";
const char *const ASSIGN_BOUND = "at most 20.1 s";

namespace {

// A host interface's IPv4 network.
struct HostNetwork {
    std::string interface;
    uint32_t address = 0, mask = 0;
    int bits = 0;
};

std::string dotted(uint32_t address) {
    in_addr a;
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?";
}

std::vector<HostNetwork> host_networks() {
    std::vector<HostNetwork> found;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        HostNetwork n;
        n.interface = i->ifa_name;
        n.address = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        n.mask = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
        for (uint32_t m = n.mask; m & 0x80000000u; m <<= 1) n.bits++;
        found.push_back(n);
    }
    freeifaddrs(list);
    return found;
}

// Why the unit could never take ip on this host, or "": ip must lie in
// the prefix of one of the host's interfaces, and be neither that
// network's own nor its broadcast address nor the host's own address.
// Stricter than the library's test on purpose: the assignment writes a
// static neighbour entry for ip before the library can refuse it.
std::string unusable_address(const std::string &ip) {
    in_addr a;
    inet_pton(AF_INET, ip.c_str(), &a);
    uint32_t address = ntohl(a.s_addr);
    std::vector<HostNetwork> networks = host_networks();
    std::string names;
    for (const HostNetwork &n : networks) {
        uint32_t network = n.address & n.mask, broadcast = network | ~n.mask;
        if (!names.empty()) names += ", ";
        names += dotted(network) + "/" + std::to_string(n.bits) + " on " + n.interface;
        if ((address & n.mask) != network) continue;
        if (address == n.address) return ip + " is this host's own address on " + n.interface;
        if (n.bits <= 30 && address == network)
            return ip + " is the address of the network itself, " + dotted(network) + "/" + std::to_string(n.bits);
        if (n.bits <= 30 && address == broadcast)
            return ip + " is the broadcast address of " + dotted(network) + "/" + std::to_string(n.bits);
        return "";
    }
    // With no network at all, opening the library says so.
    if (networks.empty()) return "";
    return ip + " lies on none of this host's networks (" + names + ")";
}

// The first of the system's folders that holds program, or "".
std::string system_program(const char *program) {
    for (const char *folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::string path = std::string(folder) + "/" + program;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// The interface of a static (permanent) neighbour entry for ip, or "".
std::string static_neighbour(const std::string &ip) {
    std::ifstream arp("/proc/net/arp");
    std::string line;
    std::getline(arp, line); // the heading
    while (std::getline(arp, line)) {
        std::istringstream fields(line);
        std::string address, type, flags, hardware, mask, device;
        fields >> address >> type >> flags >> hardware >> mask >> device;
        // ATF_PERM (0x04): an entry made by arp -s.
        if (address == ip && (std::stoul(flags, nullptr, 16) & 0x04)) return device;
    }
    return "";
}

std::string absent_hint(const std::string &mac) {
    return "No unit answered to " + mac + ": check the address, or run `karvel list`";
}

} // namespace

int run_find(const Options &options, const std::string &mac) {
    json object = {{"mac", mac}};
    Opened library(options, object, Needs::networks);
    if (!library.ok()) return library.exit();
    std::error_code ec;
    karvel::ip_text ip;
    {
        Progress progress("searching the host's networks for " + mac, SEARCH_BOUND);
        Waiting waiting(std::string("the search, ") + SEARCH_BOUND);
        ip = library.session().find(mac.c_str(), ec);
    }
    if (ec) {
        std::string hint = ec.value() == ERR_DEVICE_NOTFOUND ? absent_hint(mac) : "";
        return failed_or_interrupted(fail(options, object, "find " + mac, ec.value(), hint));
    }
    // Found, but the user asked to stop: the answer is shown, the exit
    // status says interrupted.
    if (options.json) {
        object["ip"] = ip.c_str();
        print_json(interrupted() ? interrupted_result(object) : succeeded(object));
    } else {
        printf("%s\n", ip.c_str());
    }
    if (interrupted()) return report_interrupted();
    return EXIT_OK;
}

int run_set_ip(const Options &options, const std::string &mac, const std::string &ip, int bits, int port) {
    json object = {{"mac", mac}, {"ip", ip}, {"mask_bits", bits}, {"port", port}};
    std::string unusable = unusable_address(ip);
    if (!unusable.empty()) {
        fprintf(stderr, "%s: set-ip: %s; nothing was sent\n", PROGRAM, unusable.c_str());
        return EXIT_USAGE;
    }
    // The assignment writes a static neighbour entry (arp -s), which needs
    // root, or pkexec to ask for a password.
    if (geteuid() != 0 && system_program("pkexec").empty()) {
        fprintf(stderr,
                "%s: set-ip needs root: the assignment writes a static entry for %s into the host's neighbour "
                "table (arp -s), and pkexec, which would ask for a password, is not installed; run it as root "
                "(sudo karvel set-ip ...); nothing was sent\n",
                PROGRAM, ip.c_str());
        return EXIT_FAILED;
    }
    Opened library(options, object, Needs::networks);
    if (!library.ok()) return library.exit();
    std::error_code ec;
    {
        Progress progress("giving " + mac + " the address " + ip + "/" + std::to_string(bits), ASSIGN_BOUND);
        Waiting waiting(std::string("the address assignment, ") + ASSIGN_BOUND, true);
        library.session().set_address(mac.c_str(), ip.c_str(), bits, port, ec);
    }
    if (ec) {
        std::string hint;
        if (ec.value() == ERR_TIMEOUT_ONCONNECTION || ec.value() == ERR_DEVICE_NOTFOUND) hint = absent_hint(mac);
        std::string device = static_neighbour(ip);
        if (!device.empty())
            hint += std::string(hint.empty() ? "" : ". ") + "The static entry for " + ip +
                    " stays in the host's neighbour table; remove it with `ip neigh del " + ip + " dev " + device + "`";
        return failed_or_interrupted(fail(options, object, "set-ip " + mac + " " + ip, ec.value(), hint));
    }
    if (options.json) print_json(succeeded(object));
    else printf("%s now has the address %s/%d and the data port %d\n", mac.c_str(), ip.c_str(), bits, port);
    return EXIT_OK;
}

} // namespace tool
