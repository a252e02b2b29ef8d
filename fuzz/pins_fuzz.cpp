// The four pin-control exports over the platform double, fed scripted
// connect, wait, event, send results and reply pieces. After every call:
// no handle used after its release or left open, the library ready
// again, success only when exactly the expected reply count arrived,
// outputs untouched on failure, data and status in range and decoded from
// the bytes that arrived, Gpio_InOuts handing back exactly those bytes.
// The reply buffers are exact in size, so a write past one is an overflow.
#include <string.h>

#include <algorithm>
#include <memory>

#include "core/state.h"
#include "double_script.h"
#include "export_checks.h"
#include "fuzz_input.h"
#include "karvel.h"
#include "library_reset.h"
#include "platform_double.h"

using namespace plat_double;

namespace {

enum Export { OUTPUT, INPUT, INOUT, GPIO };

const int DATA_UNTOUCHED = 0x5A5A5A5A, STATUS_UNTOUCHED = -0x5A5A5A5A;
const short COUNT_UNTOUCHED = 0x5A5A;
const unsigned char BUFFER_UNTOUCHED = 0xA5;

void script_transport(FuzzInput &in) {
    uint8_t failures = in.byte();
    script.stream_socket_fails = failures & 0x01;
    script.event_create_fails = failures & 0x02;
    if (failures & 0x04) script.select_results = {-1};
    uint8_t connect = in.byte() % 8;
    if (connect >= 6) script.connect_results = {connect == 6 ? (int)PLAT_CONNECT_DONE : (int)PLAT_CONNECT_FAILED};
    script_waits_and_events(in);
    for (int n = in.byte() % 4; n > 0; n--) {
        uint8_t b = in.byte();
        script.send_results.push_back(b % 4 == 0 ? PLAT_IO_FAILED : b);
    }
    // The rest are reply pieces: a length byte and its bytes, or 0xFF for
    // a failed read.
    while (!in.empty()) {
        uint8_t header = in.byte();
        if (header == 0xFF) script.stream.push_back({true, ""});
        else script.stream.push_back({false, in.bytes(header % 128)});
    }
}

std::string stream_bytes() {
    std::string all;
    for (const Chunk &c : script.stream)
        if (!c.fails) all += c.bytes;
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    reset();
    reset_library();
    SessionState = STATE_READY;

    uint8_t choice = in.byte();
    Export e = (Export)(choice % 4);
    int value = (int)in.word();
    std::string ip = "192.168.1.10";
    if (choice & 0x80) ip = in.bytes(in.byte() % 24).c_str();
    script_transport(in);
    const std::string offered = stream_bytes();

    std::unique_ptr<char[]> ip_text(new char[ip.size() + 1]);
    memcpy(ip_text.get(), ip.c_str(), ip.size() + 1);
    int data_out = DATA_UNTOUCHED, status_out = STATUS_UNTOUCHED;
    short count = COUNT_UNTOUCHED;
    const size_t GPIO_BUFFER = 85;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[GPIO_BUFFER]);
    memset(buffer.get(), BUFFER_UNTOUCHED, GPIO_BUFFER);

    int result = e == OUTPUT  ? Dv_Output(ip_text.get(), value)
                 : e == INPUT ? Dv_Input(ip_text.get(), &data_out, &status_out)
                 : e == INOUT ? Dv_InOut(ip_text.get(), value, &data_out, &status_out)
                              : Gpio_InOuts(ip_text.get(), value, buffer.get(), &count);

    FUZZ_CHECK(pin_code(result));
    FUZZ_CHECK(record.misuses.empty());
    FUZZ_CHECK(open_sockets().empty() && open_events().empty());
    FUZZ_CHECK(SessionState == STATE_READY);
    if (result == ERR_ILLEGAL_INPUT_PARAMETER) FUZZ_CHECK(record.calls.empty());

    const bool scan = e == INPUT || e == INOUT;
    const size_t expected = scan ? 100 : 85;
    const size_t consumed = offered.size() - stream_bytes().size();
    const std::string arrived = offered.substr(0, consumed);
    if (result == 0) {
        FUZZ_CHECK(consumed == expected);
        FUZZ_CHECK(record.sent.size() == 1 && record.sent[0].size() == (scan ? 180u : 153u));
    }
    if (consumed > expected) FUZZ_CHECK(result == ERR_UNEXPECTEDEVENT_ONREAD);

    if (scan && result == 0) {
        check_scan(arrived, data_out, status_out);
    } else {
        FUZZ_CHECK(data_out == DATA_UNTOUCHED && status_out == STATUS_UNTOUCHED);
    }
    if (e == GPIO && result != ERR_ILLEGAL_INPUT_PARAMETER) {
        // Every byte that arrived, up to the 85 of a whole reply.
        FUZZ_CHECK(count == (short)std::min(consumed, GPIO_BUFFER));
        FUZZ_CHECK(memcmp(buffer.get(), arrived.data(), (size_t)count) == 0);
        for (size_t i = (size_t)count; i < GPIO_BUFFER; i++) FUZZ_CHECK(buffer[i] == BUFFER_UNTOUCHED);
    } else {
        FUZZ_CHECK(count == COUNT_UNTOUCHED);
    }
    return 0;
}
