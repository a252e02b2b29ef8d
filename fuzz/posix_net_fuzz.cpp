// The exports over the real POSIX layer and real sockets, against the
// hostile unit (hostile_unit.h) in this process's own network namespace:
// loopback for the pin port, a veth network for the search. After every
// call: a documented code, returned within the waits the library may
// make, out-values untouched on failure, the library ready again, no
// descriptor left open. The waits are cut to WAIT_MS, so that a unit that
// never answers costs a run 10 ms and not 5 s; the 5000 ms bound itself is
// what the fault matrix checks.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "core/state.h"
#include "export_checks.h"
#include "fd_count.h"
#include "fuzz_input.h"
#include "hostile_unit.h"
#include "karvel.h"
#include "testnet.h"

namespace {

enum Export { OUTPUT, INPUT, INOUT, GPIO, SEARCH, EXPORT_COUNT };

const uint32_t WAIT_MS = 10;
// What a sanitized build on a loaded machine may add to a call.
const long long SLACK_MS = 400;
// The library's own pauses in a search of one network: before the query,
// after it, and after each answer read.
const int SEARCH_PAUSE_MS = 110, ANSWER_PAUSE_MS = 10;
const char *const MAC_TEXT = "00-20-4A-E0-57-57";
const unsigned char MAC[6] = {0x00, 0x20, 0x4A, 0xE0, 0x57, 0x57};

const int DATA_UNTOUCHED = 0x5A5A5A5A, STATUS_UNTOUCHED = -0x5A5A5A5A;
const short COUNT_UNTOUCHED = 0x5A5A;
const unsigned char BUFFER_UNTOUCHED = 0xA5;
const char TEXT_UNTOUCHED = 'I';

hostile::Unit unit;

// The unit's IP text: the pin port, an address that refuses, or digits and
// dots of any length (with a stray letter now and then, which the text
// check refuses). Never a name: a lookup is no business of this target.
std::string target_ip(FuzzInput &in, uint8_t choice) {
    if (choice == 2) return hostile::REFUSING_IP;
    if (choice != 3) return hostile::PIN_IP;
    static const char alphabet[] = "0123456789.G";
    std::string text;
    for (int n = in.byte() % 20; n > 0; n--) text += alphabet[in.byte() % (sizeof alphabet - 1)];
    return text;
}

// Pin steps, a header byte each: below 0x80 a piece of that many bytes
// taken from the input; 0x80-0x9F a pause of up to 31 ms; 0xA0-0xBF a
// half-close; 0xC0-0xDF a reset; 0xE0-0xFF up to 31 well-formed replies.
void script_pin(FuzzInput &in, hostile::Script *script) {
    uint8_t mode = in.byte();
    script->accept = mode % 4 == 3   ? hostile::Script::NEVER
                     : mode % 4 == 2 ? hostile::Script::LATE
                                     : hostile::Script::AT_ONCE;
    script->accept_delay_ms = (mode >> 2) % 48;
    script->read_first = mode & 0x80;
    for (int n = 0; n < 32 && !in.empty(); n++) {
        uint8_t header = in.byte();
        hostile::Step step = {hostile::Step::SEND, "", 0};
        if (header < 0x80) step.bytes = in.bytes(header);
        else if (header < 0xA0) step = {hostile::Step::PAUSE, "", header & 0x1F};
        else if (header < 0xC0) step.kind = hostile::Step::HALF_CLOSE;
        else if (header < 0xE0) step.kind = hostile::Step::RESET;
        else
            for (int k = 0; k < (header & 0x1F); k++) step.bytes += std::string("\x1b\0\0\0\0", 5);
        script->steps.push_back(step);
    }
}

// Answers, two bytes each and then their bytes: a pause of up to 15 ms and
// the sender in the first; in the second, by its top two bits, a length of
// 0 to 1,400 (two more bytes), a 30-byte answer of another unit, one that
// carries the wanted address, or 0 to 63 bytes.
void script_answers(FuzzInput &in, hostile::Script *script) {
    for (int n = 0; n < 12 && !in.empty(); n++) {
        uint8_t first = in.byte(), second = in.byte();
        hostile::Answer answer = {first & 0x0F, (first >> 4) % hostile::SENDER_COUNT, ""};
        int kind = second >> 6;
        if (kind == 0) answer.bytes = in.bytes((size_t)(in.byte() | in.byte() << 8) % 1401);
        else if (kind == 1) answer.bytes = in.bytes(30);
        else if (kind == 2) answer.bytes = in.bytes(24) + std::string((const char *)MAC, 6);
        else answer.bytes = in.bytes((size_t)(second & 0x3F));
        script->answers.push_back(answer);
    }
}

bool wanted_answer(const std::string &bytes) { return bytes.size() == 30 && memcmp(bytes.data() + 24, MAC, 6) == 0; }

void check_search(FuzzInput &in, uint8_t flags) {
    hostile::Script script;
    int capacity = (int8_t)in.byte();
    script_answers(in, &script);
    size_t room = (size_t)std::max(capacity, 16);
    std::unique_ptr<char[]> ip_text(new char[room]);
    memset(ip_text.get(), TEXT_UNTOUCHED, room);
    int length = capacity;

    int before = open_descriptor_count();
    unit.play(script);
    long long start = hostile::monotonic_ms();
    int result =
        Dv_Get_IPAddress(MAC_TEXT, (flags & 0x10) ? nullptr : ip_text.get(), (flags & 0x20) ? nullptr : &length);
    long long took = hostile::monotonic_ms() - start;
    unit.finish();
    long long unit_ms = unit.last_sent_ms() - start;

    FUZZ_CHECK(discovery_code(result));
    FUZZ_CHECK(SessionState == STATE_READY);
    FUZZ_CHECK(open_descriptor_count() == before);
    // Each answer read restarts the wait; the last wait may run out.
    FUZZ_CHECK(took <= SEARCH_PAUSE_MS + (long long)script.answers.size() * ANSWER_PAUSE_MS + unit_ms +
                           2 * (long long)WAIT_MS + SLACK_MS);
    if ((flags & 0x30) || capacity < 16) {
        FUZZ_CHECK(result == ERR_ILLEGAL_INPUT_PARAMETER);
        FUZZ_CHECK(length == capacity);
        for (size_t i = 0; i < room; i++) FUZZ_CHECK(ip_text[i] == TEXT_UNTOUCHED);
        return;
    }
    if (result != 0) {
        FUZZ_CHECK(length == capacity);
        FUZZ_CHECK(ip_text[0] == 0);
        return;
    }
    // Answers of 30 bytes from other units are passed over; the search
    // ends at the first of another length or at the wanted one.
    size_t k = 0;
    while (k < script.answers.size() && script.answers[k].bytes.size() == 30 && !wanted_answer(script.answers[k].bytes))
        k++;
    FUZZ_CHECK(k < script.answers.size() && wanted_answer(script.answers[k].bytes));
    FUZZ_CHECK(strcmp(ip_text.get(), hostile::SENDER_IPS[script.answers[k].sender]) == 0);
    FUZZ_CHECK(length == (int)strlen(ip_text.get()));
}

void check_pins(FuzzInput &in, Export e, uint8_t flags) {
    int value = (int)in.word();
    std::string ip = target_ip(in, (flags >> 3) & 3);
    hostile::Script script;
    script_pin(in, &script);

    int data = DATA_UNTOUCHED, status = STATUS_UNTOUCHED;
    short count = COUNT_UNTOUCHED;
    const size_t GPIO_BUFFER = 85;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[GPIO_BUFFER]);
    memset(buffer.get(), BUFFER_UNTOUCHED, GPIO_BUFFER);

    int before = open_descriptor_count();
    unit.play(script);
    long long start = hostile::monotonic_ms();
    int result = e == OUTPUT  ? Dv_Output(ip.c_str(), value)
                 : e == INPUT ? Dv_Input(ip.c_str(), &data, &status)
                 : e == INOUT ? Dv_InOut(ip.c_str(), value, &data, &status)
                              : Gpio_InOuts(ip.c_str(), value, buffer.get(), &count);
    long long took = hostile::monotonic_ms() - start;
    const std::string sent = unit.finish();
    long long unit_ms = unit.last_sent_ms() - start;

    FUZZ_CHECK(pin_code(result));
    FUZZ_CHECK(SessionState == STATE_READY);
    FUZZ_CHECK(open_descriptor_count() == before);
    // The connect wait, then the reads: each wait ends when the unit's
    // next piece comes, and the last may run out.
    FUZZ_CHECK(took <= unit_ms + 2 * (long long)WAIT_MS + SLACK_MS);

    const bool scan = e == INPUT || e == INOUT;
    const size_t expected = scan ? 100 : 85;
    if (result == 0) FUZZ_CHECK(sent.size() >= expected);
    if (scan && result == 0) check_scan(sent.substr(0, expected), data, status);
    else FUZZ_CHECK(data == DATA_UNTOUCHED && status == STATUS_UNTOUCHED);
    if (e == GPIO && result != ERR_ILLEGAL_INPUT_PARAMETER) {
        // The bytes that arrived, up to 85, in the order the unit sent them.
        FUZZ_CHECK(count >= 0 && (size_t)count <= GPIO_BUFFER && (size_t)count <= sent.size());
        if (result == 0) FUZZ_CHECK((size_t)count == expected);
        if (result <= ERR_ILLEGALSTATE_ONCONNECTION && result >= ERR_SENDERR) FUZZ_CHECK(count == 0);
        FUZZ_CHECK(memcmp(buffer.get(), sent.data(), (size_t)count) == 0);
        for (size_t i = (size_t)count; i < GPIO_BUFFER; i++) FUZZ_CHECK(buffer[i] == BUFFER_UNTOUCHED);
    } else {
        FUZZ_CHECK(count == COUNT_UNTOUCHED);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A namespace of this process's own: loopback, and one veth network
    // whose broadcast address is the one the library searches.
    std::string error;
    bool ready =
        karvel_sim::enter_private_network(&error) &&
        karvel_sim::run_command({"ip", "link", "add", "kvfuzz0", "type", "veth", "peer", "name", "kvfuzz1"}) == 0 &&
        karvel_sim::run_command({"ip", "addr", "add", hostile::HOST_CIDR, "dev", "kvfuzz0"}) == 0 &&
        karvel_sim::run_command({"ip", "link", "set", "kvfuzz1", "up"}) == 0 &&
        karvel_sim::run_command({"ip", "link", "set", "kvfuzz0", "up"}) == 0;
    if (!ready) error = "cannot build the test network " + error;
    if (ready) ready = unit.start(&error);
    int opened = ready ? Dv_Open() : -1;
    if (!ready || opened != 0) {
        fprintf(stderr, "posix_net_fuzz: %s (Dv_Open %d)\n", error.c_str(), opened);
        exit(1);
    }
    NetTimeout = WAIT_MS;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    uint8_t flags = in.byte();
    Export e = (Export)((flags & 7) % EXPORT_COUNT);
    if (e == SEARCH) check_search(in, flags);
    else check_pins(in, e, flags);
    return 0;
}
