// The table of settings: what each key takes and where its value goes.
#include "settings.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "forms.h"
#include "rule_text.h"

namespace karveld {

namespace {

// A checked value into a field of its type.
void assign(std::string &field, const SettingValue &v) { field = std::get<std::string>(v); }
void assign(bool &field, const SettingValue &v) { field = std::get<bool>(v); }
void assign(int &field, const SettingValue &v) { field = static_cast<int>(std::get<long long>(v)); }
void assign(std::uint8_t &field, const SettingValue &v) { field = static_cast<std::uint8_t>(std::get<long long>(v)); }
void assign(std::chrono::milliseconds &field, const SettingValue &v) {
    field = std::chrono::milliseconds(std::get<long long>(v));
}
void assign(std::chrono::seconds &field, const SettingValue &v) {
    field = std::chrono::seconds(std::get<long long>(v));
}
void assign(std::array<std::string, 7> &field, const SettingValue &v) {
    const std::vector<std::string> &names = std::get<std::vector<std::string>>(v);
    for (std::size_t i = 0; i < names.size() && i < field.size(); i++) field[i] = names[i];
}
// Channels N of a group into its bits (bit 0 = channel 1).
void assign(std::vector<std::uint8_t> &field, const SettingValue &v) {
    field.clear();
    for (const std::vector<long long> &group : std::get<std::vector<std::vector<long long>>>(v)) {
        std::uint8_t bits = 0;
        for (long long n : group) bits = static_cast<std::uint8_t>(bits | 1u << (n - 1));
        field.push_back(bits);
    }
}
void assign(engine::OnReturn &field, const SettingValue &v) {
    const std::string &text = std::get<std::string>(v);
    field = text == "restore" ? engine::OnReturn::restore
            : text == "off"   ? engine::OnReturn::off
                              : engine::OnReturn::leave;
}

template <class T> void assign(std::optional<T> &field, const SettingValue &v) {
    T value{};
    assign(value, v);
    field = value;
}

// A field of one of Config's sections, of a [[unit]] or of the engine's
// part of it, of a unit's channel, of a [[cover]] or of a [[rule]].
template <auto Section, auto Field> void put(Config &c, Place &, const SettingValue &v) {
    assign(c.*Section.*Field, v);
}
template <auto Field> void put_unit(Config &, Place &at, const SettingValue &v) { assign(at.unit->*Field, v); }
template <auto Field> void put_engine(Config &, Place &at, const SettingValue &v) { assign(at.unit->unit.*Field, v); }
template <auto Field> void put_channel(Config &, Place &at, const SettingValue &v) {
    assign(at.unit->unit.per_channel[at.channel].*Field, v);
}
void put_device_class(Config &, Place &at, const SettingValue &v) {
    assign(at.unit->channels[at.channel].device_class, v);
}
template <auto Field> void put_cover(Config &, Place &at, const SettingValue &v) { assign(at.cover->cover.*Field, v); }
void put_cover_unit(Config &, Place &at, const SettingValue &v) { assign(at.cover->unit, v); }
// A rule's texts, parsed once their form is checked.
void put_when(Config &, Place &at, const SettingValue &v) {
    std::string why;
    assign(at.rule->when, v);
    parse_rule_when(at.rule->when, at.rule->rule, why);
}
void put_do(Config &, Place &at, const SettingValue &v) {
    std::string why;
    assign(at.rule->act, v);
    parse_rule_do(at.rule->act, at.rule->rule, why);
}

template <auto Section, auto Field> bool same(const Config &a, const Config &b) {
    return a.*Section.*Field == b.*Section.*Field;
}
// A *_file setting that the room reads once: the file named and what it held.
template <auto Section, auto File, auto Secret> bool same_secret(const Config &a, const Config &b) {
    return same<Section, File>(a, b) && same<Section, Secret>(a, b);
}

void put_url(Config &c, Place &, const SettingValue &v) {
    std::string why;
    c.mqtt.url = std::get<std::string>(v);
    parse_mqtt_url(c.mqtt.url, c.mqtt, why); // checked by its form already
}
// The Sparkplug node's broker settings: [mqtt]'s keys, a connection of its own.
template <auto Field> void put_broker(Config &c, Place &, const SettingValue &v) {
    assign(c.sparkplug.broker.*Field, v);
}
template <auto Field> bool same_broker(const Config &a, const Config &b) {
    return a.sparkplug.broker.*Field == b.sparkplug.broker.*Field;
}
void put_broker_url(Config &c, Place &, const SettingValue &v) {
    std::string why;
    c.sparkplug.broker.url = std::get<std::string>(v);
    parse_mqtt_url(c.sparkplug.broker.url, c.sparkplug.broker, why); // checked by its form already
}
bool same_broker_password(const Config &a, const Config &b) {
    return same_broker<&MqttSection::password_file>(a, b) && same_broker<&MqttSection::password>(a, b);
}

void put_mac(Config &, Place &at, const SettingValue &v) { normalise_mac(std::get<std::string>(v), at.unit->unit.mac); }

std::string must(std::string_view key, const char *rule) { return std::string(key) + " must " + rule; }

std::string id_form(std::string_view key, const std::string &id) {
    return valid_id(id) ? "" : must(key, "be 1 to 64 letters, digits, '_' or '-'");
}
// P/bridge/B/... are the daemons' own topics.
std::string unit_id_form(std::string_view key, const std::string &id) {
    if (std::string why = id_form(key, id); !why.empty()) return why;
    return id == "bridge" ? "id \"bridge\" is kept for the daemons' own topics" : "";
}
std::string absolute_path_form(std::string_view key, const std::string &path) {
    return path.empty() || path.front() != '/' || has_control(path) ? must(key, "be an absolute path") : "";
}
std::string file_form(std::string_view key, const std::string &path) {
    return path.empty() ? must(key, "name a file") : "";
}
std::string line_form(std::string_view key, const std::string &text) {
    return has_control(text) ? must(key, "be one line of text") : "";
}
std::string nonempty_line_form(std::string_view key, const std::string &text) {
    return text.empty() || has_control(text) ? must(key, "be a non-empty line of text") : "";
}
std::string prefix_form(std::string_view key, const std::string &prefix) {
    return valid_prefix(prefix) ? "" : must(key, "be topic levels without '+', '#' or empty levels");
}
std::string mqtt_url_form(std::string_view, const std::string &url) {
    MqttSection scratch;
    std::string why;
    return parse_mqtt_url(url, scratch, why) ? "" : why;
}
std::string host_listen_form(std::string_view key, const std::string &listen) {
    std::string host;
    std::uint16_t port = 0;
    return parse_listen(listen, ListenForm::host, host, port) ? "" : must(key, "be HOST:PORT (port 1 to 65535)");
}
std::string numeric_listen_form(std::string_view key, const std::string &listen) {
    std::string host;
    std::uint16_t port = 0;
    if (parse_listen(listen, ListenForm::numeric, host, port)) return "";
    return must(key, "be ADDRESS:PORT with a numeric address or localhost (port 1 to 65535)");
}
// A Sparkplug group, node or host id is one topic level: no '/', '+' or '#'.
std::string sparkplug_id_form(std::string_view key, const std::string &id) {
    bool good = !id.empty() && !has_control(id) && id.find_first_of("/+#") == std::string::npos;
    return good ? "" : must(key, "be a non-empty topic level without '/', '+' or '#'");
}
std::string optional_sparkplug_id_form(std::string_view key, const std::string &id) {
    return id.empty() ? "" : sparkplug_id_form(key, id);
}
std::string http_url_form(std::string_view key, const std::string &url) {
    return valid_public_url(url) ? "" : must(key, "be an http:// or https:// URL");
}
std::string ipv4_form(std::string_view key, const std::string &ip) {
    return valid_ipv4(ip) ? "" : must(key, "be a dotted IPv4 address of a unit");
}
std::string mac_form(std::string_view key, const std::string &mac) {
    std::string normal;
    return normalise_mac(mac, normal) ? "" : must(key, "be six hex pairs joined by '-' or ':'");
}
std::string on_return_form(std::string_view key, const std::string &text) {
    return text == "leave" || text == "restore" || text == "off" ? "" : must(key, "be leave, restore or off");
}
// The classes Home Assistant takes for a switch (a relay) and a binary
// sensor (an input): another would make it drop the entity.
std::string device_class_form(std::string_view key, const std::string &text) {
    static const std::set<std::string> known{"outlet",
                                             "switch",
                                             "battery",
                                             "battery_charging",
                                             "carbon_monoxide",
                                             "cold",
                                             "connectivity",
                                             "door",
                                             "garage_door",
                                             "gas",
                                             "heat",
                                             "light",
                                             "lock",
                                             "moisture",
                                             "motion",
                                             "moving",
                                             "occupancy",
                                             "opening",
                                             "plug",
                                             "power",
                                             "presence",
                                             "problem",
                                             "running",
                                             "safety",
                                             "smoke",
                                             "sound",
                                             "tamper",
                                             "update",
                                             "vibration",
                                             "window"};
    return known.count(text) ? "" : must(key, "be a device class of Home Assistant's switch or binary_sensor");
}
std::string rule_when_form(std::string_view, const std::string &text) {
    engine::Rule rule;
    std::string why;
    return parse_rule_when(text, rule, why) ? "" : why;
}
std::string rule_do_form(std::string_view, const std::string &text) {
    engine::Rule rule;
    std::string why;
    return parse_rule_do(text, rule, why) ? "" : why;
}

constexpr SettingType table = SettingType::table, text = SettingType::text, flag = SettingType::flag,
                      number = SettingType::number, names = SettingType::names, groups = SettingType::groups;
constexpr Applies reload = Applies::reload, restart = Applies::restart;

// Whether the room that a table configures runs; tables that are no room always do.
bool runs(const Config &c, std::string_view room) {
    if (room == "mqtt") return c.mqtt.enabled;
    if (room == "sparkplug") return c.sparkplug.enabled;
    if (room == "web") return c.web.enabled;
    if (room == "history") return c.history.enabled;
    if (room == "modbus") return c.modbus.enabled;
    return true;
}

} // namespace

const std::vector<Setting> &settings() {
    using D = DaemonSection;
    using M = MqttSection;
    using W = WebSection;
    using S = SparkplugSection;
    using H = HistorySection;
    using B = ModbusSection;
    using U = engine::UnitConfig;
    using C = engine::ChannelConfig;
    using V = engine::CoverConfig;
    constexpr auto daemon = &Config::daemon;
    constexpr auto mqtt = &Config::mqtt;
    constexpr auto sparkplug = &Config::sparkplug;
    constexpr auto web = &Config::web;
    constexpr auto history = &Config::history;
    constexpr auto modbus = &Config::modbus;
    static const std::vector<Setting> all{
        {.table = "", .key = "daemon", .type = table, .applies = reload},
        {.table = "", .key = "mqtt", .type = table, .applies = reload},
        {.table = "", .key = "sparkplug", .type = table, .applies = reload},
        {.table = "", .key = "web", .type = table, .applies = reload},
        {.table = "", .key = "history", .type = table, .applies = reload},
        {.table = "", .key = "modbus", .type = table, .applies = reload},
        {.table = "", .key = "unit", .type = table, .applies = reload},
        {.table = "", .key = "cover", .type = table, .applies = reload},
        {.table = "", .key = "rule", .type = table, .applies = reload},

        {.table = "daemon",
         .key = "id",
         .type = text,
         .applies = restart,
         .shown = "the host name",
         .form = id_form,
         .store = put<daemon, &D::id>,
         .same = same<daemon, &D::id>},
        // The units' own default: a reload applies it to each unit that sets none.
        {.table = "daemon",
         .key = "retry_max_ms",
         .type = number,
         .applies = reload,
         .shown = "5000",
         .literal = true,
         .min = 1000,
         .max = 3600000,
         .store = put<daemon, &D::retry_max>},
        // The engine's loops are made once, at the start.
        {.table = "daemon",
         .key = "threads",
         .type = number,
         .applies = restart,
         .shown = "0",
         .literal = true,
         .min = 0,
         .max = 64,
         .store = put<daemon, &D::threads>,
         .same = same<daemon, &D::threads>},
        {.table = "daemon",
         .key = "state_dir",
         .type = text,
         .applies = restart,
         .shown = "the first directory of $STATE_DIRECTORY, else /var/lib/karveld",
         .form = absolute_path_form,
         .store = put<daemon, &D::state_dir>,
         .same = same<daemon, &D::state_dir>},

        {.table = "mqtt",
         .key = "enabled",
         .type = flag,
         .applies = restart,
         .shown = "true",
         .literal = true,
         .store = put<mqtt, &M::enabled>,
         .same = same<mqtt, &M::enabled>},
        {.table = "mqtt",
         .key = "url",
         .type = text,
         .applies = restart,
         .shown = "mqtt://127.0.0.1:1883",
         .literal = true,
         .form = mqtt_url_form,
         .store = put_url,
         .same = same<mqtt, &M::url>},
        {.table = "mqtt",
         .key = "client_id",
         .type = text,
         .applies = restart,
         .shown = "karveld-<id>",
         .form = nonempty_line_form,
         .store = put<mqtt, &M::client_id>,
         .same = same<mqtt, &M::client_id>},
        {.table = "mqtt",
         .key = "username",
         .type = text,
         .applies = restart,
         .literal = true,
         .form = line_form,
         .store = put<mqtt, &M::username>,
         .same = same<mqtt, &M::username>},
        {.table = "mqtt",
         .key = "password_file",
         .type = text,
         .applies = restart,
         .literal = true,
         .store = put<mqtt, &M::password_file>,
         .same = same_secret<mqtt, &M::password_file, &M::password>},
        {.table = "mqtt",
         .key = "ca_file",
         .type = text,
         .applies = restart,
         .literal = true,
         .store = put<mqtt, &M::ca_file>,
         .same = same<mqtt, &M::ca_file>},
        {.table = "mqtt",
         .key = "topic_prefix",
         .type = text,
         .applies = restart,
         .shown = "karvel",
         .literal = true,
         .form = prefix_form,
         .store = put<mqtt, &M::topic_prefix>,
         .same = same<mqtt, &M::topic_prefix>},
        {.table = "mqtt",
         .key = "homeassistant",
         .type = flag,
         .applies = restart,
         .shown = "true",
         .literal = true,
         .store = put<mqtt, &M::homeassistant>,
         .same = same<mqtt, &M::homeassistant>},
        {.table = "mqtt",
         .key = "discovery_prefix",
         .type = text,
         .applies = restart,
         .shown = "homeassistant",
         .literal = true,
         .form = prefix_form,
         .store = put<mqtt, &M::discovery_prefix>,
         .same = same<mqtt, &M::discovery_prefix>},

        // A room's `enabled` is true when its table is in the file.
        {.table = "sparkplug",
         .key = "enabled",
         .type = flag,
         .applies = restart,
         .shown = "true",
         .store = put<sparkplug, &S::enabled>,
         .same = same<sparkplug, &S::enabled>},
        {.table = "sparkplug",
         .key = "group_id",
         .type = text,
         .applies = restart,
         .form = sparkplug_id_form,
         .store = put<sparkplug, &S::group_id>,
         .same = same<sparkplug, &S::group_id>},
        {.table = "sparkplug",
         .key = "edge_node_id",
         .type = text,
         .applies = restart,
         .shown = "[daemon] id",
         .form = sparkplug_id_form,
         .store = put<sparkplug, &S::edge_node_id>,
         .same = same<sparkplug, &S::edge_node_id>},
        {.table = "sparkplug",
         .key = "primary_host_id",
         .type = text,
         .applies = restart,
         .literal = true,
         .form = optional_sparkplug_id_form,
         .store = put<sparkplug, &S::primary_host_id>,
         .same = same<sparkplug, &S::primary_host_id>},
        // The broker's keys: [mqtt]'s values unless set here.
        {.table = "sparkplug",
         .key = "url",
         .type = text,
         .applies = restart,
         .shown = "[mqtt]'s",
         .form = mqtt_url_form,
         .store = put_broker_url,
         .same = same_broker<&M::url>},
        {.table = "sparkplug",
         .key = "client_id",
         .type = text,
         .applies = restart,
         .shown = "[mqtt]'s with -sparkplug",
         .form = nonempty_line_form,
         .store = put_broker<&M::client_id>,
         .same = same_broker<&M::client_id>},
        {.table = "sparkplug",
         .key = "username",
         .type = text,
         .applies = restart,
         .shown = "[mqtt]'s",
         .form = line_form,
         .store = put_broker<&M::username>,
         .same = same_broker<&M::username>},
        {.table = "sparkplug",
         .key = "password_file",
         .type = text,
         .applies = restart,
         .shown = "[mqtt]'s",
         .store = put_broker<&M::password_file>,
         .same = same_broker_password},
        {.table = "sparkplug",
         .key = "ca_file",
         .type = text,
         .applies = restart,
         .shown = "[mqtt]'s",
         .store = put_broker<&M::ca_file>,
         .same = same_broker<&M::ca_file>},

        {.table = "web",
         .key = "enabled",
         .type = flag,
         .applies = restart,
         .shown = "true",
         .store = put<web, &W::enabled>,
         .same = same<web, &W::enabled>},
        {.table = "web",
         .key = "listen",
         .type = text,
         .applies = restart,
         .shown = "127.0.0.1:8080",
         .literal = true,
         .form = numeric_listen_form,
         .store = put<web, &W::listen>,
         .same = same<web, &W::listen>},
        {.table = "web",
         .key = "public_url",
         .type = text,
         .applies = restart,
         .shown = "http://<listen>/",
         .form = http_url_form,
         .store = put<web, &W::public_url>,
         .same = same<web, &W::public_url>},
        {.table = "web",
         .key = "token_file",
         .type = text,
         .applies = restart,
         .literal = true,
         .store = put<web, &W::token_file>,
         .same = same_secret<web, &W::token_file, &W::token>},
        {.table = "web",
         .key = "readonly_token_file",
         .type = text,
         .applies = restart,
         .literal = true,
         .store = put<web, &W::readonly_token_file>,
         .same = same_secret<web, &W::readonly_token_file, &W::readonly_token>},
        {.table = "web",
         .key = "max_connections",
         .type = number,
         .applies = reload,
         .shown = "256",
         .literal = true,
         .min = 1,
         .max = 65536,
         .store = put<web, &W::max_connections>},
        {.table = "web",
         .key = "max_connections_per_peer",
         .type = number,
         .applies = reload,
         .shown = "32",
         .literal = true,
         .min = 1,
         .max = 65536,
         .store = put<web, &W::max_connections_per_peer>},

        {.table = "history",
         .key = "enabled",
         .type = flag,
         .applies = restart,
         .shown = "true",
         .store = put<history, &H::enabled>,
         .same = same<history, &H::enabled>},
        {.table = "history",
         .key = "path",
         .type = text,
         .applies = restart,
         .shown = "/var/lib/karvel/history.db",
         .literal = true,
         .form = file_form,
         .store = put<history, &H::path>,
         .same = same<history, &H::path>},
        {.table = "history",
         .key = "keep_days",
         .type = number,
         .applies = restart,
         .shown = "30",
         .literal = true,
         .min = 1,
         .max = 36500,
         .store = put<history, &H::keep_days>,
         .same = same<history, &H::keep_days>},

        {.table = "modbus",
         .key = "enabled",
         .type = flag,
         .applies = restart,
         .shown = "true",
         .store = put<modbus, &B::enabled>,
         .same = same<modbus, &B::enabled>},
        {.table = "modbus",
         .key = "listen",
         .type = text,
         .applies = reload,
         .shown = "127.0.0.1:1502",
         .literal = true,
         .form = host_listen_form,
         .store = put<modbus, &B::listen>},
        {.table = "modbus",
         .key = "idle_timeout_s",
         .type = number,
         .applies = reload,
         .shown = "60",
         .literal = true,
         .min = 0,
         .max = 86400,
         .store = put<modbus, &B::idle_timeout>},

        // A reload gives the engine and the rooms every unit's new settings.
        {.table = "unit", .key = "ip", .type = text, .applies = reload, .form = ipv4_form, .store = put_engine<&U::ip>},
        {.table = "unit", .key = "mac", .type = text, .applies = reload, .form = mac_form, .store = put_mac},
        {.table = "unit",
         .key = "id",
         .type = text,
         .applies = reload,
         .shown = "the MAC's hex digits, else the IP with '_' for '.'",
         .form = unit_id_form,
         .store = put_engine<&U::id>},
        {.table = "unit",
         .key = "name",
         .type = text,
         .applies = reload,
         .shown = "the id",
         .form = nonempty_line_form,
         .store = put_engine<&U::name>},
        {.table = "unit",
         .key = "poll_ms",
         .type = number,
         .applies = reload,
         .shown = "200",
         .literal = true,
         .min = 10,
         .max = 3600000,
         .store = put_engine<&U::poll>},
        {.table = "unit",
         .key = "channels",
         .type = names,
         .applies = reload,
         .max = 7,
         .store = put_engine<&U::channels>},
        {.table = "unit",
         .key = "on_return",
         .type = text,
         .applies = reload,
         .shown = "leave",
         .literal = true,
         .form = on_return_form,
         .store = put_engine<&U::on_return>},
        {.table = "unit",
         .key = "debounce",
         .type = number,
         .applies = reload,
         .shown = "1",
         .literal = true,
         .min = 1,
         .max = 100,
         .store = put_engine<&U::debounce>},
        {.table = "unit",
         .key = "retry_max_ms",
         .type = number,
         .applies = reload,
         .shown = "[daemon]'s",
         .min = 1000,
         .max = 3600000,
         .store = put_engine<&U::retry_max>},
        {.table = "unit",
         .key = "failsafe_after_s",
         .type = number,
         .applies = reload,
         .shown = "0",
         .literal = true,
         .min = 0,
         .max = 86400,
         .store = put_unit<&UnitSection::failsafe_after>},
        {.table = "unit",
         .key = "failsafe_outputs",
         .type = number,
         .applies = reload,
         .shown = "0",
         .literal = true,
         .min = 0,
         .max = 127,
         .store = put_unit<&UnitSection::failsafe_outputs>},
        {.table = "unit",
         .key = "modbus_id",
         .type = number,
         .applies = reload,
         .min = 1,
         .max = 247,
         .store = put_unit<&UnitSection::modbus_id>},
        {.table = "unit",
         .key = "interlock",
         .type = groups,
         .applies = reload,
         .min = 1,
         .max = 7,
         .store = put_engine<&U::interlock>},
        {.table = "unit",
         .key = "interlock_wait_ms",
         .type = number,
         .applies = reload,
         .shown = "0",
         .literal = true,
         .min = 0,
         .max = 60000,
         .store = put_engine<&U::interlock_wait>},
        {.table = "unit", .key = "channel", .type = table, .applies = reload},

        // [unit.channel.N], N = 1 … 7: what the channel does beyond its bit.
        {.table = "unit.channel.N",
         .key = "press",
         .type = flag,
         .applies = reload,
         .shown = "false",
         .literal = true,
         .store = put_channel<&C::press>},
        {.table = "unit.channel.N",
         .key = "press_double_ms",
         .type = number,
         .applies = reload,
         .shown = "400",
         .literal = true,
         .min = 50,
         .max = 10000,
         .store = put_channel<&C::press_double>},
        {.table = "unit.channel.N",
         .key = "press_long_ms",
         .type = number,
         .applies = reload,
         .shown = "800",
         .literal = true,
         .min = 50,
         .max = 60000,
         .store = put_channel<&C::press_long>},
        {.table = "unit.channel.N",
         .key = "count",
         .type = flag,
         .applies = reload,
         .shown = "false",
         .literal = true,
         .store = put_channel<&C::count>},
        {.table = "unit.channel.N",
         .key = "invert",
         .type = flag,
         .applies = reload,
         .shown = "false",
         .literal = true,
         .store = put_channel<&C::invert>},
        {.table = "unit.channel.N",
         .key = "auto_off_ms",
         .type = number,
         .applies = reload,
         .shown = "0",
         .literal = true,
         .min = 0,
         .max = 86400000,
         .store = put_channel<&C::auto_off>},
        {.table = "unit.channel.N",
         .key = "pulse_ms",
         .type = number,
         .applies = reload,
         .shown = "500",
         .literal = true,
         .min = 1,
         .max = KARVEL_ENGINE_LONGEST_PULSE_MS,
         .store = put_channel<&C::pulse>},
        {.table = "unit.channel.N",
         .key = "device_class",
         .type = text,
         .applies = reload,
         .form = device_class_form,
         .store = put_device_class},

        {.table = "cover", .key = "id", .type = text, .applies = reload, .form = id_form, .store = put_cover<&V::id>},
        {.table = "cover", .key = "unit", .type = text, .applies = reload, .form = id_form, .store = put_cover_unit},
        {.table = "cover",
         .key = "open",
         .type = number,
         .applies = reload,
         .min = 1,
         .max = 7,
         .store = put_cover<&V::open>},
        {.table = "cover",
         .key = "close",
         .type = number,
         .applies = reload,
         .min = 1,
         .max = 7,
         .store = put_cover<&V::close>},
        {.table = "cover",
         .key = "travel_ms",
         .type = number,
         .applies = reload,
         .min = 100,
         .max = 3600000,
         .store = put_cover<&V::travel>},
        {.table = "cover",
         .key = "open_limit",
         .type = number,
         .applies = reload,
         .min = 1,
         .max = 7,
         .store = put_cover<&V::open_limit>},
        {.table = "cover",
         .key = "closed_limit",
         .type = number,
         .applies = reload,
         .min = 1,
         .max = 7,
         .store = put_cover<&V::closed_limit>},

        {.table = "rule", .key = "when", .type = text, .applies = reload, .form = rule_when_form, .store = put_when},
        {.table = "rule", .key = "do", .type = text, .applies = reload, .form = rule_do_form, .store = put_do},
    };
    return all;
}

SettingValue default_value(const Setting &s) {
    switch (s.type) {
    case SettingType::flag: return s.shown == "true";
    case SettingType::number: return std::stoll(std::string(s.shown));
    case SettingType::names: return std::vector<std::string>{};
    case SettingType::groups: return std::vector<std::vector<long long>>{};
    case SettingType::table:
    case SettingType::text: break;
    }
    return std::string(s.shown);
}

const std::vector<TableKeys> &known_keys() {
    static const std::vector<TableKeys> tables = [] {
        std::vector<TableKeys> out;
        for (const Setting &s : settings()) {
            if (out.empty() || out.back().table != s.table) out.push_back({s.table, {}});
            out.back().keys.push_back(s.key);
        }
        return out;
    }();
    return tables;
}

std::vector<std::string> restart_changes(const Config &running, const Config &next) {
    std::vector<std::string> changed;
    for (const Setting &s : settings()) {
        if (s.applies != Applies::restart || (s.key != "enabled" && !runs(running, s.table))) continue;
        if (!s.same(running, next)) changed.push_back("[" + std::string(s.table) + "] " + std::string(s.key));
    }
    return changed;
}

} // namespace karveld
