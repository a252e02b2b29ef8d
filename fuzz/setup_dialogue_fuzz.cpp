// The simulator's setup-dialogue checker on any byte stream, fed whole,
// in pieces of any size and a byte at a time: the same lines, outcome,
// reason and settings each way. A finished dialogue holds the whole
// configuration, and its settings are the ones record 1 carries.
#include <string.h>

#include "fuzz_input.h"
#include "setup_dialogue.h"

using karvel_sim::SetupDialogue;

namespace {

struct Outcome {
    std::vector<std::string> lines;
    SetupDialogue dialogue;
};

Outcome feed(const std::string &stream, const std::vector<size_t> &pieces) {
    Outcome out;
    size_t at = 0;
    for (size_t piece : pieces) {
        out.dialogue.feed((const uint8_t *)stream.data() + at, piece, &out.lines);
        at += piece;
    }
    return out;
}

void check_same(const Outcome &a, const Outcome &b) {
    FUZZ_CHECK(a.lines == b.lines);
    FUZZ_CHECK(a.dialogue.finished() == b.dialogue.finished());
    FUZZ_CHECK(a.dialogue.failed() == b.dialogue.failed());
    FUZZ_CHECK(a.dialogue.error() == b.dialogue.error());
    if (!a.dialogue.finished()) return;
    FUZZ_CHECK(a.dialogue.configuration() == b.dialogue.configuration());
    FUZZ_CHECK(a.dialogue.settings().ip == b.dialogue.settings().ip);
    FUZZ_CHECK(a.dialogue.settings().mask_bits == b.dialogue.settings().mask_bits);
    FUZZ_CHECK(a.dialogue.settings().data_port == b.dialogue.settings().data_port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    uint32_t seed = in.word();
    size_t max_piece = 1 + in.byte() % 64;
    std::string stream = in.rest();

    std::vector<std::vector<size_t>> splits = stream_splits(stream.size(), seed, max_piece);
    Outcome whole = feed(stream, splits[0]);
    for (size_t i = 1; i < splits.size(); i++) check_same(whole, feed(stream, splits[i]));

    const SetupDialogue &d = whole.dialogue;
    FUZZ_CHECK(!(d.finished() && d.failed()));
    if (d.finished()) {
        const std::vector<uint8_t> &config = d.configuration();
        FUZZ_CHECK(config.size() == (size_t)karvel_sim::SETUP_CONFIG_SIZE);
        uint32_t ip;
        memcpy(&ip, config.data(), 4);
        FUZZ_CHECK(d.settings().ip == ip);
        FUZZ_CHECK(d.settings().mask_bits == config[6] && d.settings().mask_bits <= 32);
        FUZZ_CHECK(d.settings().data_port == (config[20] | config[21] << 8));
        FUZZ_CHECK(!whole.lines.empty() && whole.lines.front() == "M" && whole.lines.back() == "RS");
    }
    return 0;
}
