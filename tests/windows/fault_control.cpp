/*
 * Answers line requests from one loopback client on a background thread, changing the faults of
 * the simulated units or counting the wine server's descriptors through /proc. The constructor
 * listens and starts the thread, which serves a single connection and then ends. The destructor
 * ends it sooner through a pipe that each wait polls beside its socket.
 */
#include "fault_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <string.h>

#include <fstream>
#include <string>

namespace karvel_win {

FaultControl::FaultControl(const karvel_faults::Units &units) : units_(units) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0 || pipe(stop_) != 0 || bind(listener_, (sockaddr *)&address, size) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, (sockaddr *)&address, &size) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FaultControl::~FaultControl() {
    if (thread_.joinable()) {
        char byte = 0;
        if (write(stop_[1], &byte, 1) != 1) {
        }
        // The stop byte is never read, so the later waits see it too; the descriptors are closed
        // only once the thread is done with them.
        thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]})
        if (fd >= 0) close(fd);
}

// The open descriptors of the wine server of this network namespace: it
// holds the Unix socket behind every Windows socket of the program.
static int wine_server_descriptors() {
    char own[64] = "", ns[64];
    ssize_t n = readlink("/proc/self/ns/net", own, sizeof own - 1);
    if (n <= 0) return -1;
    own[n] = 0;
    // Stays -1 when no wine server shares this namespace; 0 means one was found but its fd folder
    // listed nothing or did not open.
    int count = -1;
    DIR *proc = opendir("/proc");
    while (dirent *entry = proc ? readdir(proc) : nullptr) {
        std::string dir = std::string("/proc/") + entry->d_name, comm;
        std::ifstream(dir + "/comm") >> comm;
        n = readlink((dir + "/ns/net").c_str(), ns, sizeof ns - 1);
        // readlink does not terminate its text, hence the zero written before the comparison.
        if (comm.rfind("wineserver", 0) != 0 || n <= 0 || (ns[n] = 0, strcmp(ns, own) != 0)) continue;
        count = 0;
        if (DIR *fds = opendir((dir + "/fd").c_str())) {
            while (dirent *fd = readdir(fds))
                if (fd->d_name[0] != '.') count++;
            closedir(fds);
        }
    }
    if (proc) closedir(proc);
    return count;
}

// Waits for fd or the stop pipe; true when fd is readable.
static bool readable(int fd, int stop) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    return poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP));
}

void FaultControl::serve() {
    if (!readable(listener_, stop_[0])) return;
    int peer = accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    std::string pending;
    char chunk[256];
    while (readable(peer, stop_[0])) {
        ssize_t n = recv(peer, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        pending.append(chunk, (size_t)n);
        // A recv may end inside a line: "clear\nro" answers "clear" and keeps "ro" for the next
        // chunk.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string line = pending.substr(0, end), answer = "ok\n";
            const karvel_faults::FaultRow *row =
                line.rfind("row ", 0) == 0 ? karvel_faults::find_row(line.substr(4)) : nullptr;
            if (line == "descriptors") {
                answer = "ok " + std::to_string(wine_server_descriptors()) + "\n";
            } else if (row || line == "clear") {
                // Clearing first keeps an earlier row's fault from adding to this one.
                karvel_faults::clear_faults(units_);
                if (row) karvel_faults::set_fault(*row, units_);
            } else {
                answer = "unknown\n";
            }
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
            if (send(peer, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        }
    }
    close(peer);
}

} // namespace karvel_win
