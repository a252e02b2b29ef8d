/*
 * karvel.h - host interface of the Karvel library, which drives Pelmo
 * network I/O units: seven channels, each a relay output or a
 * photocoupler input, reached over TCP and UDP.
 *
 * Every function returns 0 on success or one of the negative ERR_ codes
 * of karvel_codes.h (Dv_Get_PortNo alone returns a plain value). Calls block the
 * calling thread. Each network wait ends after at most 5000 ms, and a call
 * can make several waits: one per piece of a unit's reply, one per answer
 * and per network during a search, one per step of an assignment. A unit
 * that trickles its reply can therefore make a call last longer than
 * 5000 ms. The library state is process-wide, and the calls are
 * serialised: a call made while another thread's is under way waits until
 * that one has returned.
 *
 * Usable from C and C++. On 32-bit Windows the functions use the stdcall
 * convention; Dv_Set_IPAddress is exported there as "_Dv_Set_IPAddress@12".
 * On 64-bit Windows, with its one convention, every function is exported
 * by its plain name and "_Dv_Set_IPAddress@12" is a second name of
 * Dv_Set_IPAddress. Pointers to the functions, for binding them by name,
 * are declared with KARVEL_CALL.
 */
#ifndef KARVEL_H
#define KARVEL_H

#include "karvel_codes.h"

#if defined(_WIN32) && !defined(_WIN64)
#define KARVEL_CALL __stdcall
#else
#define KARVEL_CALL
#endif

#ifndef KARVEL_API
#if defined(_WIN32)
#define KARVEL_API
#elif defined(__GNUC__)
#define KARVEL_API __attribute__((visibility("default")))
#else
#define KARVEL_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: ERR_WSASTARTUPFAIL = -10 and the rest, each with its
 * description, as karvel_codes.h lists them. */
enum {
#define KARVEL_ENUM_ENTRY_(name, value, description) name = value,
    KARVEL_CODE_MAP(KARVEL_ENUM_ENTRY_)
#undef KARVEL_ENUM_ENTRY_
};

/* Starts networking and lists the host's broadcast addresses.
 * 0, or -10/-11 (start-up), -12/-13/-14 (interface list). */
KARVEL_API int KARVEL_CALL Dv_Open(void);

/* Starts networking without the interface list; the text at address (at
 * most 16 bytes, none after its terminator; may be null) is kept but not
 * used. 0, -10 or -11. */
KARVEL_API int KARVEL_CALL Dv_OpenEx(const char *address);

/* Stops networking and empties the broadcast list. Always 0. */
KARVEL_API int KARVEL_CALL Dv_Close(void);

/* Copies the version text "Karvel.DLL Rev. 2.001" into buffer. *length
 * holds the capacity; it becomes 21 when the whole text and its NUL fit,
 * and stays as it was when the text is cut (no NUL then). A negative
 * capacity writes nothing and gives 0. -1005 for capacity 0 or a null
 * buffer. */
KARVEL_API int KARVEL_CALL Dv_Get_DllVersion(char *buffer, int *length);

/* Sets the data port written into a unit by Dv_Set_IPAddress (10001 at
 * load). -1005, and the setting kept, for a value outside 1..65535. */
KARVEL_API int KARVEL_CALL Dv_Set_PortNo(int port);

/* The current port setting (not a result code). */
KARVEL_API int KARVEL_CALL Dv_Get_PortNo(void);

/* Finds the IP address of the unit with hardware address mac_text
 * ("00-20-4A-E0-57-57" or with ':'), searching every host network.
 * *length: capacity of ip_text on entry (at least 16), text length on
 * success. 0; -1005 for bad arguments; -100 when not opened with Dv_Open;
 * -1008 when no unit answered; or a transport code. */
KARVEL_API int KARVEL_CALL Dv_Get_IPAddress(const char *mac_text, char *ip_text, int *length);

/* Gives the unit mac_text the address ip_text with mask_bits (0..32)
 * netmask bits and the port of Dv_Set_PortNo. 0; -100 when not opened;
 * -1005 for bad arguments; -1007 when ip_text fits no host network;
 * -400 when writing the configuration failed; or a transport code. */
KARVEL_API int KARVEL_CALL Dv_Set_IPAddress(const char *mac_text, const char *ip_text, int mask_bits);

/* Writes bits 0..6 of value to the unit's outputs. 0, -1005 for a bad IP
 * text, or a transport code. */
KARVEL_API int KARVEL_CALL Dv_Output(const char *ip_text, int value);

/* Reads the input data (0..127) and the status code (0, 1, 7, 31, 127);
 * both are written only on success. */
KARVEL_API int KARVEL_CALL Dv_Input(const char *ip_text, int *data, int *status);

/* Writes value and reads data and status in one exchange. */
KARVEL_API int KARVEL_CALL Dv_InOut(const char *ip_text, int value, int *data, int *status);

/* Writes value like Dv_Output and hands back the raw reply bytes (85 on
 * success) in buffer, which holds at least 85 bytes, and their number in
 * *count, also on a failure after the connection was made. */
KARVEL_API int KARVEL_CALL Gpio_InOuts(const char *ip_text, int value, unsigned char *buffer, short *count);

#ifdef __cplusplus
}
#endif

#endif
