// Dv_Open and Dv_Get_IPAddress over the platform double: interface lists
// of any size, datagrams of any length and sender, any capacity. The
// answer buffer is exactly as large as the capacity given, so a write past
// it is an overflow. After every call: the text terminated within the
// capacity and as long as the length says, the sender of the one matching
// answer read and no other, arguments refused before anything is sent,
// no handle used after its release or left open, the library ready again.
#include <string.h>

#include <algorithm>
#include <memory>

#include "addressing/text.h"
#include "core/state.h"
#include "double_script.h"
#include "export_checks.h"
#include "fuzz_input.h"
#include "karvel.h"
#include "library_reset.h"
#include "platform_double.h"

using namespace plat_double;

namespace {

const char *const MAC_TEXT = "00-20-4A-E0-57-57";
const char UNTOUCHED = 'I';

// The hardware address asked for, as bytes.
unsigned char wanted[6];

bool matches(const Datagram &d) {
    return !d.fails && d.bytes.size() == 30 && memcmp(d.bytes.data() + 24, wanted, 6) == 0;
}

void script_interfaces(FuzzInput &in) {
    for (int n = in.byte() % 24; n > 0; n--) {
        uint32_t flags = in.byte() & 0x1F;
        std::string address = dotted(in.word());
        script.interfaces.push_back({flags, address, dotted(in.word())});
    }
}

void script_transport(FuzzInput &in) {
    for (int n = in.byte() % 4; n > 0; n--) {
        uint8_t b = in.byte() % 4;
        script.send_to_results.push_back(b == 0 ? PLAT_IO_FAILED : b == 1 ? 3 : 4);
    }
    script_waits_and_events(in);
    // The rest are datagrams: a header, the sender and the bytes. Header
    // 0xFF: a failed read; else by its top two bits: 0 a length of 0 to
    // 63, 1 an answer of 30 bytes, 2 one that carries the wanted hardware
    // address, 3 a length of 64 to 316, longer than the library's buffer.
    while (!in.empty()) {
        uint8_t header = in.byte();
        if (header == 0xFF) {
            script.datagrams.push_back({true, "", ""});
            continue;
        }
        int kind = header >> 6, low = header & 0x3F;
        size_t length = kind == 0 ? (size_t)low : kind == 3 ? 64 + 4 * (size_t)low : 30;
        std::string sender = dotted(in.word());
        std::string bytes = kind == 2 ? in.bytes(24) + std::string((const char *)wanted, 6) : in.bytes(length);
        script.datagrams.push_back({false, bytes, sender});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    reset();
    reset_library();

    uint8_t flags = in.byte();
    std::string mac = MAC_TEXT;
    if (flags & 0x08) mac = in.bytes(18).c_str();
    bool mac_good = Mac_Text_Parse(mac.c_str(), wanted) == 0;
    int capacity = (int8_t)in.byte();
    script_interfaces(in);
    bool opened = false;
    if (!(flags & 0x01)) {
        int open = Dv_Open();
        FUZZ_CHECK(open == 0 || open == ERR_WSAIOCTLONINFO || open == ERR_NONETWORKINTERFACEONINFO);
        opened = open == 0;
    }
    for (int slot = 0; slot < BROADCAST_SLOTS; slot++)
        FUZZ_CHECK(memchr(BroadcastTable[slot], 0, BROADCAST_SLOT_SIZE) != nullptr);
    FUZZ_CHECK(BroadcastTable[BROADCAST_FILLABLE][0] == 0);
    FUZZ_CHECK(opened == (BroadcastTable[0][0] != 0));
    script_transport(in);
    const std::deque<Datagram> offered = script.datagrams;
    record = Record();

    std::unique_ptr<char[]> mac_text(new char[mac.size() + 1]);
    memcpy(mac_text.get(), mac.c_str(), mac.size() + 1);
    size_t room = (size_t)std::max(capacity, 16);
    std::unique_ptr<char[]> ip_text(new char[room]);
    memset(ip_text.get(), UNTOUCHED, room);
    int length = capacity;
    int result =
        Dv_Get_IPAddress(mac_text.get(), (flags & 0x02) ? nullptr : ip_text.get(), (flags & 0x04) ? nullptr : &length);

    FUZZ_CHECK(discovery_code(result));
    FUZZ_CHECK(record.misuses.empty());
    FUZZ_CHECK(open_sockets().empty() && open_events().empty());
    FUZZ_CHECK(SessionState == (opened ? STATE_READY : STATE_CLOSED));
    bool arguments_good = mac_good && !(flags & 0x06) && capacity >= 16;
    if (!arguments_good) {
        FUZZ_CHECK(result == ERR_ILLEGAL_INPUT_PARAMETER);
        FUZZ_CHECK(record.calls.empty());
        FUZZ_CHECK(length == capacity);
        for (size_t i = 0; i < room; i++) FUZZ_CHECK(ip_text[i] == UNTOUCHED);
        return 0;
    }
    if (!opened) FUZZ_CHECK(result == ERR_ILLEGALSTATE_ONCONNECTION && record.calls.empty());

    // The answers read, in order; the search ends at the first match.
    size_t read = offered.size() - script.datagrams.size();
    int first_match = -1;
    for (size_t i = 0; i < read && first_match < 0; i++)
        if (matches(offered[i])) first_match = (int)i;
    if (result == 0) {
        FUZZ_CHECK(first_match >= 0 && (size_t)first_match == read - 1);
        const char *end = (const char *)memchr(ip_text.get(), 0, (size_t)capacity);
        FUZZ_CHECK(end != nullptr);
        FUZZ_CHECK(length == end - ip_text.get());
        FUZZ_CHECK(offered[(size_t)first_match].sender == ip_text.get());
    } else {
        FUZZ_CHECK(first_match < 0);
        FUZZ_CHECK(length == capacity);
        FUZZ_CHECK(ip_text[0] == 0);
    }
    return 0;
}
