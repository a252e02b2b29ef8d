// Who may do what: the two tokens (read by the configuration, never logged),
// the login sessions behind the page's cookie, and the checks a request
// passes before it is served. The sessions outlive a restart in the
// daemon's memory, by digests only: neither a cookie nor a token is kept.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace karveld {
class Memory;
}

namespace karveld::web {

enum class Role { none, readonly, control };

const char *role_name(Role role);

// Equal in a time that depends on the lengths only, not on where they differ.
bool same_secret(std::string_view a, std::string_view b);

class Access {
public:
    // memory: where the sessions are kept across restarts (null: nowhere).
    // Its sessions come back here, but for the expired ones and those made
    // with a token that is no longer their role's. Throws std::runtime_error
    // when no random salt can be had.
    Access(std::string control_token, std::string readonly_token, karveld::Memory *memory = nullptr);

    // No token configured: every request may read and switch.
    bool open() const { return control_.empty() && readonly_.empty(); }
    Role token_role(std::string_view token) const;

    // A new session for the role, logged in from peer (peer.h): its id,
    // for the cookie. At a bound the oldest session of the same role goes,
    // from the same address first: a login never ends a session of the
    // other role, nor another address's while its own has many.
    std::string start_session(Role role, const std::string &peer);
    Role session_role(std::string_view id);
    void end_session(std::string_view id);

    static constexpr const char *COOKIE = "karvel_session";
    static constexpr std::chrono::hours SESSION_LIFE{12};
    static constexpr std::size_t MAX_SESSIONS_PER_ROLE = 1024;
    static constexpr std::size_t MAX_SESSIONS_PER_PEER = 32; // of one role

private:
    struct Session {
        Role role;
        std::string peer;
        std::chrono::steady_clock::time_point expires;
    };
    using Sessions = std::map<std::string, Session, std::less<>>; // by the SHA-256 of the id, in hex

    void restore();
    // Before a session of role from peer is added: the expired ones go,
    // and the oldest one where a bound is reached.
    void make_room(Role role, const std::string &peer, std::chrono::steady_clock::time_point now);
    Sessions::iterator forget(Sessions::iterator it);
    const std::string &fingerprint(Role role) const;

    std::string control_, readonly_;
    karveld::Memory *memory_;
    std::string control_print_, readonly_print_; // of each token, salted, for the memory
    Sessions sessions_;
};

// The value of cookie `name` in a Cookie header, if there.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);
// The value of field `name` in an application/x-www-form-urlencoded body, decoded.
std::optional<std::string> form_value(std::string_view body, std::string_view name);
// %XX and '+' decoded; nullopt on a bad escape.
std::optional<std::string> url_decode(std::string_view text, bool plus_is_space);

} // namespace karveld::web
