// What a room may remember across the daemon's restarts: tables of keys
// to text values, one per kind of state. The state service
// (state/store.h) keeps them on disk; a room sees only this.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace karveld {

// The kinds of state: one name each, listed here so that none is taken twice.
namespace kinds {
constexpr const char *outputs = "outputs"; // unit id -> the outputs last commanded, 0..127
constexpr const char *counts = "counts";   // "UNIT:N" -> the count of a counted channel N
// Unit id -> its retained topics and discovery components (mqtt/topics.h
// Remembered, as JSON; "" from older daemons) for each unit published.
constexpr const char *mqtt_units = "mqtt.units";
// The SHA-256 of a login session's id -> its role, peer, expiry (Unix time
// in microseconds) and token fingerprint, as JSON.
constexpr const char *web_sessions = "web.sessions";
constexpr const char *web_salt = "web.salt"; // "salt" -> the install's salt of the token fingerprints
// "bdSeq" -> the Sparkplug node's last connection's bdSeq, 0..255 in decimal.
constexpr const char *sparkplug_bd_seq = "sparkplug.bdseq";
} // namespace kinds

class Memory {
public:
    virtual ~Memory() = default;
    // Loop thread only: what is stored, as last put.
    virtual const std::map<std::string, std::string> &table(const std::string &kind) const = 0;
    virtual std::optional<std::string> get(const std::string &kind, const std::string &key) const = 0;
    // Kept from now on, on disk soon after, never dropped.
    virtual void put(const std::string &kind, const std::string &key, const std::string &value) = 0;
    virtual void erase(const std::string &kind, const std::string &key) = 0;
    // done(ok) runs in the loop once what was put before is on disk (ok),
    // or its write failed for now (not ok: still kept, tried again): for a
    // value that must be there before the daemon acts on it.
    virtual void sync(std::function<void(bool ok)> done) = 0;
};

} // namespace karveld
