// The configuration file: TOML through toml++, then every key checked
// against what this daemon knows. One pass collects every error, so that
// --check-config can show them all at once.
#include "config.h"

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

#include "channels.h"
#include "forms.h"
#include "reader.h"
#include "settings.h"

namespace karveld {

namespace {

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
    // Zero-filled, with the last byte kept out of the call: gethostname need not end a name that
    // it cuts short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "karveld";
    std::string id(name);
    // Each character is tried as an id of its own, and what fails becomes '_': "plant.local" gives
    // "plant_local".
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

// Null means that there is nothing to read: the section is absent, or it is no table, as with web
// = 1 or [[web]], and the error is already recorded. Callers then leave their defaults.
const toml::table *section(Reader &r, const toml::table &root, const char *name) {
    const toml::node *n = root.get(name);
    if (!n) return nullptr;
    if (!n->is_table()) {
        r.error(line_of(*n), std::string("[") + name + "] must be a table");
        return nullptr;
    }
    return n->as_table();
}

// systemd's StateDirectory= hands the service its directories in
// $STATE_DIRECTORY, ':' between them.
std::string default_state_dir() {
    const char *env = std::getenv("STATE_DIRECTORY");
    std::string first = env ? std::string(env).substr(0, std::string(env).find(':')) : "";
    return !first.empty() && first.front() == '/' ? first : "/var/lib/karveld";
}

void read_daemon(Reader &r, const toml::table &root, Config &c) {
    const toml::table *t = section(r, root, "daemon");
    Place none;
    c.daemon.id = host_name();
    read_table(r, t, "daemon", c, none);
    if (t && t->get("state_dir")) c.daemon.state_dir_line = r.line(*t, "state_dir");
    else c.daemon.state_dir = default_state_dir();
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

void read_mqtt(Reader &r, const toml::table &root, Config &c) {
    Place none;
    read_table(r, section(r, root, "mqtt"), "mqtt", c, none);
    if (c.mqtt.client_id.empty()) c.mqtt.client_id = "karveld-" + c.daemon.id;
}

// [sparkplug] runs when its table is in the file (unless it says enabled =
// false); its broker is [mqtt]'s unless it names its own, with a client id
// of its own, as the broker would drop one of two connections sharing one.
void read_sparkplug(Reader &r, const toml::table &root, Config &c) {
    Place none;
    const toml::table *t = section(r, root, "sparkplug");
    SparkplugSection &s = c.sparkplug;
    s.enabled = t != nullptr;
    s.broker = c.mqtt;
    read_table(r, t, "sparkplug", c, none);
    if (!t) return;
    if (!t->get("edge_node_id")) s.edge_node_id = c.daemon.id;
    if (!t->get("client_id")) s.broker.client_id = c.mqtt.client_id + "-sparkplug";
    if (s.enabled && !t->get("group_id")) r.error(line_of(*t), "[sparkplug] needs a group_id");
}

// [web], [history] and [modbus] run when their table is in the file,
// unless it says enabled = false.
void read_rooms(Reader &r, const toml::table &root, Config &c) {
    Place none;
    const toml::table *web = section(r, root, "web");
    c.web.enabled = web != nullptr;
    read_table(r, web, "web", c, none);
    if (web && !web->get("public_url")) c.web.public_url = default_public_url(c.web.listen);
    const toml::table *history = section(r, root, "history");
    c.history.enabled = history != nullptr;
    read_table(r, history, "history", c, none);
    const toml::table *modbus = section(r, root, "modbus");
    c.modbus.enabled = modbus != nullptr;
    read_table(r, modbus, "modbus", c, none);
}

void read_unit(Reader &r, const toml::table &t, Config &c, UnitSection &s, ChannelTables &tables) {
    engine::UnitConfig &u = s.unit;
    s.line = line_of(t);
    u.retry_max = c.daemon.retry_max;
    Place at{.unit = &s};
    read_table(r, &t, "unit", c, at);
    const bool has_ip = t.get("ip") && t.get("ip")->is_string(), has_mac = t.get("mac") && t.get("mac")->is_string();
    if (has_ip && has_mac) r.error(r.line(t, "mac"), "a unit has either ip or mac, not both");
    if (!has_ip && !has_mac) r.error(s.line, "a unit needs ip or mac");
    if (!t.get("id")) u.id = default_unit_id(u);
    if (u.name.empty()) u.name = u.id;
    read_unit_channels(r, t, c, s, tables);
}

void read_units(Reader &r, const toml::table &root, Config &c, ChannelTables &tables) {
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
        read_unit(r, *e.as_table(), c, s, tables);
        const toml::table &t = *e.as_table();
        // A second unit at one address says so, not that its default id repeats.
        std::string address = s.unit.ip.empty() ? s.unit.mac : s.unit.ip;
        if (!address.empty() && !addresses.insert(address).second)
            r.error(r.line(t, s.unit.ip.empty() ? "mac" : "ip"), "a second unit at " + address);
        // An empty id comes from an address refused already.
        else if (!s.unit.id.empty() && !ids.insert(s.unit.id).second)
            r.error(r.line(t, "id"), "a second unit with id \"" + s.unit.id + "\"");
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
// file that passes also starts. A new setting that names a file or folder
// (a state folder: writable_folder) adds its check here.
void check_outside(Reader &r, const toml::table &root, Config &c, NameLookup lookup) {
    auto table = [&root](const char *name) -> const toml::table & { return *root.get(name)->as_table(); };
    if (!c.daemon.state_dir.empty()) {
        std::string why;
        const DaemonSection &d = c.daemon;
        if (!usable_state_dir(d.state_dir, why))
            r.error(d.state_dir_line,
                    "state_dir " + d.state_dir + (d.state_dir_line ? "" : " (the default)") + ": " + why);
    }
    // A *_file that is set has its table; it is read as the room would, and
    // only when the room runs. [sparkplug]'s, when it takes [mqtt]'s, is
    // said at [mqtt]'s line.
    auto broker_files = [&](MqttSection &m, bool runs, const char *name) {
        auto where = [&](const char *key) -> const toml::table & {
            const toml::table &own = table(name);
            return own.get(key) ? own : table("mqtt");
        };
        std::string path, text;
        if (runs && !m.password_file.empty() &&
            read_setting_file(r, where("password_file"), "password_file", m.password_file, path, m.password)) {
            // The file's own line end is not part of the password.
            while (!m.password.empty() && (m.password.back() == '\n' || m.password.back() == '\r'))
                m.password.pop_back();
        }
        // libmosquitto and OpenSSL take the CA file by its path.
        if (runs && !m.ca_file.empty() && read_setting_file(r, where("ca_file"), "ca_file", m.ca_file, path, text))
            m.ca_file = path;
    };
    broker_files(c.mqtt, c.mqtt.enabled, "mqtt");
    broker_files(c.sparkplug.broker, c.sparkplug.enabled, "sparkplug");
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

// What one key asks of another, checked once both are read (a file's
// error comes before the key that it lacks).
void check_together(Reader &r, const toml::table &root, const Config &c) {
    auto table = [&root](const char *name) -> const toml::table * {
        const toml::node *n = root.get(name);
        return n ? n->as_table() : nullptr;
    };
    if (const toml::table *t = table("mqtt")) {
        if (!c.mqtt.password_file.empty() && c.mqtt.username.empty())
            r.error(r.line(*t, "password_file"), "password_file needs a username");
        if (!c.mqtt.ca_file.empty() && !c.mqtt.tls) r.error(r.line(*t, "ca_file"), "ca_file needs an mqtts:// url");
    }
    if (const toml::table *t = table("sparkplug"); t && c.sparkplug.enabled) {
        const MqttSection &b = c.sparkplug.broker;
        if (t->get("password_file") && !b.password_file.empty() && b.username.empty())
            r.error(r.line(*t, "password_file"), "password_file needs a username");
        if ((t->get("ca_file") || t->get("url")) && !b.ca_file.empty() && !b.tls)
            r.error(r.line(*t, t->get("ca_file") ? "ca_file" : "url"), "ca_file needs an mqtts:// url");
        // The broker keeps one connection per client id and drops the other.
        if (c.mqtt.enabled && b.client_id == c.mqtt.client_id)
            r.error(r.line(*t, "client_id"), "client_id is [mqtt]'s: the two connections need ids of their own");
    }
    const bool token = !c.web.token_file.empty() || !c.web.readonly_token_file.empty();
    if (std::string why = web_listen_refusal(c.web.listen, token); c.web.enabled && !why.empty())
        r.error(r.line(*table("web"), "listen"), why);
}

} // namespace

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

void read_table(Reader &r, const toml::table *t, std::string_view table, Config &c, Place &at) {
    for (const Setting &s : settings())
        if (s.table == table && s.literal) s.store(c, at, default_value(s));
    if (!t) return;
    r.only(*t, table);
    for (const Setting &s : settings()) {
        const toml::node *n = s.table == table ? t->get(s.key) : nullptr;
        if (!n) continue;
        if (std::optional<SettingValue> v = r.value(*n, s)) s.store(c, at, *v);
    }
}

// Null when no unit has the id. The pointer leads into units and is void once that list is changed
// or the Config is replaced or destroyed.
const UnitSection *Config::find_unit(const std::string &id) const {
    for (const UnitSection &u : units)
        if (u.unit.id == id) return &u;
    return nullptr;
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
    auto same_channel = [](const engine::ChannelConfig &x, const engine::ChannelConfig &y) {
        return x.invert == y.invert && x.press == y.press && x.press_double == y.press_double &&
               x.press_long == y.press_long && x.count == y.count && x.auto_off == y.auto_off && x.pulse == y.pulse;
    };
    auto same_cover = [](const engine::CoverConfig &x, const engine::CoverConfig &y) {
        return x.id == y.id && x.open == y.open && x.close == y.close && x.travel == y.travel &&
               x.open_limit == y.open_limit && x.closed_limit == y.closed_limit;
    };
    return a.id == b.id && a.ip == b.ip && a.mac == b.mac && a.name == b.name && a.poll == b.poll &&
           a.channels == b.channels && a.on_return == b.on_return && a.debounce == b.debounce &&
           a.retry_max == b.retry_max && a.port == b.port && a.interlock == b.interlock &&
           a.interlock_wait == b.interlock_wait &&
           std::equal(a.per_channel.begin(), a.per_channel.end(), b.per_channel.begin(), same_channel) &&
           std::equal(a.covers.begin(), a.covers.end(), b.covers.begin(), b.covers.end(), same_cover);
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
    read_sparkplug(r, root, c);
    read_rooms(r, root, c);
    ChannelTables tables;
    read_units(r, root, c, tables);
    read_covers_and_rules(r, root, c, tables);
    check_channels(r, c, tables);
    check_outside(r, root, c, lookup);
    check_together(r, root, c);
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

// Gives "karveld.toml:12: message", the form compilers use, or "karveld.toml: message" for an
// error without a line.
std::string format_error(const std::string &path, const ConfigError &error) {
    if (error.line <= 0) return path + ": " + error.message;
    return path + ":" + std::to_string(error.line) + ": " + error.message;
}

} // namespace karveld
