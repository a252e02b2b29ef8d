// The few socket calls that test_sockets.cpp is built on, one
// implementation per platform (test_sockets_posix.cpp,
// test_sockets_winsock.cpp). A handle is -1 when there is none.
#ifndef KARVEL_TESTS_SOCKET_CALLS_H
#define KARVEL_TESTS_SOCKET_CALLS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace karvel_test {
namespace calls {

enum Kind { STREAM, DATAGRAM };

// A socket bound to address:port (port 0: any free one), or -1.
intptr_t bound(Kind kind, const char *address, uint16_t port, uint16_t *bound_port);
bool listen(intptr_t handle);
bool readable(intptr_t handle, int timeout_ms);
intptr_t accept(intptr_t listener);
// Bytes sent or received, or -1 (0 from recv: the other side closed).
long send(intptr_t handle, const char *data, size_t size);
long recv(intptr_t handle, char *data, size_t size);
// The sender's address as the platform holds it.
long recv_from(intptr_t handle, char *data, size_t size, std::string *sender);
void send_to(intptr_t handle, const std::string &data, const std::string &to);
void close(intptr_t handle);

} // namespace calls
} // namespace karvel_test

#endif
