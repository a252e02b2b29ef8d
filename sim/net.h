// Small POSIX socket helpers of the simulator: addresses as text, bound
// sockets, waits that a stop descriptor can cut short.
#ifndef KARVEL_SIM_NET_H
#define KARVEL_SIM_NET_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace karvel_sim {

// Dotted IPv4 text <-> address in network byte order. Strict: four parts 0-255.
bool parse_ipv4(const std::string &text, uint32_t *address);
std::string ipv4_text(uint32_t address);
// Six hexadecimal pairs joined by '-' or ':' (either case).
bool parse_mac(const std::string &text, uint8_t mac[6]);
std::string mac_text(const uint8_t mac[6]); // "00-20-4A-E0-57-57"
uint32_t prefix_mask(int bits);             // network byte order

// A non-blocking TCP listener at address:port (port 0: any). -1 and a
// message on failure. Accepted sockets block.
int tcp_listen(uint32_t address, int port, std::string *error);
// A UDP socket bound at address:port. -1 and a message on failure.
int udp_bind(uint32_t address, int port, bool reuse, std::string *error);
int bound_port(int fd);
std::string peer_text(int fd);
std::string local_address_text(int fd);

enum class Wait { ready, timeout, stopped };
// Waits for fd to be readable, at most timeout_ms (-1: no limit), unless
// stop_fd becomes readable first.
Wait wait_readable(int fd, int stop_fd, int timeout_ms);
// Pauses ms milliseconds; false when stop_fd became readable.
bool pause_ms(int stop_fd, int ms);
bool send_all(int fd, const uint8_t *data, size_t size);
void close_fd(int &fd);

// The interface of the calling thread's namespace that holds address,
// and that address's prefix length. False when no interface holds it.
bool find_interface(uint32_t address, std::string *name, int *prefix);
// The hardware address of the interface name in the calling thread's namespace.
bool interface_mac(const std::string &name, uint8_t mac[6]);
// True when address is one of the calling thread's namespace's own.
bool is_local_address(uint32_t address);

} // namespace karvel_sim

#endif
