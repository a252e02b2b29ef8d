// The forms of the configuration's texts: ids, topic prefixes, addresses
// and URLs, each checked in one place.
#include "forms.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace karveld {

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

// A control character: no line of text, no name or path, holds one.
bool has_control(const std::string &text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A unit's address: dotted IPv4, neither 0.0.0.0 nor the broadcast one.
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

// mqtt://HOST[:PORT] or mqtts://, [V6] for an IPv6 address: into m's
// tls, host and port; why says what is wrong otherwise.
bool parse_mqtt_url(const std::string &url, MqttSection &m, std::string &why) {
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

} // namespace karveld
