// The Winsock platform layer itself, where its events differ from the
// plain system calls.
#include <gtest/gtest.h>

#include <winsock2.h>

#include "platform/platform.h"
#include "test_sockets.h"

namespace {

// Waits (bounded) until data has reached the socket, without taking it.
bool data_arrived(Plat_Socket socket) {
    for (int tries = 0; tries < 2000; tries++) {
        u_long bytes = 0;
        if (ioctlsocket((SOCKET)socket, FIONREAD, &bytes) == 0 && bytes > 0) return true;
        Sleep(1);
    }
    return false;
}

} // namespace

// A unit that greets on connect can have its greeting arrive before the
// connect event is read; that reading must not swallow the read event.
TEST(WinPlatformTest, DataThatCameWithTheConnectStaysReadable) {
    karvel_test::TcpListener listener;
    Plat_Socket socket = Plat_Stream_Socket();
    Plat_Event event = Plat_Event_Create();
    ASSERT_NE(socket, PLAT_SOCKET_BAD);
    ASSERT_NE(event, PLAT_EVENT_BAD);
    ASSERT_EQ(Plat_Event_Select(socket, event, PLAT_FD_READ | PLAT_FD_CONNECT | PLAT_FD_CLOSE), 0);
    ASSERT_NE(Plat_Connect(socket, Plat_Inet_Addr("127.0.0.1"), listener.port()), PLAT_CONNECT_FAILED);
    karvel_test::TcpConnection peer = listener.accept();
    ASSERT_TRUE(peer.send("prompt"));
    ASSERT_TRUE(data_arrived(socket));

    uint32_t events = 0;
    ASSERT_EQ(Plat_Event_Wait(event, 5000), PLAT_WAIT_SIGNALLED);
    ASSERT_EQ(Plat_Event_Enum(socket, event, &events), 0);
    EXPECT_TRUE(events & PLAT_FD_CONNECT);

    // The next wait, as a receive makes it, finds the data at once.
    events = 0;
    EXPECT_EQ(Plat_Event_Wait(event, 0), PLAT_WAIT_SIGNALLED);
    ASSERT_EQ(Plat_Event_Enum(socket, event, &events), 0);
    EXPECT_TRUE(events & PLAT_FD_READ);
    char buffer[16];
    EXPECT_EQ(Plat_Recv(socket, buffer, sizeof buffer), 6);
    // Taken, the data no longer signals.
    EXPECT_EQ(Plat_Event_Wait(event, 0), PLAT_WAIT_TIMEOUT);

    Plat_Close_Socket(socket);
    Plat_Event_Close(event);
}
