// Real Modbus TCP clients for the Modbus room's tests, behind one small
// interface: Debian's mbpoll and pymodbus run as programs, libmodbus' client
// in the test; and a raw socket for the frames no client would send.
#pragma once

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <modbus.h>

#include "daemon_fixture.h"

enum class Table { coils, discrete_inputs, input_registers, holding_registers };

inline const char *table_name(Table t) {
    switch (t) {
    case Table::coils: return "coils";
    case Table::discrete_inputs: return "discrete_inputs";
    case Table::input_registers: return "input_registers";
    default: return "holding_registers";
    }
}

// What a client saw: values, or the exception code (-1: no Modbus answer).
struct Answer {
    int exception = 0;
    std::vector<int> values;
    std::string output; // what a client program printed, for a failure's message
    bool ok() const { return exception == 0; }
};

inline std::ostream &operator<<(std::ostream &os, const Answer &a) {
    if (!a.ok()) return os << "exception " << a.exception << (a.output.empty() ? "" : "\n") << a.output;
    os << "values";
    for (int v : a.values) os << " " << v;
    return os;
}

constexpr int MODBUS_PORT = 1502;

// Runs a client program to its end and gives all it printed.
inline std::string run_program(const std::vector<std::string> &argv) {
    LoggedProcess p(argv);
    p.wait(60000);
    return p.output();
}

class Client {
public:
    virtual ~Client() = default;
    virtual std::string name() const = 0;
    virtual Answer read(Table table, int unit, int address, int count) = 0;
    // Coils take 0/1; holding registers any 16-bit value.
    virtual Answer write(Table table, int unit, int address, int value) = 0;
};

// libmodbus' client, one connection for its lifetime.
class LibmodbusClient : public Client {
public:
    explicit LibmodbusClient(const std::string &host = "127.0.0.1", int port = MODBUS_PORT)
        : ctx_(modbus_new_tcp(host.c_str(), port)) {
        // Writes wait for the unit; the bound only keeps a broken run finite.
        modbus_set_response_timeout(ctx_, 20, 0);
        connected_ = modbus_connect(ctx_) == 0;
    }
    ~LibmodbusClient() override {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    bool connected() const { return connected_; }
    modbus_t *ctx() { return ctx_; }
    std::string name() const override { return "libmodbus"; }

    Answer read(Table table, int unit, int address, int count) override {
        modbus_set_slave(ctx_, unit);
        Answer a;
        int rc;
        if (table == Table::coils || table == Table::discrete_inputs) {
            std::vector<uint8_t> bits(static_cast<size_t>(count));
            rc = table == Table::coils ? modbus_read_bits(ctx_, address, count, bits.data())
                                       : modbus_read_input_bits(ctx_, address, count, bits.data());
            if (rc == count) a.values.assign(bits.begin(), bits.end());
        } else {
            std::vector<uint16_t> regs(static_cast<size_t>(count));
            rc = table == Table::input_registers ? modbus_read_input_registers(ctx_, address, count, regs.data())
                                                 : modbus_read_registers(ctx_, address, count, regs.data());
            if (rc == count) a.values.assign(regs.begin(), regs.end());
        }
        if (rc != count) a.exception = code_of(errno), a.output = modbus_strerror(errno);
        return a;
    }
    Answer write(Table table, int unit, int address, int value) override {
        modbus_set_slave(ctx_, unit);
        int rc = table == Table::coils ? modbus_write_bit(ctx_, address, value)
                                       : modbus_write_register(ctx_, address, static_cast<uint16_t>(value));
        return rc == 1 ? Answer{} : Answer{code_of(errno), {}, modbus_strerror(errno)};
    }

private:
    static int code_of(int error) {
        return error > MODBUS_ENOBASE && error < MODBUS_ENOBASE + 0x20 ? error - MODBUS_ENOBASE : -1;
    }
    modbus_t *ctx_;
    bool connected_ = false;
};

// The exception code that libmodbus' message text names (mbpoll prints it).
inline int exception_in_text(const std::string &text) {
    for (int code = 1; code <= 0x0B; code++)
        if (text.find(modbus_strerror(MODBUS_ENOBASE + code)) != std::string::npos) return code;
    return -1;
}

// Debian's mbpoll, one run per request, addresses from 0 (-0).
class MbpollClient : public Client {
public:
    std::string name() const override { return "mbpoll"; }
    Answer read(Table table, int unit, int address, int count) override {
        std::string out = run(table, unit, address, count, nullptr);
        Answer a;
        // Each value is a line "[address]: \tvalue".
        for (int i = 0; i < count; i++) {
            std::string tag = "[" + std::to_string(address + i) + "]:";
            size_t at = out.find(tag);
            if (at == std::string::npos) return Answer{exception_in_text(out), {}, out};
            a.values.push_back(std::stoi(out.substr(at + tag.size())));
        }
        return a;
    }
    Answer write(Table table, int unit, int address, int value) override {
        std::string out = run(table, unit, address, 1, &value);
        if (out.find("Written 1 references") != std::string::npos) return Answer{};
        return Answer{exception_in_text(out), {}, out};
    }

private:
    static std::string run(Table table, int unit, int address, int count, const int *value) {
        const char *type = table == Table::coils             ? "0"
                           : table == Table::discrete_inputs ? "1"
                           : table == Table::input_registers ? "3"
                                                             : "4";
        std::vector<std::string> argv{
            "mbpoll", "-m",       "tcp", "-p", std::to_string(MODBUS_PORT), "-a", std::to_string(unit),
            "-0",     "-t",       type,  "-r", std::to_string(address),     "-1", "-o",
            "10",     "127.0.0.1"};
        // A count is for reads only; a write takes its values.
        if (value) argv.push_back(std::to_string(*value));
        else argv.insert(argv.end() - 1, {"-c", std::to_string(count)});
        return run_program(argv);
    }
};

// pymodbus' client through tests/modbus/pymodbus_client.py, run by Debian's
// interpreter, which has python3-pymodbus (another python3 on PATH may not).
class PymodbusClient : public Client {
public:
    std::string name() const override { return "pymodbus"; }
    Answer read(Table table, int unit, int address, int count) override {
        return parse(
            run({"read", table_name(table), std::to_string(unit), std::to_string(address), std::to_string(count)}));
    }
    Answer write(Table table, int unit, int address, int value) override {
        return parse(
            run({"write", table_name(table), std::to_string(unit), std::to_string(address), std::to_string(value)}));
    }
    static std::string run(const std::vector<std::string> &args) {
        std::vector<std::string> argv{"/usr/bin/python3", PYMODBUS_CLIENT, std::to_string(MODBUS_PORT)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    }

private:
    static Answer parse(const std::string &out) {
        std::istringstream in(out);
        std::string word;
        in >> word;
        Answer a;
        if (word == "ok") return a;
        if (word == "exception") {
            in >> a.exception;
            return a;
        }
        if (word != "values") return Answer{-1, {}, out};
        for (int v; in >> v;) a.values.push_back(v);
        return a;
    }
};

// A plain TCP connection for hand-made frames.
class RawClient {
public:
    explicit RawClient(const std::string &host = "127.0.0.1", int port = MODBUS_PORT) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return connected_; }
    bool send(const std::vector<uint8_t> &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One reply frame (by its MBAP length); empty when the server closed
    // the connection or sent nothing within 20 s.
    std::vector<uint8_t> reply() {
        std::vector<uint8_t> frame;
        if (!take(frame, 6)) return {};
        size_t length = static_cast<size_t>(frame[4] << 8 | frame[5]);
        if (!take(frame, length)) return {};
        return frame;
    }
    // True when the server closed the connection (within 20 s).
    bool closed_by_server() {
        uint8_t byte;
        for (;;) {
            if (!readable()) return false;
            ssize_t n = recv(fd_, &byte, 1, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n < 0) return false;
        }
    }

private:
    bool readable() {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 20000) == 1;
    }
    bool take(std::vector<uint8_t> &into, size_t count) {
        while (count > 0) {
            uint8_t buf[300];
            if (!readable()) return false;
            ssize_t n = recv(fd_, buf, std::min(count, sizeof buf), 0);
            if (n <= 0) return false;
            into.insert(into.end(), buf, buf + n);
            count -= static_cast<size_t>(n);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

// A request frame: transaction id, protocol 0, the length of unit + pdu.
inline std::vector<uint8_t> frame(uint16_t transaction, uint8_t unit, const std::vector<uint8_t> &pdu) {
    // Sized first: GCC 12 takes an insert behind the header for an overflow.
    std::vector<uint8_t> f(7 + pdu.size());
    f[0] = static_cast<uint8_t>(transaction >> 8);
    f[1] = static_cast<uint8_t>(transaction);
    f[4] = static_cast<uint8_t>((pdu.size() + 1) >> 8);
    f[5] = static_cast<uint8_t>(pdu.size() + 1);
    f[6] = unit;
    std::copy(pdu.begin(), pdu.end(), f.begin() + 7);
    return f;
}

// The exception reply the server owes a request frame.
inline std::vector<uint8_t> exception_reply(const std::vector<uint8_t> &request, uint8_t code) {
    return {request[0], request[1], 0, 0, 0, 3, request[6], static_cast<uint8_t>(request[7] | 0x80), code};
}
