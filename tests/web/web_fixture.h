// The web room's tests stand on karveld with [web] and [history] and on
// named simulated units (daemon_fixture.h), the MQTT room switched off;
// the history file is read as another process would read it.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include "daemon_fixture.h"

struct NamedUnit {
    std::string id, name, ip;
    std::vector<std::string> channels; // seven names
    int kinds;                         // photocoupler channels, as karvel-sim's --kinds
    karvel_sim::Unit *sim = nullptr; // none: nothing answers at ip
    std::string more;                // further lines of its [[unit]], and tables after it
};

class WebFixture : public DaemonFixture {
protected:
    static constexpr const char *CONTROL_TOKEN = "control-token-0123456789abcdef";
    static constexpr const char *READONLY_TOKEN = "readonly-token-0123456789abcdef";
    static inline const std::string LOOPBACK = "[web]\nlisten = \"127.0.0.1:8080\"\n";

    NamedUnit &add(const std::string &id, const std::string &name, const std::string &ip, int kinds,
                   std::vector<std::string> channels) {
        NamedUnit n{id, name, ip, std::move(channels), kinds, nullptr, ""};
        n.sim = &add_unit(ip, kinds);
        units_.push_back(std::move(n));
        return units_.back();
    }
    // The three units most tests use: a photocoupler on channel 1 of the
    // first, relays on the rest.
    void add_three() {
        add("hall", "Hall I/O", "192.168.50.10", 1, {"Door", "Light", "Fan", "Alarm", "Spare 5", "Spare 6", "Spare 7"});
        add("pump", "Pump house", "192.168.50.11", 0,
            {"Pump", "Valve", "Heater", "Lamp", "Siren", "Spare 6", "Spare 7"});
        add("gate", "Yard gate", "192.168.50.12", 0,
            {"Gate", "Beacon", "Spare 3", "Spare 4", "Spare 5", "Spare 6", "Spare 7"});
    }
    // A unit in the configuration with nothing at its address: never seen.
    NamedUnit &add_absent(const std::string &id, const std::string &name, const std::string &ip) {
        units_.push_back(NamedUnit{id, name, ip, {"In 1", "In 2", "In 3", "In 4", "In 5", "In 6", "In 7"}, 0, nullptr, ""});
        return units_.back();
    }
    NamedUnit *find(const std::string &id) {
        for (NamedUnit &u : units_)
            if (u.id == id) return &u;
        return nullptr;
    }
    const std::vector<NamedUnit> &units() const { return units_; }

    // The whole configuration: web (a [web] table), mqtt (the [mqtt] table,
    // off unless given), the history, the units.
    std::string config(const std::string &web, const std::string &mqtt = "[mqtt]\nenabled = false\n") const {
        std::string text =
            "[daemon]\nid = \"test\"\n\n" + mqtt + "\n" + web + "\n[history]\npath = \"" + history_path() + "\"\n\n";
        for (const NamedUnit &u : units_) {
            std::string list;
            for (const std::string &c : u.channels) list += (list.empty() ? "\"" : ", \"") + c + "\"";
            text += unit_section(u.id, u.ip, "name = \"" + u.name + "\"\nchannels = [" + list + "]\n" + u.more);
        }
        return text;
    }
    std::string history_path() const { return dir() + "/history.db"; }
    // Whether the daemon's history file, read as another process would,
    // holds a row of this kind (polled for up to 10 s).
    bool history_holds(const std::string &kind) const {
        for (int i = 0; i < 200; ++i) {
            sqlite3 *db = nullptr;
            bool found = false;
            if (sqlite3_open_v2(history_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
                sqlite3_stmt *st = nullptr;
                if (sqlite3_prepare_v2(db, "SELECT 1 FROM events WHERE kind = ?1", -1, &st, nullptr) == SQLITE_OK) {
                    sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
                    found = sqlite3_step(st) == SQLITE_ROW;
                }
                sqlite3_finalize(st);
            }
            sqlite3_close(db);
            if (found) return true;
            usleep(50000);
        }
        return false;
    }

    // token_file and readonly_token_file lines, their files written.
    std::string token_lines() {
        write_file("token", std::string(CONTROL_TOKEN) + "\n");
        write_file("readonly", std::string(READONLY_TOKEN) + "\n");
        return "token_file = \"" + dir() + "/token\"\nreadonly_token_file = \"" + dir() + "/readonly\"\n";
    }

private:
    std::vector<NamedUnit> units_;
};
