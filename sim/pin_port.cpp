// TCP 30704: one connection's records through the pin model, its replies
// delivered as the pin fault says, and its report.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "net.h"
#include "unit_impl.h"

namespace karvel_sim {

namespace {

std::string hex2(int v) {
    char t[8];
    snprintf(t, sizeof t, "0x%02X", v & 0xFF);
    return t;
}

// Delivers reply bytes as a fault says; false once the connection is to end.
class ReplySender {
public:
    ReplySender(int fd, int stop_fd, const PinFault &f, std::vector<uint8_t> &sent)
        : fd_(fd), stop_(stop_fd), f_(f), sent_(sent) {
        seg_left_ = f_.segments.empty() ? -1 : f_.segments[0];
    }
    bool stalled() const { return stalled_; }
    bool closed() const { return closed_; }

    bool deliver(std::vector<uint8_t> batch) {
        if (f_.silent || stalled_) return true;
        if (first_ && f_.surplus > 0) batch.insert(batch.end(), (size_t)f_.surplus, 0xEE);
        first_ = false;
        int limit = f_.close_after >= 0 ? f_.close_after : f_.stall_after;
        if (limit >= 0 && total_ + batch.size() >= (size_t)limit) {
            batch.resize((size_t)limit - std::min((size_t)limit, total_));
            (f_.close_after >= 0 ? closed_ : stalled_) = true;
        }
        if (f_.delay_ms > 0 && !pause_ms(stop_, f_.delay_ms)) return false;
        size_t at = 0;
        while (at < batch.size()) {
            size_t n = batch.size() - at;
            if (seg_left_ >= 0) n = std::min(n, (size_t)seg_left_);
            if (n > 0) {
                if (!send_all(fd_, batch.data() + at, n)) return false;
                sent_.insert(sent_.end(), batch.begin() + (long)at, batch.begin() + (long)(at + n));
                at += n;
                total_ += n;
            }
            if (seg_left_ >= 0) {
                seg_left_ -= (int)n;
                if (seg_left_ == 0) {
                    seg_index_++;
                    seg_left_ = seg_index_ < f_.segments.size() ? f_.segments[seg_index_] : -1;
                    if (at < batch.size() && !pause_ms(stop_, f_.segment_gap_ms)) return false;
                }
            }
        }
        return !closed_;
    }

private:
    int fd_, stop_;
    const PinFault &f_;
    std::vector<uint8_t> &sent_;
    size_t total_ = 0, seg_index_ = 0;
    int seg_left_;
    bool first_ = true, stalled_ = false, closed_ = false;
};

} // namespace

void Unit::Impl::serve_pin(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    PinConnection conn;
    conn.peer = peer_text(fd);
    PinFault fault;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (pin_faulty) {
            fault = pin_fault;
            if (pin_scope == Scope::next) {
                pin_faulty = false;
                pin_fault = PinFault();
            }
        }
        conn.outputs_before = model.outputs();
        model.clear_report();
    }
    int latches_before;
    {
        std::lock_guard<std::mutex> lock(mu);
        latches_before = model.latch_count();
    }
    ReplySender sender(fd, stop_pipe[0], fault, conn.sent);
    size_t done = 0; // bytes of conn.received already turned into replies
    uint8_t buf[4096];
    bool ended_by_us = false;
    for (;;) {
        if (wait_readable(fd, stop_pipe[0], -1) != Wait::ready) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        conn.received.insert(conn.received.end(), buf, buf + n);
        std::vector<uint8_t> batch;
        {
            std::lock_guard<std::mutex> lock(mu);
            for (; done + PIN_RECORD_SIZE <= conn.received.size(); done += PIN_RECORD_SIZE) {
                uint8_t reply[PIN_REPLY_SIZE];
                model.apply(&conn.received[done], reply);
                batch.insert(batch.end(), reply, reply + PIN_REPLY_SIZE);
            }
        }
        if (!batch.empty() && !sender.deliver(std::move(batch))) {
            ended_by_us = sender.closed();
            break;
        }
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mu);
        conn.outputs_after = model.outputs();
        conn.latches = model.latch_count() - latches_before;
        conn.reported_data = model.reported_data();
        conn.reported_nibble = model.reported_nibble();
    }
    size_t records = conn.received.size() / PIN_RECORD_SIZE;
    line = "pin connection from " + conn.peer + ": " + std::to_string(records) + " records, " +
           std::to_string(conn.sent.size()) + " bytes back";
    if (conn.received.size() % PIN_RECORD_SIZE)
        line += " (" + std::to_string(conn.received.size() % PIN_RECORD_SIZE) + " bytes of a partial record ignored)";
    line += conn.latches ? ", outputs latched " + hex2(conn.outputs_after) : ", outputs unchanged " + hex2(conn.outputs_after);
    if (conn.reported_data >= 0) line += ", inputs reported " + hex2(conn.reported_data);
    if (conn.reported_nibble >= 0)
        line += ", status nibble " + std::to_string(conn.reported_nibble) + " (code " +
                std::to_string(status_code_for_nibble(conn.reported_nibble)) + ")";
    if (fault.silent) line += " [fault: silent]";
    if (sender.stalled()) line += " [fault: stalled]";
    if (ended_by_us) line += " [fault: closed by the unit]";
    log(line);
    std::lock_guard<std::mutex> lock(mu);
    pin_conns.push_back(std::move(conn));
    cv.notify_all();
}

} // namespace karvel_sim
