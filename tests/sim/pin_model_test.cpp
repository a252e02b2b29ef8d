// The lines-and-edges model driven by the library's four sequences and by
// sequences the library never sends.
#include <gtest/gtest.h>

#include "pin_model.h"
#include "sequences.h"

using karvel_sim::PinModel;

namespace {

// Feeds nine-byte records straight into a PinModel, with no socket between, and checks the
// five-byte replies and the state left behind. drive cuts the records into steps of nine, drops a
// shorter tail and joins the replies, which scan_data, scan_status and line2 then decode. The last
// argument of the sequence builders decides whether the close latches the outputs. A model keeps
// its state from one drive call to the next, and several tests build on that.
std::vector<uint8_t> drive(PinModel &m, const std::vector<uint8_t> &records) {
    std::vector<uint8_t> replies;
    for (size_t i = 0; i + 9 <= records.size(); i += 9) {
        uint8_t r[5];
        m.apply(&records[i], r);
        replies.insert(replies.end(), r, r + 5);
    }
    return replies;
}

TEST(PinModel, OutputLatchesTheSevenBits) {
    // Only seven bits reach the outputs: 0xD5 gives 0x55 and -1 gives 0x7F. A new model for each
    // value keeps the latch count at 1.
    for (int value : {0x55, 0xD5, -1, 0, 0x2A, 0x40, 0x01}) {
        PinModel m;
        std::vector<uint8_t> replies = drive(m, output_sequence(value, true));
        EXPECT_EQ(replies.size(), 85u);
        EXPECT_EQ(m.outputs(), value & 0x7F) << value;
        EXPECT_EQ(m.latch_count(), 1);
    }
}

TEST(PinModel, ReadOnlyCloseNeverLatches) {
    PinModel m;
    m.set_outputs(0x33);
    drive(m, scan_sequence(0, false));
    drive(m, output_sequence(0x7F, false));
    EXPECT_EQ(m.outputs(), 0x33);
    EXPECT_EQ(m.latch_count(), 0);
}

struct ScanCase {
    int photocouplers, inputs, outputs, data, status;
};

class PinModelScan : public testing::TestWithParam<ScanCase> {};

TEST_P(PinModelScan, ReadsDataAndStatus) {
    const ScanCase &c = GetParam();
    PinModel m;
    m.set_status_nibble(karvel_sim::nibble_for_photocouplers(c.photocouplers));
    m.set_inputs((uint8_t)c.inputs);
    m.set_outputs((uint8_t)c.outputs);
    std::vector<uint8_t> replies = drive(m, scan_sequence(0, false));
    ASSERT_EQ(replies.size(), 100u);
    EXPECT_EQ(scan_data(replies), c.data);
    EXPECT_EQ(scan_status(replies), c.status);
    EXPECT_EQ(m.reported_data(), c.data);
    EXPECT_EQ(m.outputs(), c.outputs);
}

// Photocouplers take the low bits from the inputs and relays the rest from the outputs. With 5
// photocouplers, inputs 0x15 and outputs 0x60 give 0x75, and the status has one bit for each
// photocoupler, 31.
INSTANTIATE_TEST_SUITE_P(Kinds, PinModelScan,
                         testing::Values(ScanCase{0, 0x7F, 0x05, 0x05, 0}, // relays show the latched outputs
                                         ScanCase{1, 0x01, 0x00, 0x01, 1}, ScanCase{3, 0x7F, 0x00, 0x07, 7},
                                         ScanCase{5, 0x15, 0x60, 0x75, 31}, ScanCase{7, 0x5A, 0x00, 0x5A, 127},
                                         ScanCase{7, 0x00, 0x7F, 0x00, 127}));

TEST(PinModel, InOutReadsBeforeItLatches) {
    PinModel m;
    m.set_outputs(0x11);
    std::vector<uint8_t> replies = drive(m, scan_sequence(0x55, true));
    EXPECT_EQ(scan_data(replies), 0x11);
    EXPECT_EQ(m.outputs(), 0x55);
    replies = drive(m, scan_sequence(0, false));
    EXPECT_EQ(scan_data(replies), 0x55);
}

TEST(PinModel, RawNibbleAndUnusedReplies) {
    PinModel m;
    m.set_status_nibble(1); // any nibble but the four gives 127
    std::vector<uint8_t> replies = drive(m, scan_sequence(0, false));
    EXPECT_EQ(scan_status(replies), 127);
    EXPECT_EQ(line2(replies, 10), 0);
    for (int k = 15; k < 20; k++) EXPECT_EQ(line2(replies, k), 0) << k;
}

TEST(PinModel, EveryRecordGetsAReplyWhateverItHolds) {
    PinModel m;
    m.set_outputs(0x2B);
    std::vector<uint8_t> junk;
    for (int i = 0; i < 40; i++) {
        // No first byte here is 27, which starts the hand-written records in these tests: i * 37
        // modulo 256 first reaches 27 at i = 63.
        uint8_t r[9] = {(uint8_t)(i * 37), (uint8_t)i, 1, 2, 3, (uint8_t)(i * 7), 4, 5, 6};
        junk.insert(junk.end(), r, r + 9);
    }
    std::vector<uint8_t> replies = drive(m, junk);
    EXPECT_EQ(replies.size(), 200u);
    // Afterwards the library's sequences still work.
    drive(m, {27, 3, 0, 0, 0, 0, 0, 0, 0}); // settle both lines low
    drive(m, output_sequence(0x0F, true));
    EXPECT_EQ(m.outputs(), 0x0F);
}

TEST(PinModel, MaskSelectsTheLines) {
    PinModel m;
    uint8_t rec[9] = {27, 2, 0, 0, 0, 3, 0, 0, 0}, reply[5];
    m.apply(rec, reply); // only line 1 selected
    EXPECT_EQ(reply[0], 27);
    EXPECT_EQ(reply[1] & 3, 2);
    EXPECT_TRUE(m.line(1));
    EXPECT_FALSE(m.line(0));
}

} // namespace

TEST(PinModel, AnOutputSequenceReportsNoInputs) {
    PinModel m;
    drive(m, scan_sequence(0, false));
    // Drops what the scan reported, so that -1 below shows the output sequence added no report of
    // its own.
    m.clear_report();
    drive(m, output_sequence(0x55, true));
    EXPECT_EQ(m.reported_data(), -1);
    EXPECT_EQ(m.reported_nibble(), -1);
    EXPECT_EQ(m.outputs(), 0x55);
}
