// The dashboard in Debian's Chromium (dashboard.mjs, playwright-core)
// against karveld and simulated units. This side owns the daemon and the
// units and does what the script asks ("ctl VERB ARGS" lines); the script
// drives the browser and says pass or fail.
#include <stdlib.h>

#include <chrono>
#include <sstream>

#include "child_process.h"
#include "group_breach.h"
#include "web_fixture.h"

namespace {

// A history row written before the page opens, minutes before then.
struct SeedRow {
    double minutes_ago;
    const char *unit;
    int seq;
    const char *kind;
    int old_bits, new_bits, online, code;
    const char *source = nullptr; // outputs_confirmed: who switched
};

class BrowserTest : public WebFixture {
protected:
    // Runs the scenario against url with the daemon started on web; the
    // script's failure, if any, fails the test.
    void run(const std::string &scenario, const std::string &web, const std::string &url = "http://127.0.0.1:8080",
             const std::string &picture = "") {
        config_ = config(web);
        start_daemon(config_);
        if (!seed_.empty()) write_history();
        std::ostringstream list;
        list << "[";
        for (std::size_t i = 0; i < units().size(); ++i) {
            const NamedUnit &u = units()[i];
            list << (i ? "," : "") << "{\"id\":\"" << u.id << "\",\"name\":\"" << u.name << "\",\"mac\":\""
                 << (u.sim ? mac_for(u.ip) : "") << "\",\"absent\":" << (u.sim ? "false" : "true")
                 << ",\"channels\":[";
            for (std::size_t c = 0; c < 7; ++c) list << (c ? "," : "") << "\"" << u.channels[c] << "\"";
            list << "]}";
        }
        list << "]";
        setenv("KARVEL_UNITS", list.str().c_str(), 1);
        std::vector<std::string> args{SOURCE_DIR "/dashboard.mjs", scenario, url};
        if (!picture.empty()) args.push_back(picture);
        ChildProcess script(NODE_PATH, args, ChildProcess::Stdin::pipe);
        std::string result;
        for (std::string l = script.line(90000); !l.empty(); l = script.line(90000)) {
            if (l.rfind("ctl ", 0) == 0) {
                script.send(act(l.substr(4)) + "\n");
                continue;
            }
            result = l;
            break;
        }
        int status = script.finish();
        EXPECT_EQ(result, "pass") << script.err() << "\ndaemon:\n" << daemon().output();
        EXPECT_EQ(status, 0);
    }

private:
    // One request of the script: "ok [value]" or "error why".
    std::string act(const std::string &line) {
        std::istringstream in(line);
        std::string verb, id;
        in >> verb;
        if (verb == "kill") {
            daemon().kill_now();
            return "ok";
        }
        if (verb == "start") return start_daemon(config_).ready(0) ? "ok" : "error the daemon did not start";
        if (verb == "wait_history") {
            std::string kind;
            in >> kind;
            return history_holds(kind) ? "ok" : "error no " + kind + " row in the history";
        }
        in >> id;
        NamedUnit *u = find(id);
        if (!u || !u->sim) return "error no simulated unit " + id;
        long value = 0;
        in >> value;
        if (verb == "inputs") u->sim->set_inputs(static_cast<uint8_t>(value));
        else if (verb == "silent") u->sim->set_pin_fault(karvel_sim::PinFault::Silent());
        else if (verb == "delay" && value > 0)
            u->sim->set_pin_fault(karvel_sim::PinFault::Delay(static_cast<int>(value)));
        else if (verb == "delay") u->sim->clear_pin_fault();
        else if (verb == "outputs") return "ok " + std::to_string(u->sim->outputs());
        else if (verb == "interlocked") {
            // interlocked UNIT GROUP WAIT_MS: the unit's latches kept the group.
            long wait = 0;
            in >> wait;
            std::string why = group_breach(u->sim->latches(), static_cast<std::uint8_t>(value),
                                           std::chrono::milliseconds(wait));
            return why.empty() ? "ok" : "error " + why;
        } else return "error no verb " + verb;
        return "ok";
    }

    // The rows of seed_, into the history the running daemon made, as an
    // earlier run of it would have left them.
    void write_history() {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(history_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO events (time_ms, unit, seq, kind, old_bits, new_bits, changed, online,"
                                     " code, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                                     -1, &st, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        for (const SeedRow &r : seed_) {
            sqlite3_bind_int64(st, 1, now - static_cast<sqlite3_int64>(r.minutes_ago * 60000));
            sqlite3_bind_text(st, 2, r.unit, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 3, r.seq);
            sqlite3_bind_text(st, 4, r.kind, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 5, r.old_bits);
            sqlite3_bind_int(st, 6, r.new_bits);
            sqlite3_bind_int(st, 7, r.old_bits ^ r.new_bits);
            sqlite3_bind_int(st, 8, r.online);
            sqlite3_bind_int(st, 9, r.code);
            sqlite3_bind_text(st, 10, r.source ? r.source : "", -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    std::string config_;

protected:
    std::vector<SeedRow> seed_;

    std::string token_files() {
        // Called while the arguments of run() are built, so both variables are set before the
        // script starts.
        setenv("KARVEL_TOKEN", CONTROL_TOKEN, 1);
        setenv("KARVEL_READONLY_TOKEN", READONLY_TOKEN, 1);
        return token_lines();
    }
    void add_forty() {
        static const char *const places[] = {"Hall", "Pump house", "Yard", "Boiler", "Dock", "Kiln", "Lab", "Mill"};
        // Names repeat every eight units but carry their number: i = 0 is u1, \"Hall 1\", and i =
        // 39 is u40, \"Mill 40\", as 39 % 8 = 7. The last part of the address runs from 10 to 49.
        for (int i = 0; i < 40; ++i) {
            std::string n = std::to_string(i + 1);
            add("u" + n, std::string(places[i % 8]) + " " + n, "192.168.50." + std::to_string(10 + i),
                i % 3 == 0 ? 1 : 0, {"Door", "Pump", "Fan", "Light", "Alarm", "Spare 6", "Spare 7"});
        }
    }
};

} // namespace

TEST_F(BrowserTest, ListsTheUnitsAndAnInputChangeShowsWithinASecond) {
    add_three();
    run("lists_units", LOOPBACK);
}

TEST_F(BrowserTest, AClickSwitchesTheUnitAndShowsPressedOnlyOnceConfirmed) {
    add_three();
    run("click_switches", LOOPBACK);
}

TEST_F(BrowserTest, ASilentUnitShowsOffline) {
    add_three();
    run("silent_unit", LOOPBACK);
}

TEST_F(BrowserTest, TwoPagesStayInStep) {
    add_three();
    run("two_pages", LOOPBACK);
}

TEST_F(BrowserTest, ARestartShowsDisconnectedThenTheStateAndTheHistory) {
    add_three();
    run("restart", LOOPBACK);
}

TEST_F(BrowserTest, AReadOnlyTokenCannotSwitch) {
    add_three();
    run("readonly", LOOPBACK + token_files());
}

TEST_F(BrowserTest, BeyondLoopbackNothingWithoutTheToken) {
    add_three();
    // The URL has to name the non-loopback address, or the browser would come in over loopback and
    // the test would miss its point.
    run("token_needed", "[web]\nlisten = \"0.0.0.0:8080\"\n" + token_files(), "http://192.168.50.1:8080");
}

// An hour of an earlier run of the daemon: hall's door open from 50 to 40
// minutes ago; its light on from 30 minutes ago until it went offline at
// 20, still on when it came back at 15, off at 10.
const std::vector<SeedRow> HALL_HOUR = {
    {55, "hall", 2, "availability_changed", 0, 0, 1, 0}, {50, "hall", 3, "inputs_changed", 0, 1, 1, 0},
    {40, "hall", 4, "inputs_changed", 1, 0, 1, 0},       {30, "hall", 5, "outputs_confirmed", 0, 2, 1, 0},
    {20, "hall", 6, "availability_changed", 0, 0, 0, -101}, {15, "hall", 7, "availability_changed", 0, 0, 1, 0},
    {10, "hall", 8, "outputs_confirmed", 2, 0, 1, 0},
};

TEST_F(BrowserTest, TheHistoryShowsEachChannelsLevelsAsStrips) {
    add_three();
    add_absent("attic", "Attic", "192.168.50.99");
    seed_ = HALL_HOUR;
    run("history", LOOPBACK);
}

TEST_F(BrowserTest, FortyUnitsOnAPhone) {
    add_forty();
    run("many_units_phone", LOOPBACK);
}

// The last hour of an earlier run of the daemon, restarted moments ago, for
// the picture: each unit comes online an hour ago and then changes as
// listed, {minutes ago, "in" or "out", the new bits} ("off"/"on": offline
// with -101, back online).
std::vector<SeedRow> picture_hour() {
    struct Change {
        double minutes_ago;
        const char *what;
        int bits;
    };
    const std::vector<std::pair<const char *, std::vector<Change>>> units = {
        {"hall", {{52, "in", 1}, {49, "in", 0}, {45, "out", 2}, {38, "out", 6}, {33, "in", 1}, {31.5, "in", 0},
                  {20, "out", 4}, {12, "in", 1}, {11, "in", 0}, {8, "out", 0}, {0.6, "in", 1}, {0.2, "in", 0}}},
        {"pump", {{58, "out", 1}, {53, "out", 0}, {43, "out", 1}, {40, "out", 3}, {38, "out", 2}, {28, "out", 3},
                  {25, "out", 1}, {23, "out", 0}, {13, "out", 1}, {8, "out", 0}, {0.9, "out", 1}, {0.2, "out", 0}}},
        // The gate opened and closed by its cover's relays, the lamp on meanwhile.
        {"gate", {{50, "in", 1}, {49.9, "in", 0}, {49.8, "out", 40}, {49.4, "out", 32}, {48, "out", 0},
                  {35, "in", 1}, {34.9, "in", 0}, {34.8, "out", 48}, {34.4, "out", 32}, {33, "out", 0},
                  {22, "out", 8}, {21.6, "out", 0}, {5, "in", 1}, {4.9, "in", 0}, {4.8, "out", 16}, {4.4, "out", 0}, {0.3, "in", 1},
                  {0.2, "in", 0}}},
        {"boiler", {{55, "out", 8}, {54.8, "in", 5}, {40, "in", 0}, {38, "out", 24}, {30, "out", 8}, {29.8, "in", 5},
                    {15, "in", 0}, {15, "out", 16}, {10, "out", 0}, {0.7, "in", 1}, {0.2, "in", 0}}},
        {"dock", {{57, "out", 4}, {50, "out", 5}, {47, "out", 4}, {26, "out", 5}, {24, "out", 4}, {9, "out", 0},
                  {0.8, "out", 4}, {0.2, "out", 0}}},
        {"kiln", {{58, "out", 2}, {45, "out", 6}, {37, "off", 0}, {33, "on", 0}, {25, "out", 4}, {18, "in", 1},
                  {17, "in", 0}, {12, "out", 0}, {0.5, "in", 1}, {0.2, "in", 0}}},
    };
    std::vector<SeedRow> rows;
    for (const auto &[unit, changes] : units) {
        int seq = 100, inputs = 0, outputs = 0; // well past where the running daemon's are
        rows.push_back({60, unit, ++seq, "availability_changed", 0, 0, 1, 0});
        for (const Change &c : changes) {
            std::string what = c.what;
            if (what == "off" || what == "on") {
                rows.push_back({c.minutes_ago, unit, ++seq, "availability_changed", 0, 0, what == "on", what == "on" ? 0 : -101});
                continue;
            }
            int &bits = what == "in" ? inputs : outputs;
            // Who switched, as a site's day mixes them; only a switch-off ends a pulse.
            static const char *const ON[] = {"mqtt", "web:control", "modbus", "mqtt", "failsafe"};
            static const char *const OFF[] = {"mqtt", "pulse", "web:control", "modbus", "pulse"};
            const char *source = what == "in"       ? nullptr
                                 : (c.bits & ~bits) ? ON[(seq + c.bits) % 5]
                                                    : OFF[(seq + c.bits) % 5];
            rows.push_back({c.minutes_ago, unit, ++seq, what == "in" ? "inputs_changed" : "outputs_confirmed", bits, c.bits,
                            1, 0, source});
            bits = c.bits;
        }
    }
    return rows;
}

// The yard gate of the channel behaviours: inputs 1-3 (a button, the two
// limits), a cover on relays 4 and 5, a lamp and a horn interlocked on 6
// and 7 with a dead time; and a cover configured on the hall's input
// channel 1, which the engine refuses to drive.
const std::string GATE = "interlock = [[6, 7]]\ninterlock_wait_ms = 300\n"
                        "[unit.channel.1]\npress = true\ncount = true\n"
                        "[[cover]]\nid = \"gate\"\nunit = \"gate\"\nopen = 4\nclose = 5\ntravel_ms = 60000\n"
                        "open_limit = 2\nclosed_limit = 3\n";

TEST_F(BrowserTest, CoversCountersAndInterlocksOnThePage) {
    add("hall", "Hall I/O", "192.168.50.10", 1, {"Door", "Light", "Fan", "Alarm", "Spare 5", "Spare 6", "Spare 7"})
        .more = "[[cover]]\nid = \"blind\"\nunit = \"hall\"\nopen = 1\nclose = 2\ntravel_ms = 3000\n";
    add("gate", "Yard gate", "192.168.50.12", 3, {"Button", "Open limit", "Closed limit", "Open", "Close", "Lamp", "Horn"})
        .more = GATE;
    run("channel_behaviours", LOOPBACK);
}

// Not a test: the picture in docs/ and the README (scripts/dashboard-picture.sh).
TEST_F(BrowserTest, DISABLED_Picture) {
    const char *path = getenv("KARVEL_PICTURE");
    ASSERT_TRUE(path) << "set KARVEL_PICTURE to the PNG to write";
    add("hall", "Hall I/O", "192.168.50.10", 1, {"Door", "Light", "Fan", "Alarm", "Spare 5", "Spare 6", "Spare 7"});
    add("pump", "Pump house", "192.168.50.11", 0, {"Pump", "Valve", "Heater", "Lamp", "Siren", "Spare 6", "Spare 7"});
    add("gate", "Yard gate", "192.168.50.12", 3, {"Button", "Open limit", "Closed limit", "Open", "Close", "Lamp", "Horn"})
        .more = GATE;
    add("boiler", "Boiler room", "192.168.50.13", 3,
        {"Flame", "Overheat", "Burner", "Pump", "Fan", "Spare 6", "Spare 7"});
    add("dock", "Loading dock", "192.168.50.14", 0,
        {"Door 1", "Door 2", "Lights", "Horn", "Spare 5", "Spare 6", "Spare 7"});
    add("kiln", "Kiln", "192.168.50.15", 1, {"Lid", "Element", "Vent", "Spare 4", "Spare 5", "Spare 6", "Spare 7"});
    seed_ = picture_hour();
    run("picture", LOOPBACK, "http://127.0.0.1:8080", path);
}
