// The simulator's pin-record stream on any bytes, taken whole and in
// pieces of any size as a connection's reads bring them: the same replies
// and the same unit afterwards. Every whole record gets one 5-byte reply
// that echoes its command and shows only the three lines.
#include <string.h>

#include "fuzz_input.h"
#include "pin_model.h"

using karvel_sim::PIN_RECORD_SIZE;
using karvel_sim::PIN_REPLY_SIZE;
using karvel_sim::PinModel;

namespace {

struct Outcome {
    PinModel model;
    std::vector<uint8_t> replies;
};

// As a pin connection serves them: the bytes received so far, of which
// the whole records not yet answered are applied after each read.
Outcome serve(uint8_t inputs, uint8_t outputs, int nibble, const std::string &stream,
              const std::vector<size_t> &pieces) {
    Outcome out;
    out.model.set_inputs(inputs);
    out.model.set_outputs(outputs);
    out.model.set_status_nibble(nibble);
    std::vector<uint8_t> received;
    size_t done = 0, at = 0;
    for (size_t piece : pieces) {
        received.insert(received.end(), stream.begin() + (long)at, stream.begin() + (long)(at + piece));
        at += piece;
        done += out.model.apply_records(received.data() + done, received.size() - done, &out.replies);
    }
    return out;
}

void check_same(const Outcome &a, const Outcome &b) {
    FUZZ_CHECK(a.replies == b.replies);
    FUZZ_CHECK(a.model.outputs() == b.model.outputs());
    FUZZ_CHECK(a.model.latch_count() == b.model.latch_count());
    FUZZ_CHECK(a.model.reported_data() == b.model.reported_data());
    FUZZ_CHECK(a.model.reported_nibble() == b.model.reported_nibble());
    for (int line = 0; line < 3; line++) FUZZ_CHECK(a.model.line(line) == b.model.line(line));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    uint32_t seed = in.word();
    size_t max_piece = 1 + in.byte() % 64;
    uint8_t inputs = in.byte(), outputs = in.byte();
    int nibble = in.byte() % 16;
    std::string stream = in.rest();

    std::vector<std::vector<size_t>> splits = stream_splits(stream.size(), seed, max_piece);
    Outcome whole = serve(inputs, outputs, nibble, stream, splits[0]);
    for (size_t i = 1; i < splits.size(); i++) check_same(whole, serve(inputs, outputs, nibble, stream, splits[i]));

    size_t records = stream.size() / PIN_RECORD_SIZE;
    FUZZ_CHECK(whole.replies.size() == records * PIN_REPLY_SIZE);
    for (size_t k = 0; k < records; k++) {
        const uint8_t *reply = whole.replies.data() + k * PIN_REPLY_SIZE;
        FUZZ_CHECK(reply[0] == (uint8_t)stream[k * PIN_RECORD_SIZE]);
        FUZZ_CHECK(reply[1] < 8 && reply[2] == 0 && reply[3] == 0 && reply[4] == 0);
    }
    FUZZ_CHECK((whole.model.outputs() & 0x80) == 0);
    return 0;
}
