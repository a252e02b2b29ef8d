#include "auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/memory.h"

namespace karveld::web {

namespace {

using steady = std::chrono::steady_clock;
using wall = std::chrono::system_clock;

// Rounds of the token's fingerprint: a weak token is not found from a
// copy of the state file in a hurry, for some 20 ms per token at the start.
constexpr int FINGERPRINT_ROUNDS = 100000;

std::string hex(const unsigned char *bytes, std::size_t n) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0xf]);
    }
    return out;
}

// The key a session is known by, here and on disk.
std::string digest(std::string_view id) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(id.data(), id.size(), out, &n, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("web: SHA-256 is not available");
    return hex(out, n);
}

// The install's salt, made once and kept beside the sessions.
std::string salt_of(karveld::Memory &memory) {
    if (auto salt = memory.get(karveld::kinds::web_salt, "salt")) return *salt;
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("web: no random bytes for the sessions' salt");
    std::string salt = hex(bytes, sizeof bytes);
    memory.put(karveld::kinds::web_salt, "salt", salt);
    return salt;
}

// What a session on disk says of its token: PBKDF2-HMAC-SHA256 of it with
// the salt; empty for no token.
std::string token_print(const std::string &token, const std::string &salt) {
    if (token.empty()) return "";
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(token.data(), static_cast<int>(token.size()),
                          reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()),
                          FINGERPRINT_ROUNDS, EVP_sha256(), sizeof out, out) != 1)
        throw std::runtime_error("web: PBKDF2 is not available");
    return hex(out, sizeof out);
}

Role role_named(const std::string &name) {
    if (name == "control") return Role::control;
    if (name == "readonly") return Role::readonly;
    return Role::none;
}

} // namespace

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

Access::Access(std::string control_token, std::string readonly_token, karveld::Memory *memory)
    : control_(std::move(control_token)), readonly_(std::move(readonly_token)), memory_(memory) {
    if (!memory_) return;
    if (!open()) {
        const std::string salt = salt_of(*memory_);
        control_print_ = token_print(control_, salt);
        readonly_print_ = token_print(readonly_, salt);
    }
    restore(); // open: no session comes back
}

const std::string &Access::fingerprint(Role role) const {
    static const std::string none;
    return role == Role::control ? control_print_ : role == Role::readonly ? readonly_print_ : none;
}

// Each remembered session as it was, oldest first, so that the bounds
// keep the newest; the ones that may not come back leave the memory too.
void Access::restore() {
    struct Restored {
        std::string key;
        Session session;
    };
    std::vector<Restored> back;
    std::vector<std::string> gone;
    const auto now = steady::now();
    const auto wall_now = wall::now();
    for (const auto &[key, value] : memory_->table(karveld::kinds::web_sessions)) {
        nlohmann::json row = nlohmann::json::parse(value, nullptr, false);
        Role role = Role::none;
        std::chrono::microseconds left{0};
        if (row.is_object() && row.value("role", nlohmann::json()).is_string() &&
            row.value("peer", nlohmann::json()).is_string() && row.value("token", nlohmann::json()).is_string() &&
            row.value("expires_us", nlohmann::json()).is_number_integer() &&
            row["expires_us"].get<std::int64_t>() > 0) {
            role = role_named(row["role"].get<std::string>());
            left = std::chrono::microseconds(row["expires_us"].get<std::int64_t>()) -
                   std::chrono::duration_cast<std::chrono::microseconds>(wall_now.time_since_epoch());
        }
        const std::string &print = fingerprint(role);
        if (role == Role::none || left <= std::chrono::microseconds(0) || print.empty() ||
            !same_secret(row["token"].get<std::string>(), print)) {
            gone.push_back(key);
            continue;
        }
        // A clock set back does not make a session outlive its life.
        back.push_back(
            {key, Session{role, row["peer"].get<std::string>(), now + std::min<steady::duration>(left, SESSION_LIFE)}});
    }
    for (const std::string &key : gone) memory_->erase(karveld::kinds::web_sessions, key);
    std::sort(back.begin(), back.end(),
              [](const Restored &a, const Restored &b) { return a.session.expires < b.session.expires; });
    for (Restored &r : back) {
        make_room(r.session.role, r.session.peer, now);
        sessions_.emplace(std::move(r.key), std::move(r.session));
    }
}

Access::Sessions::iterator Access::forget(Sessions::iterator it) {
    if (memory_) memory_->erase(karveld::kinds::web_sessions, it->first);
    return sessions_.erase(it);
}

Role Access::token_role(std::string_view token) const {
    if (token.empty()) return Role::none;
    // Both compared, so the time says nothing of which one matched.
    bool control = !control_.empty() && same_secret(token, control_);
    bool readonly = !readonly_.empty() && same_secret(token, readonly_);
    if (control) return Role::control;
    if (readonly) return Role::readonly;
    return Role::none;
}

void Access::make_room(Role role, const std::string &peer, steady::time_point now) {
    std::size_t of_role = 0, of_peer = 0;
    auto oldest_of_role = sessions_.end(), oldest_of_peer = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.expires < now) {
            it = forget(it);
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
    if (of_peer >= MAX_SESSIONS_PER_PEER) forget(oldest_of_peer);
    else if (of_role >= MAX_SESSIONS_PER_ROLE) forget(oldest_of_role);
}

std::string Access::start_session(Role role, const std::string &peer) {
    const auto now = steady::now();
    make_room(role, peer, now);
    std::random_device random;
    unsigned char bytes[32];
    for (std::size_t i = 0; i < sizeof bytes; i += 4) {
        unsigned int word = random();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
    const std::string id = hex(bytes, sizeof bytes);
    std::string key = digest(id);
    if (memory_) {
        const auto expires =
            std::chrono::duration_cast<std::chrono::microseconds>((wall::now() + SESSION_LIFE).time_since_epoch());
        memory_->put(karveld::kinds::web_sessions, key,
                     nlohmann::json{{"role", role_name(role)},
                                    {"peer", peer},
                                    {"expires_us", expires.count()},
                                    {"token", fingerprint(role)}}
                         .dump());
    }
    sessions_[std::move(key)] = Session{role, peer, now + SESSION_LIFE};
    return id;
}

Role Access::session_role(std::string_view id) {
    if (sessions_.empty()) return Role::none;
    auto it = sessions_.find(digest(id));
    if (it == sessions_.end()) return Role::none;
    if (it->second.expires < steady::now()) {
        forget(it);
        return Role::none;
    }
    return it->second.role;
}

void Access::end_session(std::string_view id) {
    if (sessions_.empty()) return;
    auto it = sessions_.find(digest(id));
    if (it != sessions_.end()) forget(it);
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

} // namespace karveld::web
