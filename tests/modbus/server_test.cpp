// The Modbus server in this process, on a loop of its own and an engine
// without units (every request is answered 0x0B), for what the daemon
// doesn't set: a small client cap and a short idle time-out.
#include <dirent.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "modbus/server.h"
#include "modbus_clients.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Every TCP socket of this process connected to the given local port:
// the server's side of its clients.
std::vector<int> accepted_sockets(uint16_t port) {
    std::vector<int> found;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            int fd = std::stoi(entry->d_name);
            sockaddr_in local{}, peer{};
            socklen_t size = sizeof local, peer_size = sizeof peer;
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) != 0 || local.sin_family != AF_INET)
                continue;
            if (ntohs(local.sin_port) == port && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_size) == 0)
                found.push_back(fd);
        }
        closedir(dir);
    }
    return found;
}

int tcp_option(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    return getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

} // namespace

class ServerOnALoop : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.start("127.0.0.1", 0, &error)) << error;
        port_ = server_.port();
        thread_ = std::thread([this] { loop_.run(); });
    }
    void TearDown() override {
        on_loop([this] { server_.stop(); });
        work_.reset();
        thread_.join();
    }

    // Runs f on the loop, where the server lives, and waits for it.
    void on_loop(const std::function<void()> &f) {
        std::promise<void> done;
        boost::asio::post(loop_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    std::unique_ptr<RawClient> connect() { return std::make_unique<RawClient>("127.0.0.1", port_); }
    // A request answered: the unit id has no unit, so its exception.
    bool served(RawClient &c) {
        auto request = frame(transaction_++, 9, {0x01, 0, 0, 0, 7});
        return c.send(request) && c.reply() == exception_reply(request, 0x0B);
    }
    int lines_with(const std::string &words) {
        std::lock_guard lock(log_mutex_);
        return static_cast<int>(
            std::count_if(log_.begin(), log_.end(), [&](const std::string &l) { return l.find(words) != l.npos; }));
    }

    boost::asio::io_context loop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{loop_.get_executor()};
    karvel::engine::Engine engine_{loop_};
    std::mutex log_mutex_;
    std::vector<std::string> log_;
    karveld::Log log_sink_{[this](karveld::Log::Level, const std::string &line) {
        std::lock_guard lock(log_mutex_);
        log_.push_back(line);
    }};
    karveld::modbus::Server server_{engine_, &log_sink_};
    std::thread thread_;
    uint16_t port_ = 0;
    uint16_t transaction_ = 1;
};

TEST_F(ServerOnALoop, AClientSilentForTheIdleTimeOutIsClosed) {
    constexpr milliseconds timeout{1000};
    on_loop([&] { server_.set_idle_timeout(timeout); });
    auto idle = connect(), busy = connect();
    auto begun = steady_clock::now();
    ASSERT_TRUE(served(*idle));
    // A request every 100 ms keeps the other one open well past the time-out.
    for (int i = 0; i < 15; i++) {
        ASSERT_TRUE(served(*busy)) << i;
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(idle->closed_by_server());
    EXPECT_GE(steady_clock::now() - begun, timeout);
    EXPECT_TRUE(served(*busy));
    EXPECT_EQ(lines_with("idle for 1 s; disconnected"), 1);
    // A time-out of 0 is none: a client connected now stays.
    on_loop([&] { server_.set_idle_timeout(milliseconds(0)); });
    auto later = connect();
    ASSERT_TRUE(served(*later));
    on_loop([&] { server_.set_idle_timeout(timeout); });
    EXPECT_TRUE(later->closed_by_server());
}

TEST_F(ServerOnALoop, AFullServerClosesTheLongestIdleClientForANewOne) {
    on_loop([&] { server_.set_max_clients(3); });
    auto a = connect(), b = connect(), c = connect();
    for (RawClient *client : {a.get(), b.get(), c.get()}) ASSERT_TRUE(served(*client));
    ASSERT_TRUE(served(*a)); // a connected first but b has been idle longest
    auto d = connect();
    EXPECT_TRUE(served(*d));
    EXPECT_TRUE(b->closed_by_server());
    EXPECT_TRUE(served(*a));
    EXPECT_TRUE(served(*c));
    // Now d, the newest, is the longest idle.
    auto e = connect();
    EXPECT_TRUE(served(*e));
    EXPECT_TRUE(d->closed_by_server());
    for (RawClient *client : {a.get(), c.get(), e.get()}) EXPECT_TRUE(served(*client));
    EXPECT_EQ(lines_with("3 clients connected; each new one takes the place of the one idle longest"), 1);
    // A lower cap closes the longest idle down to it.
    on_loop([&] { server_.set_max_clients(1); });
    EXPECT_TRUE(a->closed_by_server());
    EXPECT_TRUE(c->closed_by_server());
    EXPECT_TRUE(served(*e));
    EXPECT_EQ(accepted_sockets(port_).size(), 1u);
}

TEST_F(ServerOnALoop, AClientsSocketFindsOutThatItsPeerVanished) {
    auto client = connect();
    ASSERT_TRUE(served(*client));
    std::vector<int> sockets = accepted_sockets(port_);
    ASSERT_EQ(sockets.size(), 1u);
    int fd = sockets[0];
    EXPECT_EQ(tcp_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Silence, then probes until the last one fails: within two minutes.
    int idle = tcp_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), interval = tcp_option(fd, IPPROTO_TCP, TCP_KEEPINTVL),
        count = tcp_option(fd, IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_GT(idle, 0);
    EXPECT_GT(interval, 0);
    EXPECT_GT(count, 0);
    EXPECT_LE(idle + interval * count, 120);
    // A reply the peer never acknowledges is given up as soon.
    int unacknowledged = tcp_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
    EXPECT_GT(unacknowledged, 0);
    EXPECT_LE(unacknowledged, 120000);
}
