#include "json.h"

#include <karvel.h>

#include "shared/state_json.h"

namespace karveld::web {

using nlohmann::json;

namespace {

json bits_list(unsigned bits) {
    json list = json::array();
    for (int i = 0; i < 7; ++i)
        if (bits & (1u << i)) list.push_back(i + 1);
    return list;
}

// A CSV field: quoted when it holds a separator, a quote or a line end;
// a leading sign that a spreadsheet would take for a formula is escaped.
std::string csv_field(const std::string &text) {
    std::string t = text;
    if (!t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@')) t = "'" + t;
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string out = "\"";
    for (char c : t) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

struct Reason {
    int code;
    const char *words;
};

// The faults a unit meets in the field, as its user would put them; any
// other code says what its description says.
constexpr Reason reasons[] = {
    {ERR_TIMEOUT_ONCONNECTION, "no answer from the unit"},
    {ERR_CONNECT, "no route to the unit"},
    // A refused connection, and one that found no host at the address
    // (the neighbour lookup failed), both end in the send.
    {ERR_SENDERR, "connection refused, or no unit at the address"},
    {ERR_TIMEOUT_ONREAD, "the unit took the connection but did not reply"},
    {ERR_RECVFAIL, "the connection broke during the reply"},
    {ERR_UNEXPECTEDEVENT_ONREAD, "the unit closed the connection early"},
    {ERR_SOCKET, "this host could not open a socket"},
    {ERR_GETHOSTBYNAME, "the unit's address did not resolve"},
    {ERR_ILLEGAL_INPUT_PARAMETER, "the unit's address is not valid"},
    {ERR_INPUTED_IP_MAY_UNREACHABLE, "the address lies on none of this host's networks"},
    {ERR_DEVICE_NOTFOUND, "no unit with this MAC address answered the search"},
    {ERR_UDP_TIMEOUT_ONREAD, "no unit answered the search"},
    {engine::ENGINE_EXCHANGE_DEADLINE, "the unit answers too slowly"},
};

} // namespace

std::string reason(int code) {
    if (code == 0) return "";
    for (const Reason &r : reasons)
        if (r.code == code) return r.words;
    return engine::code_description(code);
}

std::string dump(const json &value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Layout layout_of(const engine::UnitConfig &unit) {
    Layout l;
    l.interlock = unit.interlock;
    for (int n = 1; n <= 7; ++n)
        if (unit.per_channel[static_cast<std::size_t>(n - 1)].press)
            l.press |= static_cast<std::uint8_t>(1u << (n - 1));
    for (const engine::CoverConfig &c : unit.covers) {
        if (c.open < 1 || c.open > 7 || c.close < 1 || c.close > 7) continue;
        auto pair = static_cast<std::uint8_t>((1u << (c.open - 1)) | (1u << (c.close - 1)));
        l.covered |= pair;
        l.interlock.push_back(pair);
    }
    return l;
}

json unit_json(const engine::UnitState &u, const Layout *layout) {
    json j = karveld::state_json(u, std::chrono::system_clock::now());
    j["known"] = u.known;
    j["result_description"] = engine::code_description(u.result);
    j["reason"] = reason(u.result);
    j["exchanges"] = u.exchanges;
    j["failures"] = u.failures;
    json groups = json::array();
    if (layout)
        for (std::uint8_t g : layout->interlock) groups.push_back(bits_list(g));
    j["interlock"] = groups;
    j["press"] = bits_list(layout ? layout->press : 0);
    j["covered"] = bits_list(layout ? layout->covered : 0);
    return j;
}

json event_json(const engine::Event &e, const Layout *layout) {
    json j{
        {"kind", engine::event_name(e.kind)}, // the engine's names, as history keeps them
        {"unit", e.unit},
        {"seq", e.seq},
        {"time", karveld::iso8601_utc(e.wall)},
        {"old_bits", e.old_bits},
        {"new_bits", e.new_bits},
        {"changed", bits_list(e.changed)},
        {"online", e.online},
        {"code", e.code},
        {"code_name", engine::code_name(e.code)},
        {"reason", reason(e.code)},
        {"source", karveld::source_json(e.source)},
        {"state", unit_json(e.state, layout)},
    };
    if (e.kind == engine::EventKind::press) j["press"] = engine::press_name(e.press);
    if (e.kind == engine::EventKind::press || e.kind == engine::EventKind::count_changed) j["channel"] = e.channel;
    if (e.kind == engine::EventKind::cover_changed) j["cover"] = e.cover;
    return j;
}

json record_json(const history::Record &r) {
    return json{
        {"id", r.id},
        {"time", history::iso8601(r.time_ms)},
        {"unit", r.unit},
        {"seq", r.seq},
        {"kind", r.kind},
        {"old_bits", r.old_bits},
        {"new_bits", r.new_bits},
        {"changed", bits_list(static_cast<unsigned>(r.changed))},
        {"online", r.online},
        {"code", r.code},
        {"code_name", engine::code_name(r.code)},
        {"reason", reason(r.code)},
        {"source", karveld::source_json(r.source)},
    };
}

std::string records_csv(const std::vector<history::Record> &records) {
    std::string out = "time,unit,seq,kind,old_bits,new_bits,changed,online,code,code_name,source\r\n";
    for (const history::Record &r : records) {
        out += history::iso8601(r.time_ms) + ',' + csv_field(r.unit) + ',' + std::to_string(r.seq) + ',' + r.kind +
               ',' + std::to_string(r.old_bits) + ',' + std::to_string(r.new_bits) + ',' + std::to_string(r.changed) +
               ',' + (r.online ? "1" : "0") + ',' + std::to_string(r.code) + ',' + engine::code_name(r.code) + ',' +
               csv_field(r.source) + "\r\n";
    }
    return out;
}

} // namespace karveld::web
