// A link-time stand-in for the platform layer (lib/platform/platform.h):
// no socket, no packet, no real time. A test scripts what each call gives
// in plat_double::script and reads what the library did in
// plat_double::record; plat_double::reset() puts both back to the quiet
// defaults, under which every call succeeds.
#ifndef KARVEL_TESTS_PLATFORM_DOUBLE_H
#define KARVEL_TESTS_PLATFORM_DOUBLE_H

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace plat_double {

enum Socket_Kind { PROBE_SOCKET, STREAM_SOCKET, DATAGRAM_SOCKET };

// One record of the interface list; address and mask in dotted text.
struct Interface {
    uint32_t flags;
    std::string address;
    std::string mask;
};

struct Enum_Result {
    int result;      // non-zero: the call fails
    uint32_t events; // PLAT_FD_* reported on success
};

// A piece of the stream for Plat_Recv: its bytes, or a failed call. A
// piece longer than the room the library offers is handed out in turns.
struct Chunk {
    bool fails;
    std::string bytes;
};

// One datagram for Plat_Recv_From, or a failed call. A datagram longer
// than the capacity gives PLAT_RECV_TOO_LONG, as the real layer does.
struct Datagram {
    bool fails;
    std::string bytes;
    std::string sender;
};

// What the calls give. Queues are read front first; an empty queue gives
// the default named beside it.
struct Script {
    int startup_result = 0; // non-zero: start-up fails
    uint16_t granted_version = 0x0202;
    bool probe_socket_fails = false;
    bool interface_list_fails = false;
    std::vector<Interface> interfaces;
    bool stream_socket_fails = false;
    bool datagram_socket_fails = false;
    bool event_create_fails = false;
    std::deque<int> select_results;  // default 0
    std::deque<int> connect_results; // default PLAT_CONNECT_PENDING
    bool bind_fails = false;
    std::deque<int> wait_results;             // default PLAT_WAIT_SIGNALLED
    std::deque<Enum_Result> enum_results;     // default: success, the bound mask
    std::deque<int> send_results;             // default: every byte
    std::deque<Chunk> stream;                 // default: the call fails
    std::deque<int> send_to_results;          // default: every byte
    std::deque<Datagram> datagrams;           // default: the call fails
    bool resolve_fails = false;               // dotted text resolves unless set
    std::map<std::string, std::string> names; // host name -> dotted text
    bool arp_missing = false;                 // the host has no arp program
};

struct Created_Socket {
    Plat_Socket socket;
    Socket_Kind kind;
};

struct Select {
    Plat_Socket socket;
    Plat_Event event;
    uint32_t mask;
};

struct Endpoint {
    Plat_Socket socket;
    std::string address; // dotted text
    uint16_t port;
};

struct Sent_Datagram {
    std::string bytes;
    std::string address;
    uint16_t port;
};

// A static neighbour entry asked for: the address in dotted text, the
// hardware address as six '-'-joined uppercase pairs.
struct Static_Arp {
    std::string address;
    std::string mac;
};

// What the library did, in call order.
struct Record {
    std::vector<std::string> calls; // every call by name ("stream socket", "close event" ...)
    int startups = 0;
    uint16_t requested_version = 0;
    int cleanups = 0;
    std::vector<Created_Socket> sockets;
    std::vector<Plat_Socket> closed_sockets;
    std::vector<Plat_Socket> shutdowns;
    std::vector<Plat_Event> events;
    std::vector<Plat_Event> closed_events;
    int interface_lists = 0;
    uint32_t interface_capacity = 0;
    std::vector<Select> selects;
    std::vector<Endpoint> connects;
    std::vector<Endpoint> binds;
    std::vector<uint32_t> waits; // the time-out of each wait, ms
    int enums = 0;
    std::vector<std::string> sent; // one entry per Plat_Send
    std::vector<int> recv_lengths; // the room offered to each Plat_Recv
    std::vector<Sent_Datagram> datagrams_sent;
    std::vector<int> recv_from_capacities;
    std::vector<std::string> resolved; // names given to Plat_Resolve
    std::vector<uint32_t> resolve_timeouts;
    std::vector<uint32_t> pauses;
    std::vector<Static_Arp> static_arps;
    int locks = 0; // Plat_Lock calls, and the depth of the lock now
    int lock_depth = 0;
    // Calls on a handle that was never made or is closed already, double
    // closes included: a correct library makes none.
    std::vector<std::string> misuses;
};

extern Script script;
extern Record record;

void reset();

// Handles made and not yet closed.
std::vector<Plat_Socket> open_sockets();
std::vector<Plat_Event> open_events();

// Dotted text of an address in network order, and back (PLAT_INADDR_NONE
// for text that is no four-part dotted address).
std::string dotted(uint32_t address);
bool parse_dotted(const std::string &text, uint32_t *address);
uint32_t address_of(const std::string &dotted_text);

} // namespace plat_double

#endif
