// list: every unit that answers the discovery query, on every network of
// the library's broadcast table. No export serves this, so it is the one
// part of the tool that uses the library's internal operations.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "addressing/discovery.h"
#include "commands.h"
#include "core/state.h"
#include "core/udp.h"
#include "interrupt.h"
#include "progress.h"

namespace tool {

namespace {

struct Found {
    std::string mac, ip, broadcast;
};

std::string mac_text(const unsigned char *bytes) {
    char text[18];
    snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
             bytes[5]);
    return text;
}

// Queries one network and reads answers until a wait runs out (the
// network's result is then 0) or a receive fails (its code).
int query_network(const char *broadcast, std::vector<Found> *found) {
    int result = Disc_Send_Query(broadcast);
    if (result != 0) {
        Udp_Release();
        return result;
    }
    for (;;) {
        char reply[100];
        char sender[20];
        result = Udp_Receive(reply, sizeof reply, DISCOVERY_REPLY_SIZE, sender);
        if (result != 0) {
            // A failed receive other than the time-out has closed the socket.
            Udp_Release();
            return result == ERR_UDP_TIMEOUT_ONREAD ? 0 : result;
        }
        found->push_back({mac_text((const unsigned char *)reply + DISCOVERY_REPLY_MAC_OFFSET), sender, broadcast});
    }
}

} // namespace

int run_list(const Options &options) {
    Opened library(options, json::object());
    if (!library.ok()) return library.exit();
    // A host with several addresses on one network has its broadcast
    // address in the table once for each: that network is listened to once.
    std::vector<std::string> broadcasts;
    for (int n = 0; n < BROADCAST_FILLABLE && BroadcastTable[n][0]; n++)
        if (std::find(broadcasts.begin(), broadcasts.end(), BroadcastTable[n]) == broadcasts.end())
            broadcasts.push_back(BroadcastTable[n]);
    int networks = (int)broadcasts.size();

    std::vector<Found> found;
    json network_results = json::array();
    int worst = 0;
    {
        Progress progress("listing units", "");
        for (int n = 0; n < networks && !interrupted(); n++) {
            // Each answer restarts the wait, so the bound is counted from the last one.
            progress.update("listening on " + broadcasts[n] + " (" + std::to_string(n + 1) + " of " +
                                std::to_string(networks) + ")",
                            "until 5 s pass without an answer");
            int result = query_network(broadcasts[n].c_str(), &found);
            json entry = {{"broadcast", broadcasts[n]}};
            add_result(entry, result);
            network_results.push_back(entry);
            if (result) worst = result;
        }
    }
    // Reported once the progress line is gone, each on a line of its own.
    for (const json &entry : network_results) {
        int result = entry["result"];
        if (result) fail(Options(), json(), "list: on the network " + entry["broadcast"].get<std::string>(), result);
    }

    if (options.json) {
        json units = json::array();
        for (const Found &f : found) units.push_back({{"mac", f.mac}, {"ip", f.ip}, {"broadcast", f.broadcast}});
        json object = {{"units", units}, {"networks", network_results}};
        add_result(object, worst);
        print_json(interrupted() ? interrupted_result(object) : object);
    } else if (found.empty()) {
        printf("no unit answered on %d network%s\n", networks, networks == 1 ? "" : "s");
    } else {
        printf("%-17s  %-15s  %s\n", "MAC", "IP", "BROADCAST");
        for (const Found &f : found) printf("%-17s  %-15s  %s\n", f.mac.c_str(), f.ip.c_str(), f.broadcast.c_str());
    }
    fflush(stdout);
    if (interrupted()) return report_interrupted();
    return exit_status(worst) == EXIT_OK ? EXIT_OK : EXIT_FAILED;
}

} // namespace tool
