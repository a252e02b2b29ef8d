// list: every unit that answers the discovery query, on every network of
// the library's broadcast table. No export serves this, so it is the one
// part of the tool that uses the library's internal operations.
//
// The library's rule that each answer restarts the wait is kept, but the
// tool bounds what a flood of answers can cost: each network is listened
// to until QUIET_MS pass without a new unit, never longer than NETWORK_MS,
// one entry per (MAC, IP), and at most MAX_UNITS entries.
#include <arpa/inet.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "addressing/discovery.h"
#include "commands.h"
#include "core/state.h"
#include "core/udp.h"
#include "interrupt.h"
#include "progress.h"

namespace tool {

namespace {

const long QUIET_MS = 5000;
const long NETWORK_MS = 15000;
const size_t MAX_UNITS = 4096;

struct Found {
    std::string mac, ip;
    size_t network = 0; // index of its broadcast address
    uint32_t address = 0;
};

// What listening on one network came to.
struct Heard {
    int result = 0;
    long answers = 0;      // datagrams taken, repeats included
    long dropped = 0;      // answers of a new unit past MAX_UNITS
    bool deadline = false; // NETWORK_MS ran out while answers still came
};

std::string mac_text(const unsigned char *bytes) {
    char text[18];
    snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
             bytes[5]);
    return text;
}

long ms_since(std::chrono::steady_clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Queries one network and reads answers until no new unit came for
// QUIET_MS, NETWORK_MS ran out, or a receive failed (its code).
Heard query_network(const char *broadcast, size_t network, std::vector<Found> *found,
                    std::set<std::pair<std::string, std::string>> *seen) {
    Heard heard;
    heard.result = Disc_Send_Query(broadcast);
    if (heard.result != 0) {
        Udp_Release();
        return heard;
    }
    auto start = std::chrono::steady_clock::now(), last_new = start;
    uint32_t saved_timeout = NetTimeout;
    for (;;) {
        long quiet_left = QUIET_MS - ms_since(last_new), total_left = NETWORK_MS - ms_since(start);
        if (quiet_left <= 0 || total_left <= 0) {
            heard.deadline = total_left <= 0 && quiet_left > 0;
            Udp_Release();
            break;
        }
        // The receive's own wait, shortened to what is left.
        NetTimeout = (uint32_t)std::min(quiet_left, total_left);
        char reply[100];
        char sender[20];
        int result = Udp_Receive(reply, sizeof reply, DISCOVERY_REPLY_SIZE, sender);
        if (result != 0) {
            // A failed receive other than the time-out has closed the socket.
            Udp_Release();
            heard.result = result == ERR_UDP_TIMEOUT_ONREAD ? 0 : result;
            // A wait cut short by the total, not ended by quiet.
            heard.deadline =
                result == ERR_UDP_TIMEOUT_ONREAD && ms_since(start) >= NETWORK_MS && ms_since(last_new) < QUIET_MS;
            break;
        }
        heard.answers++;
        std::string mac = mac_text((const unsigned char *)reply + DISCOVERY_REPLY_MAC_OFFSET);
        if (seen->count({mac, sender})) continue;
        if (found->size() >= MAX_UNITS) {
            heard.dropped++;
            continue;
        }
        seen->insert({mac, sender});
        in_addr a;
        uint32_t address = inet_pton(AF_INET, sender, &a) == 1 ? ntohl(a.s_addr) : 0;
        found->push_back({mac, sender, network, address});
        last_new = std::chrono::steady_clock::now();
    }
    NetTimeout = saved_timeout;
    return heard;
}

} // namespace

int run_list(const Options &options) {
    Opened library(options, json::object(), Needs::networks);
    if (!library.ok()) return library.exit();
    // A host with several addresses on one network has its broadcast
    // address in the table once for each: that network is listened to once.
    std::vector<std::string> broadcasts;
    for (int n = 0; n < BROADCAST_FILLABLE && BroadcastTable[n][0]; n++)
        if (std::find(broadcasts.begin(), broadcasts.end(), BroadcastTable[n]) == broadcasts.end())
            broadcasts.push_back(BroadcastTable[n]);
    size_t networks = broadcasts.size();

    std::vector<Found> found;
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<Heard> heard;
    int worst = 0;
    {
        Progress progress("listing units", "");
        for (size_t n = 0; n < networks && !interrupted(); n++) {
            progress.update("listening on " + broadcasts[n] + " (" + std::to_string(n + 1) + " of " +
                                std::to_string(networks) + ")",
                            "until 5 s pass without a new unit, at most 15 s");
            Waiting waiting("listening on " + broadcasts[n] + ", at most 15 s");
            heard.push_back(query_network(broadcasts[n].c_str(), n, &found, &seen));
            if (heard.back().result) worst = heard.back().result;
        }
    }
    // By network, then by address.
    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return a.network != b.network ? a.network < b.network : a.address < b.address;
    });

    json network_results = json::array();
    // Reported once the progress line is gone, each on a line of its own.
    for (size_t n = 0; n < heard.size(); n++) {
        const Heard &h = heard[n];
        std::string where = "list: on the network " + broadcasts[n];
        if (h.result) fail(Options(), json(), where, h.result);
        if (h.dropped)
            fprintf(stderr, "%s: %s: %ld answers of further units were dropped: at most %zu units are listed\n",
                    PROGRAM, where.c_str(), h.dropped, MAX_UNITS);
        if (h.deadline)
            fprintf(stderr, "%s: %s: answers still came after %ld s; those after were not heard\n", PROGRAM,
                    where.c_str(), NETWORK_MS / 1000);
        json entry = {{"broadcast", broadcasts[n]},
                      {"answers", h.answers},
                      {"dropped", h.dropped},
                      {"deadline_reached", h.deadline}};
        add_result(entry, h.result);
        network_results.push_back(entry);
    }

    if (options.json) {
        json units = json::array();
        for (const Found &f : found)
            units.push_back({{"mac", f.mac}, {"ip", f.ip}, {"broadcast", broadcasts[f.network]}});
        json object = {{"units", units}, {"networks", network_results}};
        add_result(object, worst);
        print_json(interrupted() ? interrupted_result(object) : object);
    } else if (found.empty()) {
        printf("no unit answered on %zu network%s\n", networks, networks == 1 ? "" : "s");
    } else {
        printf("%-17s  %-15s  %s\n", "MAC", "IP", "BROADCAST");
        for (const Found &f : found)
            printf("%-17s  %-15s  %s\n", f.mac.c_str(), f.ip.c_str(), broadcasts[f.network].c_str());
    }
    fflush(stdout);
    if (interrupted()) return report_interrupted();
    return exit_status(worst) == EXIT_OK ? EXIT_OK : EXIT_FAILED;
}

} // namespace tool
