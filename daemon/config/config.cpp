// The configuration file: TOML through toml++, then every key checked
// against what this daemon knows. One pass collects every error, so that
// --check-config can show them all at once.
#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
// O_NONBLOCK, so that a FIFO's open returns (to be refused) rather than
// waiting for a writer; a regular file's reads do not heed it.
bool read_file(const std::string &path, std::string &text, std::string &why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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

// Edits (insert, delete, change or swap two neighbours) from a to b,
// letters compared without case.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); i++)
        for (std::size_t j = 1; j <= b.size(); j++) {
            d[i][j] =
                std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The known key a misspelt one most likely meant: at most one edit from a
// short key, two from a longer one; empty when none is that close.
std::string_view nearest(std::string_view key, const std::vector<std::string_view> &known) {
    std::string_view best;
    std::size_t best_distance = 3;
    for (std::string_view k : known) {
        std::size_t limit = k.size() <= 4 ? 1 : 2;
        std::size_t d = edit_distance(key, k);
        if (d <= limit && d < best_distance) {
            best = k;
            best_distance = d;
        }
    }
    return best;
}

// Reads the typed values of one table and reports what is wrong with them.
class Reader {
public:
    Reader(std::vector<ConfigError> &errors) : errors_(errors) {}

    void error(int line, std::string message) { errors_.push_back({line, std::move(message)}); }

    // Every key of t must be one that table takes (known_keys()); an
    // unknown one names the nearest known one when it is close.
    void only(const toml::table &t, std::string_view table) {
        const std::vector<std::string_view> &allowed = keys_of(table);
        std::string where = table.empty() ? "the file" : table == "unit" ? "[[unit]]" : "[" + std::string(table) + "]";
        for (auto &&[key, value] : t) {
            if (std::find(allowed.begin(), allowed.end(), key.str()) != allowed.end()) continue;
            std::string message = "unknown key \"" + std::string(key.str()) + "\" in " + where;
            if (std::string_view near = nearest(key.str(), allowed); !near.empty())
                message += "; did you mean \"" + std::string(near) + "\"?";
            error(line_of(value), message);
        }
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
    static const std::vector<std::string_view> &keys_of(std::string_view table) {
        for (const TableKeys &t : known_keys())
            if (t.table == table) return t.keys;
        static const std::vector<std::string_view> none;
        return none;
    }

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

// retry_max_ms: how long a lost unit waits at most between attempts, so
// that it is seen again soon after it answers.
void read_retry_max(Reader &r, const toml::table &t, std::chrono::milliseconds &out) {
    long long v = 0;
    if (r.number(t, "retry_max_ms", 1000, 3600000, v)) out = std::chrono::milliseconds(v);
}

// systemd's StateDirectory= hands the service its directories in
// $STATE_DIRECTORY, ':' between them.
std::string default_state_dir() {
    const char *env = std::getenv("STATE_DIRECTORY");
    std::string first = env ? std::string(env).substr(0, std::string(env).find(':')) : "";
    return !first.empty() && first.front() == '/' ? first : "/var/lib/karveld";
}

void read_state_dir(Reader &r, const toml::table *t, DaemonSection &d) {
    d.state_dir = default_state_dir();
    if (t && r.text(*t, "state_dir", d.state_dir)) {
        d.state_dir_line = r.line(*t, "state_dir");
        if (d.state_dir.empty() || d.state_dir.front() != '/' || has_control(d.state_dir)) {
            r.error(d.state_dir_line, "state_dir must be an absolute path");
            return;
        }
    }
    std::string why;
    if (!usable_state_dir(d.state_dir, why))
        r.error(d.state_dir_line, "state_dir " + d.state_dir + (d.state_dir_line ? "" : " (the default)") + ": " + why);
}

void read_daemon(Reader &r, const toml::table &root, Config &c) {
    c.daemon.id = host_name();
    const toml::table *t = section(r, root, "daemon");
    read_state_dir(r, t, c.daemon);
    if (!t) return;
    r.only(*t, "daemon");
    if (r.text(*t, "id", c.daemon.id) && !valid_id(c.daemon.id))
        r.error(r.line(*t, "id"), "id must be 1 to 64 letters, digits, '_' or '-'");
    read_retry_max(r, *t, c.daemon.retry_max);
}

// A *_file setting: a path, or credential:NAME for the file that systemd's
// LoadCredential= puts in $CREDENTIALS_DIRECTORY (for a DynamicUser= service,
// which can't be given a file of its own).
bool file_of_setting(const std::string &setting, std::string &path, std::string &why) {
    constexpr std::string_view prefix = "credential:";
    if (setting.rfind(prefix, 0) != 0) {
        path = setting;
        return true;
    }
    std::string name = setting.substr(prefix.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || has_control(name)) {
        why = "credential:NAME needs a plain file name (no '/', not . or ..)";
        return false;
    }
    const char *folder = std::getenv("CREDENTIALS_DIRECTORY");
    if (!folder || !*folder) {
        why = "CREDENTIALS_DIRECTORY is not set (systemd sets it for LoadCredential=)";
        return false;
    }
    path = std::string(folder) + "/" + name;
    return true;
}

// Reads the file that the setting `key` of t names; on failure the error
// names the key and the setting (never the content).
bool read_setting_file(Reader &r, const toml::table &t, const char *key, const std::string &setting, std::string &path,
                       std::string &text) {
    std::string why;
    if (!file_of_setting(setting, path, why) || !read_file(path, text, why)) {
        std::string shown = path.empty() || path == setting ? setting : setting + " (" + path + ")";
        r.error(r.line(t, key), "cannot read " + std::string(key) + " " + shown + ": " + why);
        return false;
    }
    return true;
}

// A token: the file's first line without its trailing blanks.
void read_token(Reader &r, const toml::table &t, const char *key, const std::string &setting, std::string &token) {
    std::string path, text;
    if (setting.empty() || !read_setting_file(r, t, key, setting, path, text)) return;
    token = text.substr(0, text.find('\n'));
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
    if (token.empty()) r.error(r.line(t, key), std::string(key) + " " + setting + " holds no token");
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
        r.only(*t, "mqtt");
        r.flag(*t, "enabled", m.enabled);
        std::string why;
        if (r.text(*t, "url", m.url) && !parse_url(m.url, m, why)) r.error(r.line(*t, "url"), why);
        if (r.text(*t, "client_id", m.client_id) && (m.client_id.empty() || has_control(m.client_id)))
            r.error(r.line(*t, "client_id"), "client_id must be a non-empty line of text");
        if (r.text(*t, "username", m.username) && has_control(m.username))
            r.error(r.line(*t, "username"), "username must be one line of text");
        // The files are read as the room would, and only when it runs.
        std::string path, text;
        if (r.text(*t, "password_file", m.password_file) && !m.password_file.empty() && m.enabled &&
            read_setting_file(r, *t, "password_file", m.password_file, path, m.password)) {
            // The file's own line end is not part of the password.
            while (!m.password.empty() && (m.password.back() == '\n' || m.password.back() == '\r'))
                m.password.pop_back();
        }
        // libmosquitto and OpenSSL take the CA file by its path.
        if (r.text(*t, "ca_file", m.ca_file) && !m.ca_file.empty() && m.enabled &&
            read_setting_file(r, *t, "ca_file", m.ca_file, path, text))
            m.ca_file = path;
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
    if (r.text(t, "listen", listen) && !parse_listen(listen, ListenForm::host, host, port))
        r.error(r.line(t, "listen"), "listen must be HOST:PORT (port 1 to 65535)");
}

// An address of this host's loopback: 127.0.0.0/8 or ::1.
bool loopback_address(const std::string &host) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return bytes[0] == 127;
    return inet_pton(AF_INET6, host.c_str(), bytes) == 1 && memcmp(bytes, &in6addr_loopback, sizeof bytes) == 0;
}

// An http:// or https:// URL with a host, as a link may carry it.
bool valid_public_url(const std::string &url) {
    size_t scheme = url.rfind("https://", 0) == 0 ? 8 : url.rfind("http://", 0) == 0 ? 7 : 0;
    return scheme > 0 && url.size() > scheme && url[scheme] != '/' && url.size() <= 2000 && !has_control(url) &&
           url.find_first_of(" \"<>\\") == std::string::npos;
}

// http://LISTEN/ for a listen address that names one host; "" for a
// wildcard one, which says nothing of how people reach it.
std::string default_public_url(const std::string &listen) {
    std::string host;
    std::uint16_t port = 0;
    if (!parse_listen(listen, ListenForm::host, host, port)) return "";
    unsigned char bytes[16] = {};
    static const unsigned char zero[16] = {};
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1 && memcmp(bytes, zero, 4) == 0) return "";
    bool v6 = inet_pton(AF_INET6, host.c_str(), bytes) == 1;
    if (v6 && memcmp(bytes, zero, 16) == 0) return "";
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

void read_rooms(Reader &r, const toml::table &root, Config &c) {
    if (const toml::table *t = section(r, root, "web")) {
        c.web.enabled = true;
        r.only(*t, "web");
        r.flag(*t, "enabled", c.web.enabled);
        std::string address;
        std::uint16_t port = 0;
        if (r.text(*t, "listen", c.web.listen) && !parse_listen(c.web.listen, ListenForm::numeric, address, port))
            r.error(r.line(*t, "listen"),
                    "listen must be ADDRESS:PORT with a numeric address or localhost (port 1 to 65535)");
        std::string &url = c.web.public_url;
        if (!r.text(*t, "public_url", url)) url = default_public_url(c.web.listen);
        else if (!valid_public_url(url))
            r.error(r.line(*t, "public_url"), "public_url must be an http:// or https:// URL");
        r.text(*t, "token_file", c.web.token_file);
        r.text(*t, "readonly_token_file", c.web.readonly_token_file);
        long long n = 0;
        if (r.number(*t, "max_connections", 1, 65536, n)) c.web.max_connections = static_cast<int>(n);
        if (r.number(*t, "max_connections_per_peer", 1, 65536, n)) c.web.max_connections_per_peer = static_cast<int>(n);
        bool token = !c.web.token_file.empty() || !c.web.readonly_token_file.empty();
        if (std::string why = web_listen_refusal(c.web.listen, token); c.web.enabled && !why.empty())
            r.error(r.line(*t, "listen"), why);
    }
    if (const toml::table *t = section(r, root, "history")) {
        c.history.enabled = true;
        r.only(*t, "history");
        r.flag(*t, "enabled", c.history.enabled);
        if (r.text(*t, "path", c.history.path) && c.history.path.empty())
            r.error(r.line(*t, "path"), "path must name a file");
        long long days = 0;
        if (r.number(*t, "keep_days", 1, 36500, days)) c.history.keep_days = static_cast<int>(days);
    }
    if (const toml::table *t = section(r, root, "modbus")) {
        c.modbus.enabled = true;
        r.only(*t, "modbus");
        r.flag(*t, "enabled", c.modbus.enabled);
        read_listen(r, *t, c.modbus.listen);
        long long idle = 0;
        if (r.number(*t, "idle_timeout_s", 0, 86400, idle)) c.modbus.idle_timeout = std::chrono::seconds(idle);
    }
}

void read_unit(Reader &r, const toml::table &t, const DaemonSection &daemon, UnitSection &s) {
    engine::UnitConfig &u = s.unit;
    s.line = line_of(t);
    r.only(t, "unit");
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
    if (r.number(t, "debounce", 1, 100, v)) u.debounce = static_cast<int>(v);
    std::chrono::milliseconds retry_max = daemon.retry_max;
    read_retry_max(r, t, retry_max);
    u.retry_max = retry_max;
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
        read_unit(r, *e.as_table(), c.daemon, s);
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

// A folder the daemon writes files in.
bool writable_folder(const std::string &path, std::string &why) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        why = "folder " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = path + " is not a folder";
        return false;
    }
    if (access(path.c_str(), W_OK | X_OK) != 0) {
        why = "folder " + path + " is not writable: " + std::strerror(errno);
        return false;
    }
    return true;
}

// A file the daemon writes: a regular file or none yet, in a writable
// folder (SQLite keeps its journal beside the database).
bool writable_file(const std::string &path, std::string &why) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            why = S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file";
            return false;
        }
        if (access(path.c_str(), R_OK | W_OK) != 0) {
            why = std::strerror(errno);
            return false;
        }
    } else if (errno != ENOENT) {
        why = std::strerror(errno);
        return false;
    }
    std::string folder = std::filesystem::path(path).parent_path().string();
    return writable_folder(folder.empty() ? "." : folder, why);
}

// True when host:port resolves as the Modbus room's listener will look it up.
bool resolves(const std::string &host, std::uint16_t port, std::string &why) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return false;
    }
    freeaddrinfo(found);
    return true;
}

// Everything outside the file that the enabled rooms will read or write,
// checked alike at --check-config, at the start and at a reload, so that a
// file that passes also starts ([mqtt]'s two files are read with its
// table). A new setting that names a file or folder (a state folder:
// writable_folder) adds its check here.
void check_outside(Reader &r, const toml::table &root, Config &c, NameLookup lookup) {
    auto table = [&root](const char *name) -> const toml::table & { return *root.get(name)->as_table(); };
    if (c.web.enabled) {
        const toml::table &t = table("web");
        read_token(r, t, "token_file", c.web.token_file, c.web.token);
        read_token(r, t, "readonly_token_file", c.web.readonly_token_file, c.web.readonly_token);
        if (!c.web.token.empty() && c.web.token == c.web.readonly_token)
            r.error(r.line(t, "readonly_token_file"), "token_file and readonly_token_file hold the same token");
    }
    if (c.history.enabled) {
        std::string why;
        if (!writable_file(c.history.path, why))
            r.error(r.line(table("history"), "path"), "history path " + c.history.path + ": " + why);
    }
    if (c.modbus.enabled && lookup == NameLookup::now) {
        std::string host, why;
        std::uint16_t port = 0;
        if (parse_listen(c.modbus.listen, ListenForm::host, host, port) && !resolves(host, port, why))
            r.error(r.line(table("modbus"), "listen"), "listen " + c.modbus.listen + " does not resolve: " + why);
    }
}

} // namespace

const std::vector<TableKeys> &known_keys() {
    static const std::vector<TableKeys> tables{
        {"", {"daemon", "mqtt", "web", "history", "modbus", "unit"}},
        {"daemon", {"id", "retry_max_ms", "state_dir"}},
        {"mqtt",
         {"enabled", "url", "client_id", "username", "password_file", "ca_file", "topic_prefix", "homeassistant",
          "discovery_prefix"}},
        {"web",
         {"enabled", "listen", "public_url", "token_file", "readonly_token_file", "max_connections",
          "max_connections_per_peer"}},
        {"history", {"enabled", "path", "keep_days"}},
        {"modbus", {"enabled", "listen", "idle_timeout_s"}},
        {"unit",
         {"id", "ip", "mac", "name", "poll_ms", "channels", "on_return", "debounce", "retry_max_ms", "failsafe_after_s",
          "failsafe_outputs", "modbus_id"}},
    };
    return tables;
}

const UnitSection *Config::find_unit(const std::string &id) const {
    for (const UnitSection &u : units)
        if (u.unit.id == id) return &u;
    return nullptr;
}

bool parse_listen(const std::string &text, ListenForm form, std::string &host, std::uint16_t &port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    std::string p = text.substr(colon + 1);
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), ::isdigit) || has_control(h)) return false;
    int n = std::stoi(p);
    if (n < 1 || n > 65535) return false;
    if (form == ListenForm::numeric) {
        if (h == "localhost") h = "127.0.0.1";
        unsigned char bytes[16];
        if (inet_pton(AF_INET, h.c_str(), bytes) != 1 && inet_pton(AF_INET6, h.c_str(), bytes) != 1) return false;
    }
    host = h;
    port = static_cast<std::uint16_t>(n);
    return true;
}

std::string web_listen_refusal(const std::string &listen, bool has_token) {
    std::string address;
    std::uint16_t port = 0;
    if (has_token || !parse_listen(listen, ListenForm::numeric, address, port) || loopback_address(address)) return "";
    return "listen = \"" + listen + "\" is beyond loopback; it needs token_file or readonly_token_file";
}

bool usable_state_dir(const std::string &dir, std::string &why) {
    std::string want = dir;
    while (want.size() > 1 && want.back() == '/') want.pop_back();
    for (std::string at = want;;) {
        struct stat st {};
        if (stat(at.c_str(), &st) == 0) {
            const bool there = at == want;
            if (!S_ISDIR(st.st_mode)) {
                why = there ? "not a directory" : "cannot be created: " + at + " is not a directory";
            } else if (access(at.c_str(), W_OK | X_OK) != 0) {
                why = there ? std::string("not writable: ") + std::strerror(errno)
                            : "cannot be created in " + at + ": " + std::strerror(errno);
            } else if (there && access((at + "/state.db").c_str(), F_OK) == 0 &&
                       access((at + "/state.db").c_str(), R_OK | W_OK) != 0) {
                why = std::string("state.db is not writable: ") + std::strerror(errno);
            } else {
                return true;
            }
            return false;
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            why = "cannot be created: " + at + ": " + std::strerror(errno);
            return false;
        }
        std::size_t slash = at.find_last_of('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

bool same_unit(const engine::UnitConfig &a, const engine::UnitConfig &b) {
    return a.id == b.id && a.ip == b.ip && a.mac == b.mac && a.name == b.name && a.poll == b.poll &&
           a.channels == b.channels && a.on_return == b.on_return && a.debounce == b.debounce &&
           a.retry_max == b.retry_max && a.port == b.port;
}

bool parse_config(const std::string &text, const std::string &path, Config &config, std::vector<ConfigError> &errors,
                  NameLookup lookup) {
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
    r.only(root, "");
    read_daemon(r, root, c);
    read_mqtt(r, root, c);
    read_rooms(r, root, c);
    read_units(r, root, c);
    check_outside(r, root, c, lookup);
    if (c.units.empty()) c.warnings.push_back({0, "no [[unit]] table: karveld drives no unit"});
    std::stable_sort(errors.begin() + static_cast<std::ptrdiff_t>(before), errors.end(),
                     [](const ConfigError &a, const ConfigError &b) { return a.line < b.line; });
    if (errors.size() != before) return false;
    config = std::move(c);
    return true;
}

bool load_config(const std::string &path, Config &config, std::vector<ConfigError> &errors, NameLookup lookup) {
    std::string text, why;
    if (!read_file(path, text, why)) {
        errors.push_back({0, "cannot read the file: " + why});
        return false;
    }
    return parse_config(text, path, config, errors, lookup);
}

std::string format_error(const std::string &path, const ConfigError &error) {
    if (error.line <= 0) return path + ": " + error.message;
    return path + ":" + std::to_string(error.line) + ": " + error.message;
}

} // namespace karveld
