// find and set-ip: the unit named by its hardware address.
#include <stdio.h>

#include "commands.h"
#include "interrupt.h"
#include "progress.h"

namespace tool {

// The longest waits, for the progress line: a search waits 5 s for an
// answer on each network after its pauses; an assignment may wait for
// the probe's connection, the setup connection and two replies.
const char *const SEARCH_BOUND = "at most 5.1 s on each network";
const char *const ASSIGN_BOUND = "at most 20.1 s";

int run_find(const Options &options, const std::string &mac) {
    json object = {{"mac", mac}};
    Opened library(options, object);
    if (!library.ok()) return library.exit();
    std::error_code ec;
    karvel::ip_text ip;
    {
        Progress progress("searching the host's networks for " + mac, SEARCH_BOUND);
        ip = library.session().find(mac.c_str(), ec);
    }
    if (ec) return failed_or_interrupted(fail(options, object, "find " + mac, ec.value()));
    if (options.json) {
        object["ip"] = ip.c_str();
        print_json(succeeded(object));
    } else {
        printf("%s\n", ip.c_str());
    }
    return EXIT_OK;
}

int run_set_ip(const Options &options, const std::string &mac, const std::string &ip, int bits, int port) {
    json object = {{"mac", mac}, {"ip", ip}, {"mask_bits", bits}, {"port", port}};
    Opened library(options, object);
    if (!library.ok()) return library.exit();
    std::error_code ec;
    {
        Progress progress("giving " + mac + " the address " + ip + "/" + std::to_string(bits), ASSIGN_BOUND);
        library.session().set_address(mac.c_str(), ip.c_str(), bits, port, ec);
    }
    if (ec) return failed_or_interrupted(fail(options, object, "set-ip " + mac + " " + ip, ec.value()));
    if (options.json) print_json(succeeded(object));
    else printf("%s now has the address %s/%d and the data port %d\n", mac.c_str(), ip.c_str(), bits, port);
    return EXIT_OK;
}

} // namespace tool
