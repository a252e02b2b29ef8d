#include "hostile_unit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace hostile {

const char *const PIN_IP = "127.0.0.1";
const char *const REFUSING_IP = "127.0.0.3";
const char *const HOST_CIDR = "10.77.0.1/24";
const char *const SENDER_IPS[] = {"127.0.0.2", "127.0.0.4", "10.77.0.1", "127.0.0.1"};
const int SENDER_COUNT = 4;

namespace {

const uint16_t PIN_PORT = 30704, DISCOVERY_PORT = 30718;

sockaddr_in address(const char *ip, uint16_t port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

int bound_socket(int type, const char *ip, uint16_t port, std::string *error) {
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = address(ip, port);
    if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        *error = std::string("hostile unit at ") + ip + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Reads whatever is waiting, so that a close is orderly and no reset.
void drain(int fd) {
    char buffer[512];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

long long monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool Unit::start(std::string *error) {
    listener_ = bound_socket(SOCK_STREAM, PIN_IP, PIN_PORT, error);
    if (listener_ < 0) return false;
    discovery_ = bound_socket(SOCK_DGRAM, "0.0.0.0", DISCOVERY_PORT, error);
    if (discovery_ < 0) return false;
    for (int i = 0; i < SENDER_COUNT; i++) {
        int fd = bound_socket(SOCK_DGRAM, SENDER_IPS[i], 0, error);
        if (fd < 0) return false;
        senders_.push_back(fd);
    }
    return true;
}

void Unit::play(const Script &script) {
    call_done_ = false;
    sent_.clear();
    last_sent_ms_ = monotonic_ms();
    thread_ = std::thread([this, script] { serve(script); });
}

std::string Unit::finish() {
    call_done_ = true;
    thread_.join();
    // A connection still waiting to be taken, and a query nobody answered.
    for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
    drain(discovery_);
    return sent_;
}

bool Unit::pause(int ms) {
    for (long long until = monotonic_ms() + ms; !call_done_ && monotonic_ms() < until;) usleep(1000);
    return !call_done_;
}

bool Unit::wait_readable(int fd) {
    while (!call_done_) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1) > 0) return true;
    }
    return false;
}

void Unit::serve(Script script) {
    if (!script.answers.empty()) serve_discovery(script);
    else serve_pin(script);
}

void Unit::serve_pin(const Script &script) {
    if (script.accept == Script::NEVER || !wait_readable(listener_)) return;
    if (script.accept == Script::LATE && !pause(script.accept_delay_ms)) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    bool reset = false;
    if (script.read_first && wait_readable(fd)) drain(fd);
    for (const Step &step : script.steps) {
        if (step.kind == Step::SEND) {
            ssize_t n = send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent_.append(step.bytes, 0, (size_t)n);
            last_sent_ms_ = monotonic_ms();
        } else if (step.kind == Step::PAUSE) {
            if (!pause(step.ms)) break;
        } else if (step.kind == Step::HALF_CLOSE) {
            shutdown(fd, SHUT_WR);
            last_sent_ms_ = monotonic_ms();
        } else {
            reset = true;
            break;
        }
    }
    if (reset) {
        // A close with SO_LINGER at 0 s sends a reset.
        linger now = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else {
        // The library's part ends first, as with a unit that answers.
        while (!call_done_) {
            pollfd p = {fd, POLLIN | POLLRDHUP, 0};
            if (poll(&p, 1, 1) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
            drain(fd);
        }
        drain(fd);
    }
    close(fd);
    if (reset) last_sent_ms_ = monotonic_ms();
}

void Unit::serve_discovery(const Script &script) {
    if (!wait_readable(discovery_)) return;
    char query[64];
    sockaddr_in from;
    socklen_t size = sizeof from;
    if (recvfrom(discovery_, query, sizeof query, 0, (sockaddr *)&from, &size) < 0) return;
    for (const Answer &answer : script.answers) {
        if (!pause(answer.pause_ms)) return;
        sendto(senders_[(size_t)answer.sender], answer.bytes.data(), answer.bytes.size(), MSG_DONTWAIT,
               (sockaddr *)&from, sizeof from);
        last_sent_ms_ = monotonic_ms();
    }
}

} // namespace hostile
