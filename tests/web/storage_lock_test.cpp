// karveld while another process holds its history file locked for 5 s,
// twenty units polled: a Modbus read, an MQTT command and an input change
// on the page's event stream each keep their usual latency, far below the
// 2 s that a write waiting for the lock on the loop would stall them, and
// the rows held back come in once the lock goes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "modbus_clients.h"
#include "mqtt_client.h"
#include "web_fixture.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int PORT = 8080;
constexpr int UNITS = 20;
// Latency that no loop waiting on SQLite's 2 s busy wait could keep.
constexpr auto BOUND = 500ms;

class StorageLock : public WebFixture {
protected:
    // u0 has a photocoupler on channel 1, the others relays only; each at
    // its Modbus id 1 + its number.
    std::string start_twenty() {
        std::string text = "[daemon]\nid = \"test\"\n\n[mqtt]\nurl = \"mqtt://127.0.0.1:1883\"\n\n[web]\nlisten = "
                           "\"127.0.0.1:8080\"\n\n[modbus]\n\n[history]\npath = \"" +
                           history_path() + "\"\n\n";
        for (int i = 0; i < UNITS; ++i) {
            const std::string id = "u" + std::to_string(i), ip = "192.168.50." + std::to_string(10 + i);
            add(id, id, ip, i == 0 ? 1 : 0, {"1", "2", "3", "4", "5", "6", "7"});
            text += unit_section(id, ip, "modbus_id = " + std::to_string(i + 1) + "\n");
        }
        return text;
    }
    bool all_online() {
        for (int i = 0; i < 400; ++i) {
            json units = json::parse(web_test::send("127.0.0.1", PORT, {"GET", "/api/units"}).body);
            bool all = units.size() == UNITS;
            for (const json &u : units) all = all && u["online"] == true;
            if (all) return true;
            usleep(25000);
        }
        return false;
    }
    // outputs_confirmed rows of the unit, as /api/history answers.
    long confirmed(const std::string &unit) {
        json rows =
            json::parse(web_test::send("127.0.0.1", PORT, {"GET", "/api/history?unit=" + unit + "&limit=10000"}).body);
        return std::count_if(rows.begin(), rows.end(), [](const json &r) { return r["kind"] == "outputs_confirmed"; });
    }
};

} // namespace

TEST_F(StorageLock, ALockedHistoryHoldsUpNoRoom) {
    const std::string config_text = start_twenty();
    start_broker();
    start_daemon(config_text);
    ASSERT_TRUE(all_online()) << daemon().output();
    MqttClient mqtt("127.0.0.1", 1883);
    ASSERT_TRUE(mqtt.wait_connected());
    ASSERT_TRUE(mqtt.subscribe("karvel/u1/channel/2"));
    web_test::EventStream page("127.0.0.1", PORT);
    ASSERT_EQ(page.next().name, "snapshot");
    LibmodbusClient modbus;
    const long before = confirmed("u1");

    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(history_path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto locked = Clock::now();
    Clock::duration worst_read{}, worst_command{}, worst_input{};
    int commands = 0;
    std::uint8_t inputs = 0;
    // Round after round for the 5 s, so that some fall while the daemon's
    // write waits for the lock.
    while (Clock::now() - locked < 5s) {
        auto t = Clock::now();
        Answer read = modbus.read(Table::coils, 2, 0, 7);
        worst_read = std::max(worst_read, Clock::now() - t);
        ASSERT_TRUE(read.ok()) << read;

        const std::string state = commands % 2 ? "OFF" : "ON";
        const size_t from = mqtt.count();
        t = Clock::now();
        ASSERT_TRUE(mqtt.publish("karvel/u1/channel/2/set", state));
        ASSERT_TRUE(mqtt.wait_for("karvel/u1/channel/2", state, 10000, from)) << daemon().output();
        worst_command = std::max(worst_command, Clock::now() - t);
        ++commands;

        inputs ^= 1;
        t = Clock::now();
        find("u0")->sim->set_inputs(inputs);
        for (;;) {
            web_test::EventStream::Event e = page.next();
            ASSERT_FALSE(e.name.empty()) << "the event stream ended\n" << daemon().output();
            if (e.name != "unit") continue;
            json j = json::parse(e.data);
            if (j["unit"] == "u0" && j["kind"] == "inputs_changed" && j["new_bits"] == inputs) break;
        }
        worst_input = std::max(worst_input, Clock::now() - t);
    }
    // The daemon's write did wait for the lock meanwhile, and still waits
    // or has given up: nothing of the lock's time is written yet.
    EXPECT_EQ(confirmed("u1"), before);
    EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LT(ms(worst_read), ms(BOUND)) << "the slowest Modbus read, in ms";
    EXPECT_LT(ms(worst_command), ms(BOUND)) << "the slowest MQTT command, in ms";
    EXPECT_LT(ms(worst_input), ms(BOUND)) << "the slowest input change to the page, in ms";
    // The rows the lock held back come in by themselves, none dropped.
    bool in = false;
    for (int i = 0; i < 200 && !in; ++i) {
        in = confirmed("u1") >= before + commands;
        if (!in) usleep(50000);
    }
    EXPECT_TRUE(in) << commands << " commands, " << confirmed("u1") - before << " rows\n" << daemon().output();
    EXPECT_NE(web_test::send("127.0.0.1", PORT, {"GET", "/metrics"}).body.find("karvel_history_rows_dropped_total 0\n"),
              std::string::npos);
}
