// karveld's web room under load, in one run: 40 simulated units on the
// dashboard, an input changed on one unit at a time, and the time until a
// raw event-stream client has the event and until 1 and 20 open pages
// (headless Chromium, web_pages.mjs) show it; the daemon's CPU meanwhile;
// then GET /api/units per second, one client and eight side by side.
//   web_bench [SAMPLES]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_common.h"
#include "child_process.h"
#include "http_client.h"
#include "testnet.h"
#include "unit.h"

using nlohmann::json;

namespace {

constexpr int UNITS = 40;
constexpr int PORT = 8080;
constexpr int POLL_MS = 100;

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The daemon's CPU time so far, in seconds (utime + stime of /proc/PID/stat).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) {
            stime = std::stod(f);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Phase {
    const char *name;
    int pages;
    std::vector<double> stream_ms, page_ms;
    double cpu_percent = 0;
};

// GET /api/units for `seconds` on each of `clients` keep-alive connections.
double units_per_second(int clients, double seconds) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            namespace http = web_test::http;
            web_test::asio::io_context io;
            web_test::asio::ip::tcp::socket socket(io);
            web_test::connect(socket, "127.0.0.1", PORT);
            web_test::beast::flat_buffer buffer;
            http::request<http::empty_body> req{http::verb::get, "/api/units", 11};
            req.set(http::field::host, "127.0.0.1:8080");
            while (!stop) {
                http::write(socket, req);
                http::response<http::string_body> res;
                http::read(socket, buffer, res);
                if (res.result_int() != 200) break;
                ++done;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads) t.join();
    return static_cast<double>(done) / seconds;
}

} // namespace

int main(int argc, char **argv) {
    int samples = argc > 1 ? std::atoi(argv[1]) : 200;
    std::string error;
    if (!karvel_sim::enter_private_network(&error)) {
        std::fprintf(stderr, "web_bench: %s\n", error.c_str());
        return 1;
    }
    karvel_sim::TestNet net;
    int n = net.add_network("192.168.50.1/24");
    std::vector<std::unique_ptr<karvel_sim::Unit>> units;
    char dir_template[] = "/tmp/karvel-web-bench-XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::string config = "[daemon]\nid = \"bench\"\n[mqtt]\nenabled = false\n[web]\nlisten = \"127.0.0.1:8080\"\n"
                         // Every page comes from loopback: the bound per address must not stop 20 of them.
                         "max_connections_per_peer = 256\n"
                         "[history]\npath = \"" +
                         dir + "/history.db\"\n";
    for (int i = 0; i < UNITS; ++i) {
        karvel_sim::UnitConfig c;
        c.ip = "192.168.50." + std::to_string(10 + i);
        char mac[20];
        std::snprintf(mac, sizeof mac, "00-20-4A-00-32-%02X", 10 + i);
        c.mac = mac;
        c.photocouplers = 1;
        units.push_back(karvel_sim::start_unit(net, n, c, &error));
        if (!units.back()) {
            std::fprintf(stderr, "web_bench: %s\n", error.c_str());
            return 1;
        }
        config += "[[unit]]\nid = \"u" + std::to_string(i) + "\"\nip = \"" + c.ip + "\"\nname = \"Unit " +
                  std::to_string(i) + "\"\npoll_ms = " + std::to_string(POLL_MS) + "\n";
    }
    std::ofstream(dir + "/karveld.toml") << config;
    setenv("STATE_DIRECTORY", (dir + "/state").c_str(), 1); // its state stays in the run's directory
    ChildProcess daemon(KARVELD_PATH, {"--config", dir + "/karveld.toml"});
    if (!daemon.error_shows("started as")) {
        std::fprintf(stderr, "web_bench: karveld did not start: %s\n", daemon.err().c_str());
        return 1;
    }
    // Every unit online before anything is measured.
    for (int i = 0; i < 400; ++i) {
        json list = json::parse(web_test::send("127.0.0.1", PORT, {"GET", "/api/units"}).body);
        int online = 0;
        for (const json &u : list) online += u["online"] == true ? 1 : 0;
        if (online == UNITS) break;
        usleep(25000);
    }

    setenv("KARVEL_NODE_MODULES", NODE_MODULES, 1);
    ChildProcess pages(NODE_PATH, {SOURCE_DIR "/web_pages.mjs", "http://127.0.0.1:8080"}, ChildProcess::Stdin::pipe);
    web_test::EventStream stream("127.0.0.1", PORT);
    stream.next(); // the snapshot

    Phase phases[] = {{"event stream only", 0, {}, {}}, {"1 page", 1, {}, {}}, {"20 pages", 20, {}, {}}};
    std::vector<std::uint8_t> levels(UNITS, 0);
    for (Phase &phase : phases) {
        std::fprintf(stderr, "web_bench: %s\n", phase.name);
        if (phase.pages > 0) {
            pages.send("open " + std::to_string(phase.pages) + "\n");
            std::string answer = pages.line(120000);
            if (answer != "ready") {
                pages.finish();
                std::fprintf(stderr, "web_bench: the pages did not open: %s%s\n", answer.c_str(), pages.err().c_str());
                return 1;
            }
            pages.send("collect\n");
            pages.line(60000);
        }
        struct Sample {
            std::string label, text;
            double at;
        };
        std::vector<Sample> sent;
        double cpu0 = cpu_seconds(daemon.pid()), wall0 = epoch_ms();
        for (int s = 0; s < samples; ++s) {
            int u = s % UNITS;
            levels[static_cast<std::size_t>(u)] ^= 1;
            double t0 = epoch_ms();
            units[static_cast<std::size_t>(u)]->set_inputs(levels[static_cast<std::size_t>(u)]);
            // Until the stream has this unit's change.
            for (;;) {
                auto e = stream.next();
                if (e.name.empty()) {
                    std::fprintf(stderr, "web_bench: the event stream ended\n");
                    return 1;
                }
                if (e.name != "unit") continue;
                json ev = json::parse(e.data);
                if (ev["kind"] == "inputs_changed" && ev["unit"] == "u" + std::to_string(u)) break;
            }
            phase.stream_ms.push_back(epoch_ms() - t0);
            sent.push_back(
                {"Unit " + std::to_string(u) + " Channel 1", levels[static_cast<std::size_t>(u)] ? "ON" : "OFF", t0});
            // Spread over the poll period, so the samples don't all meet one phase of it.
            usleep(static_cast<useconds_t>(1000 * (7 + s % 13)));
        }
        double wall = (epoch_ms() - wall0) / 1000;
        phase.cpu_percent = 100 * (cpu_seconds(daemon.pid()) - cpu0) / wall;
        if (phase.pages == 0) continue;
        usleep(500000); // the pages' last updates
        pages.send("collect\n");
        std::string changes = pages.line(60000);
        if (changes.empty()) {
            std::fprintf(stderr, "web_bench: the pages did not answer\n");
            return 1;
        }
        json all = json::parse(changes);
        for (const json &page : all) {
            // The first time this page showed each sample's new level after it was set.
            std::map<std::string, std::vector<std::pair<std::string, double>>> by_label;
            for (const json &c : page)
                by_label[c[0].get<std::string>()].push_back({c[1].get<std::string>(), c[2].get<double>()});
            for (const Sample &s : sent)
                for (const auto &[text, at] : by_label[s.label])
                    if (text == s.text && at >= s.at) {
                        phase.page_ms.push_back(at - s.at);
                        break;
                    }
        }
    }
    pages.send("quit\n");
    pages.finish();
    std::fprintf(stderr, "web_bench: GET /api/units\n");

    std::printf("web_bench: %d units polled every %d ms, %d input changes per phase, one unit at a time\n", UNITS,
                POLL_MS, samples);
    std::printf("%-18s %14s %14s %14s %14s %12s\n", "", "stream p50 ms", "stream p99 ms", "page p50 ms", "page p99 ms",
                "daemon CPU %");
    for (Phase &p : phases) {
        bench::Stats st = bench::summarize(p.stream_ms);
        std::printf("%-18s %14.1f %14.1f", p.name, st.median, st.p99);
        if (p.page_ms.empty()) {
            std::printf(" %14s %14s", "-", "-");
        } else {
            bench::Stats pg = bench::summarize(p.page_ms);
            std::printf(" %14.1f %14.1f", pg.median, pg.p99);
        }
        std::printf(" %12.1f\n", p.cpu_percent);
    }
    for (Phase &p : phases)
        if (p.pages && p.page_ms.size() != static_cast<std::size_t>(samples))
            std::printf("  (%s: %zu of %d page updates seen)\n", p.name, p.page_ms.size(), samples);
    double one = units_per_second(1, 2.0), eight = units_per_second(8, 2.0);
    std::printf("GET /api/units (%d units): %.0f per second with 1 client, %.0f with 8 (%.2fx)\n", UNITS, one, eight,
                eight / one);
    std::filesystem::remove_all(dir);
    return 0;
}
