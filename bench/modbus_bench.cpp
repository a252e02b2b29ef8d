// karveld's Modbus room beside its floor, libmodbus' own server answering
// from a plain mapping, in the same run: requests per second and latency
// with 1, 8 and 64 libmodbus clients reading at once, and a coil write
// (which the room answers only once the simulated unit switched). The
// room runs in this process with the engine on its loop thread, the unit
// is karvel_sim::Unit at 127.0.0.10, everything on loopback.
//
//   modbus_bench [REQUESTS_PER_CLIENT]
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <karvel/engine.hpp>
#include <modbus.h>

#include "bench_common.h"
#include "modbus/server.h"
#include "testnet.h"
#include "unit.h"

namespace {

constexpr int ROOM_PORT = 1502, FLOOR_PORT = 1503;

// libmodbus' server as its own examples write it: one thread, select()
// over the listener and every client, modbus_receive and modbus_reply over
// a mapping of the map's sizes. A pipe ends it.
class FloorServer {
public:
    bool start() {
        ctx_ = modbus_new_tcp("127.0.0.1", FLOOR_PORT);
        mapping_ = modbus_mapping_new(7, 7, 7, 4);
        listener_ = modbus_tcp_listen(ctx_, 64);
        if (listener_ < 0 || pipe(stop_) != 0) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~FloorServer() {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : clients_) close(fd);
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
        if (mapping_) modbus_mapping_free(mapping_);
        if (ctx_) modbus_free(ctx_);
    }

private:
    void run() {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(listener_, &set);
            FD_SET(stop_[0], &set);
            int top = std::max(listener_, stop_[0]);
            for (int fd : clients_) FD_SET(fd, &set), top = std::max(top, fd);
            if (select(top + 1, &set, nullptr, nullptr, nullptr) < 0) return;
            if (FD_ISSET(stop_[0], &set)) return;
            if (FD_ISSET(listener_, &set)) {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd >= 0) clients_.push_back(fd);
            }
            for (size_t i = 0; i < clients_.size();) {
                int fd = clients_[i];
                if (FD_ISSET(fd, &set)) {
                    modbus_set_socket(ctx_, fd);
                    int rc = modbus_receive(ctx_, query);
                    if (rc > 0) modbus_reply(ctx_, query, rc, mapping_);
                    if (rc < 0) {
                        close(fd);
                        clients_.erase(clients_.begin() + static_cast<long>(i));
                        continue;
                    }
                }
                i++;
            }
        }
    }

    modbus_t *ctx_ = nullptr;
    modbus_mapping_t *mapping_ = nullptr;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> clients_;
    std::thread thread_;
};

struct Result {
    double per_second;
    bench::Stats latency;
    int failures;
};

enum class Work { read, write };

// clients libmodbus clients connect, wait for each other, then each makes
// `requests` requests one after another: reads of the coils and the input
// registers in turn, or writes of coil 3 on and off.
Result run_clients(int port, int clients, int requests, Work work) {
    std::vector<modbus_t *> ctxs;
    for (int i = 0; i < clients; i++) {
        modbus_t *c = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(c, 1);
        modbus_set_response_timeout(c, 20, 0);
        if (modbus_connect(c) != 0) {
            fprintf(stderr, "modbus_bench: cannot connect to port %d\n", port);
            exit(1);
        }
        ctxs.push_back(c);
    }
    std::vector<std::vector<double>> samples(static_cast<size_t>(clients));
    std::atomic<int> failures{0};
    std::barrier start(clients + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back([&, i] {
            modbus_t *c = ctxs[static_cast<size_t>(i)];
            auto &mine = samples[static_cast<size_t>(i)];
            mine.reserve(static_cast<size_t>(requests));
            uint8_t bits[8];
            uint16_t regs[4];
            start.arrive_and_wait();
            for (int r = 0; r < requests; r++) {
                auto t0 = bench::Clock::now();
                bool ok = work == Work::write ? modbus_write_bit(c, 3, r % 2 == 0) == 1
                          : r % 2 == 0        ? modbus_read_bits(c, 0, 7, bits) == 7
                                              : modbus_read_input_registers(c, 0, 4, regs) == 4;
                mine.push_back(bench::micros(t0, bench::Clock::now()));
                if (!ok) failures++;
            }
        });
    start.arrive_and_wait();
    auto t0 = bench::Clock::now();
    for (auto &t : threads) t.join();
    double seconds = bench::micros(t0, bench::Clock::now()) / 1e6;
    for (modbus_t *c : ctxs) {
        modbus_close(c);
        modbus_free(c);
    }
    std::vector<double> all;
    for (auto &s : samples) all.insert(all.end(), s.begin(), s.end());
    return {static_cast<double>(all.size()) / seconds, bench::summarize(all), failures.load()};
}

} // namespace

int main(int argc, char **argv) {
    int requests = argc > 1 ? atoi(argv[1]) : 2000;
    if (requests < 100) {
        fprintf(stderr, "usage: modbus_bench [REQUESTS_PER_CLIENT >= 100]\n");
        return 2;
    }
    std::string error;
    if (!karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "modbus_bench: %s\n", error.c_str());
        return 1;
    }
    bench::raise_file_limit();

    karvel_sim::Unit unit("127.0.0.10", "00-20-4A-00-00-0A");
    if (!unit.start(&error)) {
        fprintf(stderr, "modbus_bench: unit: %s\n", error.c_str());
        return 1;
    }
    boost::asio::io_context loop;
    auto work = boost::asio::make_work_guard(loop);
    auto engine = std::make_unique<karvel::engine::Engine>(loop);
    karvel::engine::UnitConfig config;
    config.id = "bench";
    config.ip = "127.0.0.10";
    engine->add_unit(config);
    auto room = std::make_unique<karveld::modbus::Server>(*engine);
    room->set_units({{1, "bench"}});
    if (!room->start("127.0.0.1", ROOM_PORT, &error)) {
        fprintf(stderr, "modbus_bench: %s\n", error.c_str());
        return 1;
    }
    std::thread loop_thread([&] { loop.run(); });
    FloorServer floor;
    if (!floor.start()) {
        fprintf(stderr, "modbus_bench: libmodbus' server did not start\n");
        return 1;
    }
    // Ready once the unit is online through the room.
    modbus_t *probe = modbus_new_tcp("127.0.0.1", ROOM_PORT);
    modbus_set_slave(probe, 1);
    uint16_t online = 0;
    for (int i = 0; i < 2000 && online != 1; i++) {
        if (modbus_connect(probe) == 0 && modbus_read_input_registers(probe, 1, 1, &online) != 1) online = 0;
        modbus_close(probe);
        if (online != 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    modbus_free(probe);
    if (online != 1) {
        fprintf(stderr, "modbus_bench: the unit did not come online\n");
        return 1;
    }

    printf("Modbus TCP on loopback, libmodbus clients, %d requests per client\n", requests);
    printf("(reads: coils 0-6 and input registers 0-3 in turn; writes: coil 3 on and off)\n\n");
    printf(
        "| requests | clients | server | requests/s | median µs | p99 µs | room / floor, requests/s | room / floor, p99 |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    struct Row {
        Work work;
        int clients;
    };
    int failures = 0;
    for (Row row : {Row{Work::read, 1}, Row{Work::read, 8}, Row{Work::read, 64}, Row{Work::write, 1}}) {
        // Writes reach the unit: fewer of them, each an exchange.
        int n = row.work == Work::write ? std::max(100, requests / 10) : requests;
        run_clients(ROOM_PORT, row.clients, n / 10, row.work); // warm up
        run_clients(FLOOR_PORT, row.clients, n / 10, row.work);
        Result room_result = run_clients(ROOM_PORT, row.clients, n, row.work);
        Result floor_result = run_clients(FLOOR_PORT, row.clients, n, row.work);
        failures += room_result.failures + floor_result.failures;
        const char *what = row.work == Work::write ? "coil write" : "reads";
        printf("| %s | %d | karveld's room | %.0f | %.1f | %.1f | %.3f | %.3f |\n", what, row.clients,
               room_result.per_second, room_result.latency.median, room_result.latency.p99,
               room_result.per_second / floor_result.per_second, room_result.latency.p99 / floor_result.latency.p99);
        printf("| %s | %d | libmodbus, plain mapping | %.0f | %.1f | %.1f | | |\n", what, row.clients,
               floor_result.per_second, floor_result.latency.median, floor_result.latency.p99);
    }
    printf("\nexchanges with the unit during the run: %d\n", unit.pin_connection_count());

    // The engine polls until the loop stops.
    boost::asio::post(loop, [&] {
        room->stop();
        loop.stop();
    });
    loop_thread.join();
    room.reset();
    engine.reset();
    if (failures) {
        fprintf(stderr, "modbus_bench: %d requests failed\n", failures);
        return 1;
    }
    return 0;
}
