// Dv_Set_IPAddress. The unit is reached at its new address from the first
// packet on: a static ARP entry sends that address to the unit's hardware
// address before the probe and the setup dialogue are tried; each platform
// writes arp's command line itself.
#include "assignment.h"

#include <stdio.h>
#include <string.h>

#include "core/state.h"
#include "core/tcp.h"
#include "karvel.h"
#include "text.h"

#define WORK_TEXT_SIZE 20
#define SETUP_BUFFER_SIZE 100
#define MASK_BITS_MAX 32
#define PAUSE_BEFORE_SETTINGS_MS 1
#define PAUSE_AFTER_RECORD_MS 10

#define RECORD_TYPE_DATA 0x10
#define RECORD_TYPE_END 0x01
#define RECORD_CHECK_BYTE 0xFF
#define RECORD_HEADER_SIZE 4

int Tcp_Probe(const char *host_text, int port) {
    int result = Tcp_Connect(host_text, port);
    if (result == 0) return Tcp_Release();
    return result;
}

int Setup_Send_Line(const char *text, int count) {
    int result = Tcp_Send(text, count);
    if (result == 0) result = Tcp_Send("\r", 1);
    return result;
}

// ':' , every byte as two uppercase hexadecimal characters, '\'; no line end.
int Setup_Send_Record(const unsigned char *record, int size) {
    char line[SETUP_LINE_SIZE];
    memset(line, 0, sizeof line);
    line[0] = ':';
    for (int i = 0; i < size; i++) Hex_Byte_Chars(line + 1 + 2 * i, record[i]);
    line[1 + 2 * size] = '\\';
    return Tcp_Send(line, 2 * size + 2);
}

// Fills the header and check byte of a record whose data is already in
// place; gives the record's size.
static int frame_record(unsigned char *record, int data_size, int load_address, unsigned char type) {
    record[0] = (unsigned char)data_size;
    record[1] = (unsigned char)(load_address >> 8);
    record[2] = (unsigned char)load_address;
    record[3] = type;
    record[RECORD_HEADER_SIZE + data_size] = RECORD_CHECK_BYTE;
    return RECORD_HEADER_SIZE + data_size + 1;
}

int Setup_Write_Records(uint32_t address, int mask_bits) {
    static const struct {
        int data_size;
        int load_address;
        unsigned char type;
    } layout[] = {
        {32, 0x0000, RECORD_TYPE_DATA}, {32, 0x0020, RECORD_TYPE_DATA}, {32, 0x0040, RECORD_TYPE_DATA},
        {24, 0x0060, RECORD_TYPE_DATA}, {0, 0x0000, RECORD_TYPE_END},
    };
    unsigned char record[SETUP_RECORD_MAX];
    for (int r = 0; r < 5; r++) {
        memset(record, 0, sizeof record);
        unsigned char *data = record + RECORD_HEADER_SIZE;
        if (r == 0) {
            // The network settings: address in network order, mask bits,
            // the data port low byte first, and three fixed bytes; the
            // rest of the first record is 0.
            memcpy(data, &address, 4);
            data[6] = (unsigned char)mask_bits;
            data[16] = 0x4C;
            data[17] = 0x01;
            data[20] = (unsigned char)(PortNumber & 0xFF);
            data[21] = (unsigned char)((PortNumber >> 8) & 0xFF);
            data[28] = 0xC0;
        }
        int size = frame_record(record, layout[r].data_size, layout[r].load_address, layout[r].type);
        int result = Setup_Send_Record(record, size);
        if (result != 0) return result;
        Plat_Pause(PAUSE_AFTER_RECORD_MS);
    }
    return 0;
}

int Setup_Exchange(const char *host_text, const char *ip_text, int mask_bits) {
    uint32_t address = Plat_Inet_Addr(ip_text);
    if (address == PLAT_INADDR_NONE) return ERR_ILLEGAL_INPUT_PARAMETER;
    int result = Tcp_Connect(host_text, SETUP_PORT);
    if (result != 0) return result;

    // The prompt and the menu are read but not examined.
    char buffer[SETUP_BUFFER_SIZE];
    int length = SETUP_BUFFER_SIZE;
    result = Tcp_Receive(buffer, &length);
    if (result == 0) result = Tcp_Send("M", 1);
    if (result == 0) {
        length = SETUP_BUFFER_SIZE;
        result = Tcp_Receive(buffer, &length);
    }
    if (result != 0) return result;

    // A failed send closes the connection, every later send then fails on
    // its state, and the release reports that as -400.
    Plat_Pause(PAUSE_BEFORE_SETTINGS_MS);
    Setup_Send_Line("S0", 2);
    Setup_Write_Records(address, mask_bits);
    Setup_Send_Line("RS", 2);
    return Tcp_Release();
}

// The new address fits a host network when it has no 1-bit where that
// network's broadcast address has a 0-bit. The last network tried decides
// the failure.
static int network_test(const char *ip_text) {
    int outcome = ERR_INPUTED_IP_MAY_UNREACHABLE;
    for (int slot = 0; slot < BROADCAST_FILLABLE && BroadcastTable[slot][0] != 0; slot++) {
        uint32_t broadcast = Plat_Inet_Addr(BroadcastTable[slot]);
        uint32_t address = Plat_Inet_Addr(ip_text);
        if (address == PLAT_INADDR_NONE) outcome = ERR_ILLEGAL_INPUT_PARAMETER;
        else if ((broadcast & address) == address) return 0;
        else outcome = ERR_INPUTED_IP_MAY_UNREACHABLE;
    }
    return outcome;
}

static int assign(const char *mac_text, const char *ip_text, int mask_bits) {
    // Not opened comes before every argument test.
    if (BroadcastTable[0][0] == 0) return ERR_ILLEGALSTATE_ONCONNECTION;
    unsigned char mac[6];
    if (Mac_Text_Parse(mac_text, mac) != TEXT_VALID || mask_bits < 0 || mask_bits > MASK_BITS_MAX || !ip_text ||
        Ip_Text_Check(ip_text) != TEXT_VALID)
        return ERR_ILLEGAL_INPUT_PARAMETER;
    int result = network_test(ip_text);
    if (result != 0) return result;

    // The text passed its length rule, so it fits its copy; the test
    // above has converted it.
    char ip_copy[WORK_TEXT_SIZE];
    snprintf(ip_copy, sizeof ip_copy, "%s", ip_text);
    // Neither the elevation nor arp's outcome is seen here; a host without
    // arp could not reach the unit at its new address, and is told so.
    if (Plat_Add_Static_Arp(Plat_Inet_Addr(ip_copy), mac) == PLAT_ARP_MISSING) return ERR_ILLEGALSTATE_ONIPSETGET;

    // One attempt at the new address, dropped at once; a time-out there
    // does not stop the assignment.
    result = Tcp_Probe(ip_copy, PROBE_PORT);
    if (result != 0 && result != ERR_TIMEOUT_ONCONNECTION) return result;
    return Setup_Exchange(ip_copy, ip_copy, mask_bits);
}

extern "C" KARVEL_API int KARVEL_CALL Dv_Set_IPAddress(const char *mac_text, const char *ip_text, int mask_bits) {
    Plat_Lock();
    int result = assign(mac_text, ip_text, mask_bits);
    Plat_Unlock();
    return result;
}
