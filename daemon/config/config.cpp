// The configuration file: TOML through toml++, then every key checked
// against what this daemon knows. One pass collects every error, so that
// --check-config can show them all at once.
#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string_view>

#include <toml++/toml.h>

namespace karveld {

namespace {

int line_of(const toml::node &node) { return static_cast<int>(node.source().begin.line); }

// A daemon's or a unit's id goes into MQTT topics and entity ids: letters,
// digits, '_' and '-' only, so it can never be a wildcard or a level.
bool valid_id(const std::string &id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// A topic prefix: levels joined by '/', none empty, no wildcard.
bool valid_prefix(const std::string &prefix) {
    if (prefix.empty() || prefix.size() > 200 || prefix.front() == '/' || prefix.back() == '/') return false;
    if (prefix.find("//") != std::string::npos) return false;
    return std::none_of(prefix.begin(), prefix.end(),
                        [](char c) { return c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20; });
}

bool has_control(const std::string &text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool valid_ipv4(const std::string &ip) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    return a.s_addr != 0 && a.s_addr != 0xffffffffu;
}

// "00-20-4A-E0-57-57" or with ':' (one kind of separator), any case;
// gives the upper-case form with '-'.
bool normalise_mac(const std::string &text, std::string &out) {
    if (text.size() != 17) return false;
    char sep = text[2];
    if (sep != '-' && sep != ':') return false;
    out.clear();
    for (size_t i = 0; i < 17; i++) {
        char c = text[i];
        if (i % 3 == 2) {
            if (c != sep) return false;
            out += '-';
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return true;
}

std::string default_unit_id(const engine::UnitConfig &u) {
    std::string id;
    if (!u.mac.empty()) {
        for (char c : u.mac)
            if (c != '-') id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
        id = u.ip;
        std::replace(id.begin(), id.end(), '.', '_');
    }
    return id;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "karveld";
    std::string id(name);
    for (char &c : id)
        if (!valid_id(std::string(1, c))) c = '_';
    return id.substr(0, 64);
}

// Only a regular file: a directory opens too, and would read as empty.
bool read_file(const std::string &path, std::string &text, std::string &why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file";
        close(fd);
        return false;
    }
    text.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Reads the typed values of one table and reports what is wrong with them.
class Reader {
public:
    Reader(std::vector<ConfigError> &errors) : errors_(errors) {}

    void error(int line, std::string message) { errors_.push_back({line, std::move(message)}); }

    // Every key of t must be one of allowed.
    void only(const toml::table &t, const std::string &where, std::initializer_list<std::string_view> allowed) {
        for (auto &&[key, value] : t)
            if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end())
                error(line_of(value), "unknown key \"" + std::string(key.str()) + "\" in " + where);
    }

    bool text(const toml::table &t, const char *key, std::string &out) {
        const toml::node *n = t.get(key);
        if (!n) return false;
        if (!n->is_string()) {
            error(line_of(*n), std::string(key) + " must be a string");
            return false;
        }
        out = *n->value<std::string>();
        return true;
    }

    bool flag(const toml::table &t, const char *key, bool &out) {
        const toml::node *n = t.get(key);
        if (!n) return false;
        if (!n->is_boolean()) {
            error(line_of(*n), std::string(key) + " must be true or false");
            return false;
        }
        out = *n->value<bool>();
        return true;
    }

    bool number(const toml::table &t, const char *key, long long lo, long long hi, long long &out) {
        const toml::node *n = t.get(key);
        if (!n) return false;
        if (!n->is_integer() || *n->value<long long>() < lo || *n->value<long long>() > hi) {
            error(line_of(*n), std::string(key) + " must be a whole number from " + std::to_string(lo) + " to " +
                                   std::to_string(hi));
            return false;
        }
        out = *n->value<long long>();
        return true;
    }

    int line(const toml::table &t, const char *key) {
        const toml::node *n = t.get(key);
        return n ? line_of(*n) : line_of(t);
    }

private:
    std::vector<ConfigError> &errors_;
};

const toml::table *section(Reader &r, const toml::table &root, const char *name) {
    const toml::node *n = root.get(name);
    if (!n) return nullptr;
    if (!n->is_table()) {
        r.error(line_of(*n), std::string("[") + name + "] must be a table");
        return nullptr;
    }
    return n->as_table();
}

void read_daemon(Reader &r, const toml::table &root, Config &c) {
    c.daemon.id = host_name();
    const toml::table *t = section(r, root, "daemon");
    if (!t) return;
    r.only(*t, "[daemon]", {"id"});
    if (r.text(*t, "id", c.daemon.id) && !valid_id(c.daemon.id))
        r.error(r.line(*t, "id"), "id must be 1 to 64 letters, digits, '_' or '-'");
}

bool parse_url(const std::string &url, MqttSection &m, std::string &why) {
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        m.tls = false;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        m.tls = true;
        rest = url.substr(8);
    } else {
        why = "url must start with mqtt:// or mqtts://";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos) {
        why = "url must not hold a user or password: use username and password_file";
        return false;
    }
    std::string host = rest, port;
    if (!rest.empty() && rest.front() == '[') { // [IPv6]:port
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            why = "url has an unclosed '['";
            return false;
        }
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                why = "url has text after its host";
                return false;
            }
            port = rest.substr(close + 2);
        }
    } else if (size_t colon = rest.find(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find('/') != std::string::npos || has_control(host)) {
        why = "url needs a host name or address";
        return false;
    }
    m.host = host;
    m.port = m.tls ? 8883 : 1883;
    if (!port.empty() || rest.back() == ':') {
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
            std::stoi(port) < 1 || std::stoi(port) > 65535) {
            why = "url's port must be 1 to 65535";
            return false;
        }
        m.port = std::stoi(port);
    }
    return true;
}

void read_mqtt(Reader &r, const toml::table &root, Config &c) {
    MqttSection &m = c.mqtt;
    const toml::table *t = section(r, root, "mqtt");
    if (t) {
        r.only(*t, "[mqtt]",
               {"enabled", "url", "client_id", "username", "password_file", "ca_file", "topic_prefix", "homeassistant",
                "discovery_prefix"});
        r.flag(*t, "enabled", m.enabled);
        std::string why;
        if (r.text(*t, "url", m.url) && !parse_url(m.url, m, why)) r.error(r.line(*t, "url"), why);
        if (r.text(*t, "client_id", m.client_id) && (m.client_id.empty() || has_control(m.client_id)))
            r.error(r.line(*t, "client_id"), "client_id must be a non-empty line of text");
        if (r.text(*t, "username", m.username) && has_control(m.username))
            r.error(r.line(*t, "username"), "username must be one line of text");
        if (r.text(*t, "password_file", m.password_file) && !m.password_file.empty()) {
            if (!read_file(m.password_file, m.password, why)) {
                r.error(r.line(*t, "password_file"), "cannot read password_file " + m.password_file + ": " + why);
            } else {
                // The file's own line end is not part of the password.
                while (!m.password.empty() && (m.password.back() == '\n' || m.password.back() == '\r'))
                    m.password.pop_back();
            }
        }
        std::string ignored;
        if (r.text(*t, "ca_file", m.ca_file) && !m.ca_file.empty() && !read_file(m.ca_file, ignored, why))
            r.error(r.line(*t, "ca_file"), "cannot read ca_file " + m.ca_file + ": " + why);
        if (r.text(*t, "topic_prefix", m.topic_prefix) && !valid_prefix(m.topic_prefix))
            r.error(r.line(*t, "topic_prefix"), "topic_prefix must be topic levels without '+', '#' or empty levels");
        r.flag(*t, "homeassistant", m.homeassistant);
        if (r.text(*t, "discovery_prefix", m.discovery_prefix) && !valid_prefix(m.discovery_prefix))
            r.error(r.line(*t, "discovery_prefix"),
                    "discovery_prefix must be topic levels without '+', '#' or empty levels");
        if (!m.password_file.empty() && m.username.empty())
            r.error(r.line(*t, "password_file"), "password_file needs a username");
        if (!m.ca_file.empty() && !m.tls) r.error(r.line(*t, "ca_file"), "ca_file needs an mqtts:// url");
    }
    if (m.client_id.empty()) m.client_id = "karveld-" + c.daemon.id;
}

void read_listen(Reader &r, const toml::table &t, std::string &listen) {
    std::string host;
    std::uint16_t port = 0;
    if (r.text(t, "listen", listen) && !parse_listen(listen, host, port))
        r.error(r.line(t, "listen"), "listen must be HOST:PORT (port 1 to 65535)");
}

// An address of this host's loopback: 127.0.0.0/8 or ::1.
bool loopback_address(const std::string &host) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return bytes[0] == 127;
    return inet_pton(AF_INET6, host.c_str(), bytes) == 1 && memcmp(bytes, &in6addr_loopback, sizeof bytes) == 0;
}

void read_rooms(Reader &r, const toml::table &root, Config &c) {
    if (const toml::table *t = section(r, root, "web")) {
        c.web.enabled = true;
        r.only(
            *t, "[web]",
            {"enabled", "listen", "token_file", "readonly_token_file", "max_connections", "max_connections_per_peer"});
        r.flag(*t, "enabled", c.web.enabled);
        read_listen(r, *t, c.web.listen);
        r.text(*t, "token_file", c.web.token_file);
        r.text(*t, "readonly_token_file", c.web.readonly_token_file);
        long long n = 0;
        if (r.number(*t, "max_connections", 1, 65536, n)) c.web.max_connections = static_cast<int>(n);
        if (r.number(*t, "max_connections_per_peer", 1, 65536, n)) c.web.max_connections_per_peer = static_cast<int>(n);
        // Beyond loopback the page would switch relays for anyone who
        // reaches it: a token is the condition of listening there.
        std::string host;
        std::uint16_t port = 0;
        if (c.web.enabled && parse_listen(c.web.listen, host, port) && !loopback_address(host) &&
            c.web.token_file.empty() && c.web.readonly_token_file.empty())
            r.error(r.line(*t, "listen"),
                    "listen = \"" + c.web.listen + "\" is beyond loopback; it needs token_file or readonly_token_file");
    }
    if (const toml::table *t = section(r, root, "history")) {
        c.history.enabled = true;
        r.only(*t, "[history]", {"enabled", "path", "keep_days"});
        r.flag(*t, "enabled", c.history.enabled);
        if (r.text(*t, "path", c.history.path) && c.history.path.empty())
            r.error(r.line(*t, "path"), "path must name a file");
        long long days = 0;
        if (r.number(*t, "keep_days", 1, 36500, days)) c.history.keep_days = static_cast<int>(days);
    }
    if (const toml::table *t = section(r, root, "modbus")) {
        c.modbus.enabled = true;
        r.only(*t, "[modbus]", {"enabled", "listen"});
        r.flag(*t, "enabled", c.modbus.enabled);
        read_listen(r, *t, c.modbus.listen);
    }
}

void read_unit(Reader &r, const toml::table &t, UnitSection &s) {
    engine::UnitConfig &u = s.unit;
    s.line = line_of(t);
    r.only(t, "[[unit]]",
           {"id", "ip", "mac", "name", "poll_ms", "channels", "on_return", "failsafe_after_s", "failsafe_outputs",
            "modbus_id"});
    bool has_ip = r.text(t, "ip", u.ip);
    if (has_ip && !valid_ipv4(u.ip)) r.error(r.line(t, "ip"), "ip must be a dotted IPv4 address of a unit");
    std::string mac;
    bool has_mac = r.text(t, "mac", mac);
    if (has_mac && !normalise_mac(mac, u.mac))
        r.error(r.line(t, "mac"), "mac must be six hex pairs joined by '-' or ':'");
    if (has_ip && has_mac) r.error(r.line(t, "mac"), "a unit has either ip or mac, not both");
    if (!has_ip && !has_mac) r.error(s.line, "a unit needs ip or mac");
    if (r.text(t, "id", u.id)) {
        if (!valid_id(u.id)) r.error(r.line(t, "id"), "id must be 1 to 64 letters, digits, '_' or '-'");
        // P/bridge/B/... are the daemons' own topics.
        else if (u.id == "bridge") r.error(r.line(t, "id"), "id \"bridge\" is kept for the daemons' own topics");
    } else {
        u.id = default_unit_id(u);
    }
    if (r.text(t, "name", u.name) && (u.name.empty() || has_control(u.name)))
        r.error(r.line(t, "name"), "name must be a non-empty line of text");
    if (u.name.empty()) u.name = u.id;
    long long v = 0;
    if (r.number(t, "poll_ms", 10, 3600000, v)) u.poll = std::chrono::milliseconds(v);
    if (const toml::node *n = t.get("channels")) {
        const toml::array *a = n->as_array();
        if (!a || a->size() > 7) {
            r.error(line_of(*n), "channels must be a list of up to 7 names");
        } else {
            for (size_t i = 0; i < a->size(); i++) {
                const toml::node &name = (*a)[i];
                if (!name.is_string() || has_control(*name.value<std::string>()))
                    r.error(line_of(name), "each channel name must be one line of text");
                else u.channels[i] = *name.value<std::string>();
            }
        }
    }
    std::string on_return;
    if (r.text(t, "on_return", on_return)) {
        if (on_return == "leave") u.on_return = engine::OnReturn::leave;
        else if (on_return == "restore") u.on_return = engine::OnReturn::restore;
        else if (on_return == "off") u.on_return = engine::OnReturn::off;
        else r.error(r.line(t, "on_return"), "on_return must be leave, restore or off");
    }
    if (r.number(t, "failsafe_after_s", 0, 86400, v)) s.failsafe_after = std::chrono::seconds(v);
    if (r.number(t, "failsafe_outputs", 0, 127, v)) s.failsafe_outputs = static_cast<std::uint8_t>(v);
    if (r.number(t, "modbus_id", 1, 247, v)) s.modbus_id = static_cast<int>(v);
}

void read_units(Reader &r, const toml::table &root, Config &c) {
    const toml::node *n = root.get("unit");
    if (!n) return;
    const toml::array *units = n->as_array();
    if (!units || !units->is_array_of_tables()) {
        r.error(line_of(*n), "units are [[unit]] tables");
        return;
    }
    std::set<std::string> ids, addresses;
    std::set<int> modbus_ids;
    for (const toml::node &e : *units) {
        UnitSection s;
        read_unit(r, *e.as_table(), s);
        const toml::table &t = *e.as_table();
        // A second unit at one address says so, not that its default id repeats.
        std::string address = s.unit.ip.empty() ? s.unit.mac : s.unit.ip;
        if (!address.empty() && !addresses.insert(address).second)
            r.error(r.line(t, s.unit.ip.empty() ? "mac" : "ip"), "a second unit at " + address);
        else if (!ids.insert(s.unit.id).second) r.error(r.line(t, "id"), "a second unit with id \"" + s.unit.id + "\"");
        if (s.modbus_id && !modbus_ids.insert(*s.modbus_id).second)
            r.error(r.line(t, "modbus_id"), "a second unit with modbus_id " + std::to_string(*s.modbus_id));
        c.units.push_back(std::move(s));
    }
}

} // namespace

const UnitSection *Config::find_unit(const std::string &id) const {
    for (const UnitSection &u : units)
        if (u.unit.id == id) return &u;
    return nullptr;
}

bool parse_listen(const std::string &text, std::string &host, std::uint16_t &port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string p = text.substr(colon + 1);
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), ::isdigit) || has_control(host)) return false;
    int n = std::stoi(p);
    if (n < 1 || n > 65535) return false;
    port = static_cast<std::uint16_t>(n);
    return true;
}

bool same_unit(const engine::UnitConfig &a, const engine::UnitConfig &b) {
    return a.id == b.id && a.ip == b.ip && a.mac == b.mac && a.name == b.name && a.poll == b.poll &&
           a.channels == b.channels && a.on_return == b.on_return && a.debounce == b.debounce && a.port == b.port;
}

bool parse_config(const std::string &text, const std::string &path, Config &config, std::vector<ConfigError> &errors) {
    size_t before = errors.size();
    Config c;
    c.path = path;
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        errors.push_back({static_cast<int>(e.source().begin.line), std::string(e.description())});
        return false;
    }
    Reader r(errors);
    r.only(root, "the file", {"daemon", "mqtt", "web", "history", "modbus", "unit"});
    read_daemon(r, root, c);
    read_mqtt(r, root, c);
    read_rooms(r, root, c);
    read_units(r, root, c);
    std::stable_sort(errors.begin() + static_cast<std::ptrdiff_t>(before), errors.end(),
                     [](const ConfigError &a, const ConfigError &b) { return a.line < b.line; });
    if (errors.size() != before) return false;
    config = std::move(c);
    return true;
}

bool load_config(const std::string &path, Config &config, std::vector<ConfigError> &errors) {
    std::string text, why;
    if (!read_file(path, text, why)) {
        errors.push_back({0, "cannot read the file: " + why});
        return false;
    }
    return parse_config(text, path, config, errors);
}

std::string format_error(const std::string &path, const ConfigError &error) {
    if (error.line <= 0) return path + ": " + error.message;
    return path + ":" + std::to_string(error.line) + ": " + error.message;
}

} // namespace karveld
