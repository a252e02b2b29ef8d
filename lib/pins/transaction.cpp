#include "transaction.h"

#include "core/tcp.h"
#include "karvel.h"

// Reads until the expected count has arrived. Each read may take only the
// room left in the reply buffer, so however much a unit sends, nothing is
// written past its end; a surplus is reported as an unexpected read.
int Pin_Receive_All(unsigned char *buffer, int16_t *count) {
    int received = 0;
    for (;;) {
        int length = PIN_REPLY_BUFFER_SIZE - received;
        int result = Tcp_Receive((char *)buffer + received, &length);
        if (result != 0) {
            *count = (int16_t)received;
            return result;
        }
        received += length;
        if (received == *count) return 0;
        if (received > *count) return ERR_UNEXPECTEDEVENT_ONREAD;
    }
}

int Pin_Transact(int16_t length, int16_t *count) {
    int result = Tcp_Connect(TargetAddress, PIN_CONTROL_PORT);
    if (result == 0) result = Tcp_Send((const char *)PinCommandBuffer, length);
    if (result == 0) result = Pin_Receive_All(PinReplyBuffer, count);
    Tcp_Release();
    return result;
}
