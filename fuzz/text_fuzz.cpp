// The MAC and IP text checks on any text, held in a buffer that ends at
// its terminator, so that a read past the terminator is an overflow.
// An accepted MAC text is spelt again from its six bytes; an accepted IP
// text becomes the pin-control target as it stands; a rejected one
// changes nothing and reaches no platform call.
#include <string.h>

#include <memory>

#include "addressing/text.h"
#include "fuzz_input.h"
#include "karvel.h"
#include "library_reset.h"
#include "platform_double.h"

namespace {

bool ip_character(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '.'; }

void check_mac(const char *text, size_t length) {
    unsigned char mac[6];
    memset(mac, 0xA5, sizeof mac);
    int result = Mac_Text_Parse(text, mac);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result != 0) {
        for (unsigned char b : mac) FUZZ_CHECK(b == 0);
        return;
    }
    FUZZ_CHECK(length == MAC_TEXT_LENGTH);
    char spelt[MAC_TEXT_LENGTH + 1];
    for (int k = 0; k < 6; k++) {
        Hex_Byte_Chars(spelt + 3 * k, mac[k]);
        if (k < 5) spelt[3 * k + 2] = text[2];
    }
    spelt[MAC_TEXT_LENGTH] = 0;
    FUZZ_CHECK(strcmp(spelt, text) == 0);
}

void check_ip(const char *text, size_t length) {
    bool expected = length >= 1 && length <= IP_TEXT_MAX;
    for (size_t i = 0; i < length; i++) expected = expected && ip_character(text[i]);
    int result = Ip_Text_Check(text);
    FUZZ_CHECK(result == (expected ? 0 : -1));

    // Not opened: an accepted text becomes the target and the connection
    // is refused by state; a rejected one is refused before anything.
    plat_double::reset();
    reset_library();
    memset(TargetAddress, 'T', sizeof TargetAddress);
    result = Dv_Output(text, 0x55);
    if (expected) {
        FUZZ_CHECK(result == ERR_ILLEGALSTATE_ONCONNECTION);
        FUZZ_CHECK(strcmp(TargetAddress, text) == 0);
    } else {
        FUZZ_CHECK(result == ERR_ILLEGAL_INPUT_PARAMETER);
        for (char c : TargetAddress) FUZZ_CHECK(c == 'T');
    }
    FUZZ_CHECK(plat_double::record.calls.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t length = strnlen((const char *)data, size);
    std::unique_ptr<char[]> text(new char[length + 1]);
    memcpy(text.get(), data, length);
    text[length] = 0;
    check_mac(text.get(), length);
    check_ip(text.get(), length);

    unsigned char byte = size ? data[0] : 0;
    char pair[2];
    Hex_Byte_Chars(pair, byte);
    FUZZ_CHECK(Hex_Digit_Check(pair[0]) == 0 && Hex_Digit_Check(pair[1]) == 0);
    FUZZ_CHECK(Hex_Pair_Value(pair) == byte);
    return 0;
}
