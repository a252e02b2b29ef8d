// Dv_Get_IPAddress: the query goes to each broadcast address in turn; the
// unit's IP address is the sender of the answer that carries its hardware
// address, not anything written in the answer.
#include "discovery.h"

#include "core/state.h"
#include "core/udp.h"
#include "karvel.h"
#include "text.h"

#define REPLY_BUFFER_SIZE 100
#define SENDER_TEXT_SIZE 20
#define IP_TEXT_CAPACITY_MIN 16
#define PAUSE_BEFORE_QUERY_MS 100
#define PAUSE_AFTER_EXCHANGE_MS 10

int Disc_Send_Query(const char *address_text) {
    unsigned char query[DISCOVERY_QUERY_SIZE];
    int length = Disc_Query(query);
    int result = Udp_Send(address_text, DISCOVERY_PORT, (const char *)query, length);
    Plat_Pause(PAUSE_AFTER_EXCHANGE_MS);
    return result;
}

int Disc_Read_Reply(const unsigned char mac[6], char *sender_text, unsigned char *match) {
    char reply[REPLY_BUFFER_SIZE];
    int result = Udp_Receive(reply, REPLY_BUFFER_SIZE, DISCOVERY_REPLY_SIZE, sender_text);
    if (result == ERR_UDP_TIMEOUT_ONREAD) {
        Udp_Release();
        return result;
    }
    if (result != 0) return result;
    unsigned char carried[6];
    Disc_Answer_Mac((const unsigned char *)reply, DISCOVERY_REPLY_SIZE, carried);
    *match = 1;
    for (int k = 0; k < 6; k++)
        if (carried[k] != mac[k]) *match = 0;
    Plat_Pause(PAUSE_AFTER_EXCHANGE_MS);
    return 0;
}

// Copies the sender text with its NUL, never more than capacity bytes;
// gives the number of characters before the NUL.
static int copy_sender(char *ip_text, int capacity, const char *sender) {
    int i = 0;
    while (i < capacity) {
        ip_text[i] = sender[i];
        if (sender[i] == 0) break;
        i++;
    }
    return i;
}

extern "C" KARVEL_API int KARVEL_CALL Dv_Get_IPAddress(const char *mac_text, char *ip_text, int *length) {
    unsigned char mac[6];
    if (Mac_Text_Parse(mac_text, mac) != 0) return ERR_ILLEGAL_INPUT_PARAMETER;
    if (!length || *length < IP_TEXT_CAPACITY_MIN) return ERR_ILLEGAL_INPUT_PARAMETER;
    if (!ip_text) return ERR_ILLEGAL_INPUT_PARAMETER;

    ip_text[0] = 0;
    // An empty table: the library was not opened.
    int result = ERR_ILLEGALSTATE_ONCONNECTION;
    char sender[SENDER_TEXT_SIZE];
    for (int slot = 0; slot < BROADCAST_FILLABLE && BroadcastTable[slot][0] != 0; slot++) {
        Plat_Pause(PAUSE_BEFORE_QUERY_MS);
        result = Disc_Send_Query(BroadcastTable[slot]);
        if (result != 0) {
            Udp_Release();
            continue;
        }
        // Answers of other units are dropped; the search on this network
        // ends with the wanted answer or with the first failed read.
        for (;;) {
            unsigned char match = 0;
            result = Disc_Read_Reply(mac, sender, &match);
            if (result != 0) {
                if (result == ERR_UDP_TIMEOUT_ONREAD) result = ERR_DEVICE_NOTFOUND;
                Udp_Release();
                break;
            }
            if (match) {
                *length = copy_sender(ip_text, *length, sender);
                Udp_Release();
                return 0;
            }
        }
    }
    return result;
}
