// The four pin-control calls: write the outputs, read inputs and status,
// both in one exchange, and write with the raw replies handed back.
#include <string.h>

#include "karvel.h"
#include "addressing/text.h"
#include "platform/platform.h"
#include "sequences.h"
#include "transaction.h"

#define OUTPUT_LENGTH (OUTPUT_RECORDS * PIN_RECORD_SIZE)
#define OUTPUT_REPLY (OUTPUT_RECORDS * PIN_REPLY_SIZE)
#define SCAN_LENGTH (SCAN_RECORDS * PIN_RECORD_SIZE)
#define SCAN_REPLY (SCAN_RECORDS * PIN_REPLY_SIZE)

// Checks the unit's IP text and makes it the target of the exchange.
static int set_target(const char *ip_text) {
    if (Ip_Text_Check(ip_text) != TEXT_VALID) return ERR_ILLEGAL_INPUT_PARAMETER;
    memcpy(TargetAddress, ip_text, strlen(ip_text) + 1);
    return 0;
}

static int scan(const char *ip_text, int value, int16_t write_outputs, int *data, int *status) {
    if (!data || !status) return ERR_ILLEGAL_INPUT_PARAMETER;
    int result = set_target(ip_text);
    if (result != 0) return result;
    Pin_Build_Scan((int16_t)value, write_outputs);
    int16_t count = SCAN_REPLY;
    result = Pin_Transact(SCAN_LENGTH, &count);
    if (result != 0) return result;
    int16_t scanned_status, scanned_data;
    Pin_Decode_Scan(count, &scanned_status, &scanned_data);
    *data = scanned_data;
    *status = scanned_status;
    return 0;
}

static int output(const char *ip_text, int value) {
    int result = set_target(ip_text);
    if (result != 0) return result;
    Pin_Build_Output((int16_t)value, 1);
    int16_t count = OUTPUT_REPLY;
    return Pin_Transact(OUTPUT_LENGTH, &count);
}

// True for the codes of a connect or a send, before any reply byte of
// this call could arrive.
static bool nothing_received(int result) { return result <= ERR_ILLEGALSTATE_ONCONNECTION && result >= ERR_SENDERR; }

static int output_with_replies(const char *ip_text, int value, unsigned char *buffer, short *count) {
    if (!buffer || !count) return ERR_ILLEGAL_INPUT_PARAMETER;
    int result = set_target(ip_text);
    if (result != 0) return result;
    Pin_Build_Output((int16_t)value, 1);
    int16_t received = OUTPUT_REPLY;
    result = Pin_Transact(OUTPUT_LENGTH, &received);
    // Bytes left in the reply buffer by earlier calls are no answer to
    // this one: a failed connect or send hands back nothing.
    if (nothing_received(result)) received = 0;
    if (received > 0) memcpy(buffer, PinReplyBuffer, (size_t)received);
    *count = received;
    return result;
}

// The exports, each under the library's lock from entry to return.
extern "C" KARVEL_API int KARVEL_CALL Dv_Output(const char *ip_text, int value) {
    Plat_Lock();
    int result = output(ip_text, value);
    Plat_Unlock();
    return result;
}

extern "C" KARVEL_API int KARVEL_CALL Dv_Input(const char *ip_text, int *data, int *status) {
    Plat_Lock();
    int result = scan(ip_text, 0, 0, data, status);
    Plat_Unlock();
    return result;
}

extern "C" KARVEL_API int KARVEL_CALL Dv_InOut(const char *ip_text, int value, int *data, int *status) {
    Plat_Lock();
    int result = scan(ip_text, value, 1, data, status);
    Plat_Unlock();
    return result;
}

extern "C" KARVEL_API int KARVEL_CALL Gpio_InOuts(const char *ip_text, int value, unsigned char *buffer, short *count) {
    Plat_Lock();
    int result = output_with_replies(ip_text, value, buffer, count);
    Plat_Unlock();
    return result;
}
