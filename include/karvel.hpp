// karvel.hpp - C++17 interface over karvel.h, header-only.
//
//   karvel::session k;                      // Dv_Open ... Dv_Close
//   karvel::unit u = k.unit("192.168.1.10");
//   karvel::io_state s = u.inout(0x55);     // throws karvel::error
//   for (const karvel::channel &c : s.channels) ...
//
// Every operation comes twice: one that throws std::system_error (as
// karvel::error) on failure, and one that takes a std::error_code& and
// throws nothing. Codes are in karvel::category(); their messages give
// the ERR_ name and a short description. Nothing here allocates on the
// success paths; the library's state is process-wide, so one session
// lives at a time and calls are made one at a time.
#ifndef KARVEL_HPP
#define KARVEL_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>

#include "karvel.h"

namespace karvel {

// One entry of the result-code table.
struct code_info {
    int code;
    const char *name;
    const char *description;
};

// Every result code of karvel.h with its name and a short description,
// from the one list in karvel_codes.h.
inline constexpr code_info codes[] = {code_info{0, "OK", "success"},
#define KARVEL_CODE_ENTRY_(name, value, description) code_info{name, #name, description},
                                      KARVEL_CODE_MAP(KARVEL_CODE_ENTRY_)
#undef KARVEL_CODE_ENTRY_
};

// The table entry of code, or nullptr for a value that is no result code.
inline const code_info *find_code(int code) noexcept {
    for (const code_info &info : codes)
        if (info.code == code) return &info;
    return nullptr;
}

// The ERR_ name of code ("OK" for 0, "unknown" for any other value).
inline const char *code_name(int code) noexcept {
    const code_info *info = find_code(code);
    return info ? info->name : "unknown";
}

inline const char *code_description(int code) noexcept {
    const code_info *info = find_code(code);
    return info ? info->description : "not a Karvel result code";
}

// The error category of the library's result codes; an error_code's
// value is the code itself (negative).
class error_category : public std::error_category {
public:
    const char *name() const noexcept override { return "karvel"; }
    std::string message(int code) const override {
        return std::string(code_name(code)) + ": " + code_description(code);
    }
};

inline const std::error_category &category() noexcept {
    static const error_category instance;
    return instance;
}

inline std::error_code make_error_code(int result) noexcept { return std::error_code(result, category()); }

// What the throwing operations throw.
class error : public std::system_error {
public:
    error(std::error_code code, const char *operation) : std::system_error(code, operation) {}
    error(std::error_code code, const std::string &what) : std::system_error(code, what) {}
};

// Why text is not dotted-decimal IPv4 (four decimal parts of 0 to 255, none
// of more than one digit starting with 0), or nullptr when it is. The
// library converts dotted text as the system does, where a leading 0 means
// octal and other text goes to the name lookup, so the header refuses both.
inline const char *ip_text_problem(const char *text) noexcept {
    if (!text) return "there is no text";
    int parts = 0;
    const char *p = text;
    for (;;) {
        const char *start = p;
        int value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            if (value > 255) return "a part is above 255";
            p++;
        }
        if (p == start) return "a part is not a decimal number";
        if (p - start > 1 && *start == '0') return "a part of more than one digit starts with 0 (octal to the library)";
        parts++;
        if (*p == 0) break;
        if (*p != '.' || parts == 4) return "it is not four decimal parts joined by '.', as in 192.168.1.10";
        p++;
    }
    return parts == 4 ? nullptr : "it is not four decimal parts joined by '.', as in 192.168.1.10";
}

namespace detail {
inline void throw_if(const std::error_code &ec, const char *operation) {
    if (ec) throw error(ec, operation);
}
inline bool set_code(std::error_code &ec, int result) noexcept {
    ec = result ? make_error_code(result) : std::error_code();
    return result == 0;
}
// Refuses text that is not dotted-decimal: ec set, false.
inline bool ip_text_ok(const char *text, std::error_code &ec) noexcept {
    if (!ip_text_problem(text)) return true;
    ec = make_error_code(ERR_ILLEGAL_INPUT_PARAMETER);
    return false;
}
// What a refusal of text throws: the text and what is wrong with it.
[[noreturn]] inline void throw_bad_ip(const char *operation, const char *text) {
    const char *problem = ip_text_problem(text);
    throw error(make_error_code(ERR_ILLEGAL_INPUT_PARAMETER),
                std::string(operation) + ": '" + (text ? text : "") + "': " + (problem ? problem : "refused"));
}
inline void throw_if(const std::error_code &ec, const char *operation, const char *ip) {
    if (ec && ip_text_problem(ip)) throw_bad_ip(operation, ip);
    throw_if(ec, operation);
}
// The hardware address in upper case, as the library takes it; text that
// does not fit is kept empty, which the library refuses.
struct mac_upper {
    char text[18] = {0};
    explicit mac_upper(const char *mac) noexcept {
        if (!mac || std::strlen(mac) >= sizeof text) return;
        for (std::size_t i = 0; mac[i]; i++)
            text[i] = mac[i] >= 'a' && mac[i] <= 'f' ? static_cast<char>(mac[i] - 'a' + 'A') : mac[i];
    }
};
// Whether a session is open in this process.
inline std::atomic<bool> session_open{false};
} // namespace detail

enum class channel_kind { relay, photocoupler };

inline const char *kind_name(channel_kind kind) noexcept {
    return kind == channel_kind::photocoupler ? "photocoupler" : "relay";
}

// One channel as a read reports it.
struct channel {
    int number = 0;                          // 1 to 7
    channel_kind kind = channel_kind::relay; // from the status bit
    bool on = false;                         // from the data bit
};

// What a read gives: the input data (bit i = channel i + 1), the status
// code (a set bit marks a photocoupler input) and the channels decoded.
struct io_state {
    int data = 0;
    int status = 0;
    std::array<channel, 7> channels{};

    static io_state decode(int data, int status) noexcept {
        io_state s;
        s.data = data;
        s.status = status;
        for (std::size_t i = 0; i < s.channels.size(); i++) {
            const int bit = static_cast<int>(i);
            s.channels[i].number = bit + 1;
            s.channels[i].kind = (status >> bit) & 1 ? channel_kind::photocoupler : channel_kind::relay;
            s.channels[i].on = ((data >> bit) & 1) != 0;
        }
        return s;
    }
};

// The reply bytes of a raw exchange; count of them are valid (85 on
// success, fewer when a receive failed part-way).
struct raw_reply {
    std::array<unsigned char, 85> bytes{};
    int count = 0;
};

// An IP address as text, as discovery gives it.
struct ip_text {
    char text[17] = {0};
    const char *c_str() const noexcept { return text; }
};

// The library's version text, "Karvel.DLL Rev. 2.001".
struct version_text {
    char text[32] = {0};
    const char *c_str() const noexcept { return text; }
};

inline version_text version() noexcept {
    version_text v;
    int length = static_cast<int>(sizeof v.text) - 1;
    if (Dv_Get_DllVersion(v.text, &length) != 0) v.text[0] = 0;
    return v;
}

class session;

// How a session opens the library: Dv_Open, which lists the host's
// networks (find and set_address search them), or Dv_OpenEx, which does
// not and so also opens on a host with loopback only; the units' own
// operations need no network list.
enum class open_mode { with_network_list, without_network_list };

// A unit named by its IP text. Made by session::unit; valid while the
// session is open.
class unit {
public:
    const char *ip() const noexcept { return ip_; }

    // A unit whose text is not dotted-decimal sends nothing: each
    // operation fails with ERR_ILLEGAL_INPUT_PARAMETER, and the throwing
    // ones name the text and what is wrong with it.
    void output(int value, std::error_code &ec) noexcept {
        if (detail::ip_text_ok(ip_, ec)) detail::set_code(ec, Dv_Output(ip_, value));
    }
    void output(int value) {
        std::error_code ec;
        output(value, ec);
        detail::throw_if(ec, "Dv_Output", ip_);
    }

    io_state input(std::error_code &ec) noexcept {
        int data = 0, status = 0;
        if (!detail::ip_text_ok(ip_, ec) || !detail::set_code(ec, Dv_Input(ip_, &data, &status))) return io_state();
        return io_state::decode(data, status);
    }
    io_state input() {
        std::error_code ec;
        io_state s = input(ec);
        detail::throw_if(ec, "Dv_Input", ip_);
        return s;
    }

    // Writes value and reads the inputs in the same exchange.
    io_state inout(int value, std::error_code &ec) noexcept {
        int data = 0, status = 0;
        if (!detail::ip_text_ok(ip_, ec) || !detail::set_code(ec, Dv_InOut(ip_, value, &data, &status)))
            return io_state();
        return io_state::decode(data, status);
    }
    io_state inout(int value) {
        std::error_code ec;
        io_state s = inout(value, ec);
        detail::throw_if(ec, "Dv_InOut", ip_);
        return s;
    }

    // Writes value like output() and gives the reply bytes, also those
    // that arrived before a failure.
    raw_reply raw(int value, std::error_code &ec) noexcept {
        raw_reply r;
        if (!detail::ip_text_ok(ip_, ec)) return r;
        short count = 0;
        detail::set_code(ec, Gpio_InOuts(ip_, value, r.bytes.data(), &count));
        const int size = static_cast<int>(r.bytes.size());
        r.count = count < 0 ? 0 : count > size ? size : count;
        return r;
    }
    raw_reply raw(int value) {
        std::error_code ec;
        raw_reply r = raw(value, ec);
        detail::throw_if(ec, "Gpio_InOuts", ip_);
        return r;
    }

private:
    friend class session;
    // A text longer than the library's limit is kept empty, which is
    // refused before anything is sent.
    explicit unit(const char *ip) noexcept {
        if (ip && std::strlen(ip) < sizeof ip_) std::strcpy(ip_, ip);
    }
    char ip_[17] = {0};
};

// The library opened for this process: Dv_Open on construction, Dv_Close
// on destruction. Only one session may be open at a time; a second one
// fails with std::errc::device_or_resource_busy.
class session {
public:
    // Throws karvel::error when the library does not open.
    session() {
        std::error_code ec;
        open(ec);
        detail::throw_if(ec, ec.category() == category() ? "Dv_Open" : "karvel::session: a session is already open");
    }
    // Check is_open() or ec afterwards.
    explicit session(std::error_code &ec, open_mode mode = open_mode::with_network_list) noexcept { open(ec, mode); }
    ~session() { close(); }
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    bool is_open() const noexcept { return open_; }

    // Dv_Close now rather than at destruction; another session may open then.
    void close() noexcept {
        if (!open_) return;
        Dv_Close();
        open_ = false;
        detail::session_open = false;
    }

    karvel::unit unit(const char *ip) const noexcept { return karvel::unit(ip); }

    // The IP address of the unit with hardware address mac
    // ("00-20-4A-E0-57-57" or with ':', in either letter case), searched on
    // every host network.
    ip_text find(const char *mac, std::error_code &ec) noexcept {
        ip_text ip;
        int length = static_cast<int>(sizeof ip.text);
        detail::mac_upper upper(mac);
        if (!detail::set_code(ec, Dv_Get_IPAddress(upper.text, ip.text, &length))) ip.text[0] = 0;
        return ip;
    }
    ip_text find(const char *mac) {
        std::error_code ec;
        ip_text ip = find(mac, ec);
        detail::throw_if(ec, "Dv_Get_IPAddress");
        return ip;
    }

    // Gives the unit mac the address ip with mask_bits netmask bits and the
    // data port: port, which becomes the library's port setting, or without
    // one that setting as it is (10001 unless changed).
    void set_address(const char *mac, const char *ip, int mask_bits, int port, std::error_code &ec) noexcept {
        assign(mac, ip, mask_bits, port, ec);
    }
    void set_address(const char *mac, const char *ip, int mask_bits, int port) {
        std::error_code ec;
        const char *operation = assign(mac, ip, mask_bits, port, ec);
        detail::throw_if(ec, operation, ip);
    }
    void set_address(const char *mac, const char *ip, int mask_bits, std::error_code &ec) noexcept {
        set_address(mac, ip, mask_bits, Dv_Get_PortNo(), ec);
    }
    void set_address(const char *mac, const char *ip, int mask_bits) {
        set_address(mac, ip, mask_bits, Dv_Get_PortNo());
    }

private:
    // Sets the port, then the address; gives the name of the last call made,
    // so that a failure names the call that failed.
    static const char *assign(const char *mac, const char *ip, int mask_bits, int port, std::error_code &ec) noexcept {
        if (!detail::ip_text_ok(ip, ec)) return "Dv_Set_IPAddress";
        if (!detail::set_code(ec, Dv_Set_PortNo(port))) return "Dv_Set_PortNo";
        detail::mac_upper upper(mac);
        detail::set_code(ec, Dv_Set_IPAddress(upper.text, ip, mask_bits));
        return "Dv_Set_IPAddress";
    }
    void open(std::error_code &ec, open_mode mode = open_mode::with_network_list) noexcept {
        bool expected = false;
        if (!detail::session_open.compare_exchange_strong(expected, true)) {
            ec = std::make_error_code(std::errc::device_or_resource_busy);
            return;
        }
        if (detail::set_code(ec, mode == open_mode::with_network_list ? Dv_Open() : Dv_OpenEx(nullptr))) {
            open_ = true;
            return;
        }
        // A failed interface list leaves the sockets layer started.
        Dv_Close();
        detail::session_open = false;
    }
    bool open_ = false;
};

} // namespace karvel

#endif
