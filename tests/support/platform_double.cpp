// The scripted platform layer behind the doubled library. Handles are
// numbers that no real socket or event could be mistaken for; every call
// is recorded, none reaches the operating system.
#include "platform_double.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>

namespace plat_double {

// Each Plat_ call looks up its answer in script and leaves a trace in record, so a test fills
// script, runs the library and then reads record. The sets of live handles decide whether a handle
// may be used: a call on any other is noted as a misuse and fails where it can return a result.
// Scripted queues are used up as the calls come. Run reset() before the first handle is made,
// because only it sets the first handle numbers.
Script script;
Record record;

namespace {

const Plat_Socket FIRST_SOCKET = 1000;
const uintptr_t FIRST_EVENT = 0xE000;

Plat_Socket next_socket;
uintptr_t next_event;
// The mask of the last successful Plat_Event_Select for each event, which Plat_Event_Enum reports
// when the test scripted no result.
std::map<Plat_Event, uint32_t> bound_masks;
// Kept apart from the record, so that a test may clear that at any time.
std::set<Plat_Socket> live_sockets;
std::set<Plat_Event> live_events;

bool socket_open(Plat_Socket socket) { return live_sockets.count(socket) != 0; }

bool event_open(Plat_Event event) { return live_events.count(event) != 0; }

// True when the socket is open; records a misuse otherwise.
bool usable_socket(const char *call, Plat_Socket socket) {
    if (socket_open(socket)) return true;
    record.misuses.push_back(std::string(call) + " on socket " + std::to_string(socket));
    return false;
}

// The number is written in decimal, so a second close of the first event, 0xE000, is noted as
// "close on event 57344".
bool usable_event(const char *call, Plat_Event event) {
    if (event_open(event)) return true;
    record.misuses.push_back(std::string(call) + " on event " + std::to_string((uintptr_t)event));
    return false;
}

// Each scripted value serves one call. With a single entry in connect_results, the first connect
// gets it and the second gets the fallback.
template <typename T> T take(std::deque<T> &queue, T fallback) {
    if (queue.empty()) return fallback;
    T value = queue.front();
    queue.pop_front();
    return value;
}

// A scripted failure still appears in the calls but uses up no number and adds no entry to the
// sockets: a success, a failure and a success give 1000, PLAT_SOCKET_BAD and 1001.
Plat_Socket make_socket(Socket_Kind kind, bool fails) {
    record.calls.push_back(kind == PROBE_SOCKET    ? "probe socket"
                           : kind == STREAM_SOCKET ? "stream socket"
                                                   : "datagram socket");
    if (fails) return PLAT_SOCKET_BAD;
    Plat_Socket socket = next_socket++;
    record.sockets.push_back({socket, kind});
    live_sockets.insert(socket);
    return socket;
}

} // namespace

void reset() {
    // Open handles are forgotten here, not closed. Numbering starts over too, so a handle kept
    // from before the reset can equal a new one and must not be used again.
    script = Script();
    record = Record();
    next_socket = FIRST_SOCKET;
    next_event = FIRST_EVENT;
    bound_masks.clear();
    live_sockets.clear();
    live_events.clear();
}

// Numbers only grow between resets and the set is sorted, so the sockets come out in the order
// they were made.
std::vector<Plat_Socket> open_sockets() { return std::vector<Plat_Socket>(live_sockets.begin(), live_sockets.end()); }

std::vector<Plat_Event> open_events() { return std::vector<Plat_Event>(live_events.begin(), live_events.end()); }

std::string dotted(uint32_t address) {
    // Reading the bytes in memory order prints a network-order address correctly on any host: 7F
    // 00 00 01 gives 127.0.0.1.
    const unsigned char *b = (const unsigned char *)&address;
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// Four decimal numbers of 0 to 255 joined by dots.
bool parse_dotted(const std::string &text, uint32_t *address) {
    // The parts gather here first, so that *address stays untouched when the text is refused.
    unsigned char bytes[4];
    const char *p = text.c_str();
    for (int i = 0; i < 4; i++) {
        // Every part needs at least one digit, which refuses empty text and "1..2.3".
        if (*p < '0' || *p > '9') return false;
        unsigned value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (unsigned)(*p++ - '0');
            // Checking after every digit keeps a long run of digits from overflowing: "256" fails
            // at its third digit, as 25 * 10 + 6 is over 255.
            if (value > 255) return false;
        }
        bytes[i] = (unsigned char)value;
        if (i < 3 && *p++ != '.') return false;
    }
    // Anything after the fourth number, as in "1.2.3.4.5", makes the whole text invalid.
    if (*p != 0) return false;
    memcpy(address, bytes, 4);
    return true;
}

uint32_t address_of(const std::string &text) {
    uint32_t address;
    return parse_dotted(text, &address) ? address : PLAT_INADDR_NONE;
}

} // namespace plat_double

using namespace plat_double;

int Plat_Startup(uint16_t requested, uint16_t *granted) {
    record.calls.push_back("startup");
    record.startups++;
    record.requested_version = requested;
    // A failed start-up is counted like any other, but *granted is not written.
    if (script.startup_result != 0) return script.startup_result;
    *granted = script.granted_version;
    return 0;
}

void Plat_Cleanup(void) {
    record.calls.push_back("cleanup");
    record.cleanups++;
}

Plat_Socket Plat_Probe_Socket(void) { return make_socket(PROBE_SOCKET, script.probe_socket_fails); }

Plat_Socket Plat_Stream_Socket(void) { return make_socket(STREAM_SOCKET, script.stream_socket_fails); }

Plat_Socket Plat_Datagram_Socket(void) { return make_socket(DATAGRAM_SOCKET, script.datagram_socket_fails); }

// The socket stays open after a shutdown and still has to be closed.
void Plat_Shutdown(Plat_Socket socket) {
    record.calls.push_back("shutdown");
    if (usable_socket("shutdown", socket)) record.shutdowns.push_back(socket);
}

void Plat_Close_Socket(Plat_Socket socket) {
    record.calls.push_back("close socket");
    // A second close ends here as a misuse, so closed_sockets holds a socket once at most.
    if (!usable_socket("close", socket)) return;
    record.closed_sockets.push_back(socket);
    live_sockets.erase(socket);
}

int Plat_Interface_List(Plat_Socket probe, Plat_Interface *list, uint32_t capacity, uint32_t *count) {
    record.calls.push_back("interface list");
    record.interface_lists++;
    record.interface_capacity = capacity;
    if (!usable_socket("interface list", probe) || script.interface_list_fails) return -1;
    // A list that does not fit fails as a whole, before anything is written: three interfaces with
    // room for two give -1 and leave *count alone.
    if (script.interfaces.size() > capacity) return -1;
    for (size_t i = 0; i < script.interfaces.size(); i++)
        list[i] = {script.interfaces[i].flags, address_of(script.interfaces[i].address),
                   address_of(script.interfaces[i].mask)};
    *count = (uint32_t)script.interfaces.size();
    return 0;
}

Plat_Event Plat_Event_Create(void) {
    record.calls.push_back("create event");
    if (script.event_create_fails) return PLAT_EVENT_BAD;
    Plat_Event event = (Plat_Event)next_event++;
    record.events.push_back(event);
    live_events.insert(event);
    return event;
}

void Plat_Event_Close(Plat_Event event) {
    record.calls.push_back("close event");
    if (!usable_event("close", event)) return;
    record.closed_events.push_back(event);
    live_events.erase(event);
}

int Plat_Event_Select(Plat_Socket socket, Plat_Event event, uint32_t mask) {
    record.calls.push_back("select");
    record.selects.push_back({socket, event, mask});
    // A bad handle returns before a scripted result is taken, so that result waits for the next
    // valid call. If the socket is bad the event is not checked, which leaves one misuse and not
    // two.
    if (!usable_socket("select", socket) || !usable_event("select", event)) return -1;
    int result = take(script.select_results, 0);
    // A failed select keeps the mask bound earlier.
    if (result == 0) bound_masks[event] = mask;
    return result;
}

// Returns at once, whatever the time-out; the value is only recorded.
int Plat_Event_Wait(Plat_Event event, uint32_t timeout_ms) {
    record.calls.push_back("wait");
    record.waits.push_back(timeout_ms);
    if (!usable_event("wait", event)) return PLAT_WAIT_FAILED;
    return take(script.wait_results, (int)PLAT_WAIT_SIGNALLED);
}

int Plat_Event_Enum(Plat_Socket socket, Plat_Event event, uint32_t *events) {
    record.calls.push_back("enum");
    record.enums++;
    if (!usable_socket("enum", socket) || !usable_event("enum", event)) return -1;
    // Without a script, every event in the bound mask is reported as having happened. An event
    // never selected has no mask yet, and the lookup gives 0: success with no events.
    Enum_Result result = take(script.enum_results, Enum_Result{0, bound_masks[event]});
    if (result.result == 0) *events = result.events;
    return result.result;
}

int Plat_Connect(Plat_Socket socket, uint32_t address, uint16_t port) {
    record.calls.push_back("connect");
    // Recorded before the socket is checked, so an attempt on a closed socket shows up here as
    // well as in the misuses.
    record.connects.push_back({socket, dotted(address), port});
    if (!usable_socket("connect", socket)) return PLAT_CONNECT_FAILED;
    return take(script.connect_results, (int)PLAT_CONNECT_PENDING);
}

int Plat_Bind(Plat_Socket socket, uint32_t address, uint16_t port) {
    record.calls.push_back("bind");
    record.binds.push_back({socket, dotted(address), port});
    return usable_socket("bind", socket) && !script.bind_fails ? 0 : -1;
}

int Plat_Send(Plat_Socket socket, const char *data, int length) {
    record.calls.push_back("send");
    if (!usable_socket("send", socket)) return PLAT_IO_FAILED;
    // Holds all the bytes offered, even if the scripted result accepts fewer. With a result of 3
    // for 10 bytes, this entry has all 10, and a retry with the rest adds another of 7.
    record.sent.push_back(std::string(data, (size_t)length));
    return take(script.send_results, length);
}

int Plat_Recv(Plat_Socket socket, char *buffer, int length) {
    record.calls.push_back("recv");
    record.recv_lengths.push_back(length);
    if (!usable_socket("recv", socket) || script.stream.empty()) return PLAT_IO_FAILED;
    // A failing chunk fails one call only; the next call goes on with the chunk behind it.
    if (script.stream.front().fails) {
        script.stream.pop_front();
        return PLAT_IO_FAILED;
    }
    Chunk &chunk = script.stream.front();
    // A negative length counts as no room; cast directly to size_t it would become huge. A chunk
    // of 10 bytes read with room for 4 comes out as 4, 4 and 2.
    size_t n = std::min(chunk.bytes.size(), (size_t)std::max(length, 0));
    memcpy(buffer, chunk.bytes.data(), n);
    chunk.bytes.erase(0, n);
    // A chunk scripted with no bytes returns 0 once and is gone.
    if (chunk.bytes.empty()) script.stream.pop_front();
    return (int)n;
}

int Plat_Send_To(Plat_Socket socket, const char *data, int length, uint32_t address, uint16_t port) {
    record.calls.push_back("send to");
    if (!usable_socket("send to", socket)) return PLAT_IO_FAILED;
    record.datagrams_sent.push_back({std::string(data, (size_t)length), dotted(address), port});
    return take(script.send_to_results, length);
}

int Plat_Recv_From(Plat_Socket socket, char *buffer, int capacity, uint32_t *sender) {
    record.calls.push_back("recv from");
    record.recv_from_capacities.push_back(capacity);
    // The datagram leaves the queue before the socket is checked, so a call on a closed socket
    // uses one up too.
    Datagram datagram = take(script.datagrams, Datagram{true, "", ""});
    if (!usable_socket("recv from", socket) || datagram.fails) return PLAT_IO_FAILED;
    *sender = address_of(datagram.sender);
    size_t n = std::min(datagram.bytes.size(), (size_t)std::max(capacity, 0));
    memcpy(buffer, datagram.bytes.data(), n);
    // The part that fits has been copied and the sender set by now; the remainder is lost with the
    // datagram.
    if (datagram.bytes.size() > n) return PLAT_RECV_TOO_LONG;
    return (int)n;
}

uint32_t Plat_Inet_Addr(const char *text) { return address_of(text); }

int Plat_Resolve(const char *name, uint32_t *address, uint32_t timeout_ms) {
    record.calls.push_back("resolve");
    record.resolved.push_back(name);
    record.resolve_timeouts.push_back(timeout_ms);
    if (script.resolve_fails) return -1;
    auto known = script.names.find(name);
    // A name listed in script.names gives its mapped text; any other must itself be dotted text,
    // so an unlisted host name fails to resolve.
    return parse_dotted(known != script.names.end() ? known->second : std::string(name), address) ? 0 : -1;
}

void Plat_Inet_Ntoa(uint32_t address, char *text) {
    std::string dotted_text = dotted(address);
    // The extra byte is the closing zero, so the caller's buffer needs 16 bytes for the longest
    // address.
    memcpy(text, dotted_text.c_str(), dotted_text.size() + 1);
}

void Plat_Pause(uint32_t ms) {
    record.calls.push_back("pause");
    record.pauses.push_back(ms);
}

int Plat_Add_Static_Arp(uint32_t address, const unsigned char mac[6]) {
    record.calls.push_back("static arp");
    if (script.arp_missing) return PLAT_ARP_MISSING;
    // Six pairs of digits, five dashes and the closing zero: 12 + 5 + 1.
    char text[18];
    snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    record.static_arps.push_back({dotted(address), text});
    return 0;
}

// Not among the calls: a test reads the count and the depth.
void Plat_Lock(void) {
    // Nothing blocks here. A depth of 2 means a nested lock.
    record.locks++;
    record.lock_depth++;
}

// Balanced use ends at 0, and a negative depth shows an unlock without its lock.
void Plat_Unlock(void) { record.lock_depth--; }
