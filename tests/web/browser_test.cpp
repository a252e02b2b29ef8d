// The dashboard in Debian's Chromium (dashboard.mjs, playwright-core)
// against karveld and simulated units. This side owns the daemon and the
// units and does what the script asks ("ctl VERB ARGS" lines); the script
// drives the browser and says pass or fail.
#include <stdlib.h>

#include <sstream>

#include "child_process.h"
#include "web_fixture.h"

namespace {

class BrowserTest : public WebFixture {
protected:
    // Runs the scenario against url with the daemon started on web; the
    // script's failure, if any, fails the test.
    void run(const std::string &scenario, const std::string &web, const std::string &url = "http://127.0.0.1:8080",
             const std::string &picture = "") {
        config_ = config(web);
        start_daemon(config_);
        std::ostringstream list;
        list << "[";
        for (std::size_t i = 0; i < units().size(); ++i) {
            const NamedUnit &u = units()[i];
            list << (i ? "," : "") << "{\"id\":\"" << u.id << "\",\"name\":\"" << u.name << "\",\"channels\":[";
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
        if (!u) return "error no unit " + id;
        long value = 0;
        in >> value;
        if (verb == "inputs") u->sim->set_inputs(static_cast<uint8_t>(value));
        else if (verb == "silent") u->sim->set_pin_fault(karvel_sim::PinFault::Silent());
        else if (verb == "delay" && value > 0)
            u->sim->set_pin_fault(karvel_sim::PinFault::Delay(static_cast<int>(value)));
        else if (verb == "delay") u->sim->clear_pin_fault();
        else if (verb == "outputs") return "ok " + std::to_string(u->sim->outputs());
        else return "error no verb " + verb;
        return "ok";
    }

    std::string config_;

protected:
    std::string token_files() {
        setenv("KARVEL_TOKEN", CONTROL_TOKEN, 1);
        setenv("KARVEL_READONLY_TOKEN", READONLY_TOKEN, 1);
        return token_lines();
    }
    void add_forty() {
        static const char *const places[] = {"Hall", "Pump house", "Yard", "Boiler", "Dock", "Kiln", "Lab", "Mill"};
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
    run("token_needed", "[web]\nlisten = \"0.0.0.0:8080\"\n" + token_files(), "http://192.168.50.1:8080");
}

TEST_F(BrowserTest, FortyUnitsOnAPhone) {
    add_forty();
    run("many_units_phone", LOOPBACK);
}

// Not a test: the picture in docs/ and the README (scripts/dashboard-picture.sh).
TEST_F(BrowserTest, DISABLED_Picture) {
    const char *path = getenv("KARVEL_PICTURE");
    ASSERT_TRUE(path) << "set KARVEL_PICTURE to the PNG to write";
    add_three();
    add("boiler", "Boiler room", "192.168.50.13", 3,
        {"Flame", "Overheat", "Burner", "Pump", "Fan", "Spare 6", "Spare 7"});
    add("dock", "Loading dock", "192.168.50.14", 0,
        {"Door 1", "Door 2", "Lights", "Horn", "Spare 5", "Spare 6", "Spare 7"});
    add("kiln", "Kiln", "192.168.50.15", 1, {"Lid", "Element", "Vent", "Spare 4", "Spare 5", "Spare 6", "Spare 7"});
    run("picture", LOOPBACK, "http://127.0.0.1:8080", path);
}
