#include "json.hpp"

#include <karvel.h>

#include "core/state_json.h"

namespace karvel::web {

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

json unit_json(const engine::UnitState &u) {
    json j = karveld::state_json(u, std::chrono::system_clock::now());
    j["known"] = u.known;
    j["result_description"] = engine::code_description(u.result);
    j["reason"] = reason(u.result);
    j["exchanges"] = u.exchanges;
    j["failures"] = u.failures;
    return j;
}

json event_json(const engine::Event &e) {
    return json{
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
        {"state", unit_json(e.state)},
    };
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

} // namespace karvel::web
