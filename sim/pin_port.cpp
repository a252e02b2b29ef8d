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

// One pin connection's state, so that its serving can move from the
// server thread to a pool thread half-way.
struct PinSession {
    int fd = -1;
    PinConnection conn;
    PinFault fault;
    bool faulty = false;
    int latches_before = 0;
    size_t done = 0; // bytes of conn.received already turned into replies
    bool ended_by_us = false;
    std::unique_ptr<ReplySender> sender;
};

namespace {

enum class Step { data, quiet, ended };

// The connection's report, taken (under the unit's lock) as soon as its
// own records have gone through the model, so that the next connection's
// accept can't change it before this one is finished.
void take_report(const PinModel &model, PinSession &s) {
    s.conn.outputs_after = model.outputs();
    s.conn.latches = model.latch_count() - s.latches_before;
    s.conn.reported_data = model.reported_data();
    s.conn.reported_nibble = model.reported_nibble();
}

// Waits up to timeout_ms (-1: no limit) for bytes, replies to the whole
// records among them as the fault says.
Step pin_step(Unit::Impl &u, PinSession &s, int timeout_ms) {
    Wait w = wait_readable(s.fd, u.stop_pipe[0], timeout_ms);
    if (w == Wait::timeout) return Step::quiet;
    if (w == Wait::stopped) return Step::ended;
    uint8_t buf[4096];
    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) return Step::ended;
    s.conn.received.insert(s.conn.received.end(), buf, buf + n);
    std::vector<uint8_t> batch;
    {
        std::lock_guard<std::mutex> lock(u.mu);
        const int latched = u.model.latch_count();
        s.done += u.model.apply_records(s.conn.received.data() + s.done, s.conn.received.size() - s.done, &batch);
        if (u.model.latch_count() != latched) {
            u.latches.push_back(Latch{std::chrono::steady_clock::now(), u.model.outputs()});
            if (u.latches.size() > Unit::Impl::KEPT_LATCHES) u.latches.pop_front();
        }
        take_report(u.model, s);
    }
    if (!batch.empty() && !s.sender->deliver(std::move(batch))) {
        s.ended_by_us = s.sender->closed();
        return Step::ended;
    }
    return Step::data;
}

} // namespace

void Unit::Impl::finish_pin(PinSession &s) {
    shutdown(s.fd, SHUT_RDWR);
    close(s.fd);
    PinConnection &conn = s.conn;
    size_t records = conn.received.size() / PIN_RECORD_SIZE;
    std::string line = "pin connection from " + conn.peer + ": " + std::to_string(records) + " records, " +
                       std::to_string(conn.sent.size()) + " bytes back";
    if (conn.received.size() % PIN_RECORD_SIZE)
        line += " (" + std::to_string(conn.received.size() % PIN_RECORD_SIZE) + " bytes of a partial record ignored)";
    line += conn.latches ? ", outputs latched " + hex2(conn.outputs_after)
                         : ", outputs unchanged " + hex2(conn.outputs_after);
    if (conn.reported_data >= 0) line += ", inputs reported " + hex2(conn.reported_data);
    if (conn.reported_nibble >= 0)
        line += ", status nibble " + std::to_string(conn.reported_nibble) + " (code " +
                std::to_string(status_code_for_nibble(conn.reported_nibble)) + ")";
    if (s.fault.silent) line += " [fault: silent]";
    if (s.sender->stalled()) line += " [fault: stalled]";
    if (s.ended_by_us) line += " [fault: closed by the unit]";
    log(line);
    std::lock_guard<std::mutex> lock(mu);
    pin_conns.push_back(std::move(conn));
    if (pin_conns.size() > KEPT_CONNECTIONS) pin_conns.pop_front();
    pin_total++;
    cv.notify_all();
}

// On the server thread, just accepted. Without a fault the exchange is
// served right here, since a hand-over to another thread costs more than
// the exchange itself; a connection that goes quiet for 20 ms, or one
// with a fault, is handed to the pool.
void Unit::Impl::serve_pin(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto s = std::make_shared<PinSession>();
    s->fd = fd;
    s->conn.peer = peer_text(fd);
    {
        std::lock_guard<std::mutex> lock(mu);
        s->faulty = pin_faults.take(&s->fault);
        pin_accepted++;
        cv.notify_all();
        s->conn.outputs_before = model.outputs();
        model.clear_report();
        s->latches_before = model.latch_count();
        take_report(model, *s); // what a connection without records reports
    }
    s->sender.reset(new ReplySender(fd, stop_pipe[0], s->fault, s->conn.sent));
    if (!s->faulty) {
        for (int steps = 0; steps < 16; steps++) {
            Step step = pin_step(*this, *s, 20);
            if (step == Step::ended) return finish_pin(*s);
            if (step == Step::quiet) break;
        }
    }
    spawn([this, s] {
        while (pin_step(*this, *s, -1) != Step::ended) {
        }
        finish_pin(*s);
    });
}

} // namespace karvel_sim
