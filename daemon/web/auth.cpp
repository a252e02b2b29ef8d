#include "auth.hpp"

#include <random>
#include <stdexcept>

namespace karvel::web {

const char *role_name(Role role) {
    switch (role) {
    case Role::control: return "control";
    case Role::readonly: return "readonly";
    case Role::none: break;
    }
    return "none";
}

bool same_secret(std::string_view a, std::string_view b) {
    // Every byte of the longer one is looked at, whatever matches.
    std::size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

Access::Access(std::string control_token, std::string readonly_token)
    : control_(std::move(control_token)), readonly_(std::move(readonly_token)) {}

Role Access::token_role(std::string_view token) const {
    if (token.empty()) return Role::none;
    // Both compared, so the time says nothing of which one matched.
    bool control = !control_.empty() && same_secret(token, control_);
    bool readonly = !readonly_.empty() && same_secret(token, readonly_);
    if (control) return Role::control;
    if (readonly) return Role::readonly;
    return Role::none;
}

std::string Access::start_session(Role role, const std::string &peer) {
    auto now = std::chrono::steady_clock::now();
    std::size_t of_role = 0, of_peer = 0;
    auto oldest_of_role = sessions_.end(), oldest_of_peer = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.expires < now) {
            it = sessions_.erase(it);
            continue;
        }
        const Session &s = it->second;
        if (s.role == role) {
            ++of_role;
            if (oldest_of_role == sessions_.end() || s.expires < oldest_of_role->second.expires) oldest_of_role = it;
            if (s.peer == peer) {
                ++of_peer;
                if (oldest_of_peer == sessions_.end() || s.expires < oldest_of_peer->second.expires)
                    oldest_of_peer = it;
            }
        }
        ++it;
    }
    if (of_peer >= MAX_SESSIONS_PER_PEER) sessions_.erase(oldest_of_peer);
    else if (of_role >= MAX_SESSIONS_PER_ROLE) sessions_.erase(oldest_of_role);
    std::random_device random;
    static const char HEX[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 8; ++i) {
        unsigned int word = random();
        for (int j = 0; j < 8; ++j) id.push_back(HEX[(word >> (4 * j)) & 0xf]);
    }
    sessions_[id] = Session{role, peer, now + SESSION_LIFE};
    return id;
}

Role Access::session_role(std::string_view id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Role::none;
    if (it->second.expires < std::chrono::steady_clock::now()) {
        sessions_.erase(it);
        return Role::none;
    }
    return it->second.role;
}

void Access::end_session(std::string_view id) {
    auto it = sessions_.find(id);
    if (it != sessions_.end()) sessions_.erase(it);
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        std::size_t end = header.find(';');
        std::string_view part = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        std::size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    }
    return std::nullopt;
}

std::optional<std::string> url_decode(std::string_view text, bool plus_is_space) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> form_value(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        std::size_t end = body.find('&');
        std::string_view part = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = url_decode(part.substr(0, eq), true);
        if (key && *key == name) return url_decode(part.substr(eq + 1), true);
    }
    return std::nullopt;
}

} // namespace karvel::web
