// The record sequences as bytes in the command buffer, and the decoding
// of line 2 from the reply buffer.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "pins/sequences.h"
#include "pins/transaction.h"

namespace {

// The state byte of each of the first n records.
std::vector<int> states(int n) {
    std::vector<int> out;
    for (int k = 0; k < n; k++) out.push_back(PinCommandBuffer[PIN_RECORD_SIZE * k + 5]);
    return out;
}

// The expected frame takes its state byte from the record itself, so this checks only the other
// eight bytes; states() covers the ninth.
void expect_record_frames(int n) {
    for (int k = 0; k < n; k++) {
        const unsigned char *r = PinCommandBuffer + PIN_RECORD_SIZE * k;
        const unsigned char frame[9] = {27, 3, 0, 0, 0, r[5], 0, 0, 0};
        EXPECT_EQ(memcmp(r, frame, 9), 0) << "record " << k;
    }
}

// Sets line 2 (bit 2 of byte 1) in the given replies, clears it elsewhere.
void set_line2(std::initializer_list<int> replies) {
    // With the other bits set, a decoder that looked at the wrong one would find it set in every
    // reply.
    memset(PinReplyBuffer, 0xFB, sizeof PinReplyBuffer); // every other bit set
    for (int j : replies) PinReplyBuffer[PIN_REPLY_SIZE * j + 1] |= 0x04;
}

} // namespace

TEST(PinRecord, WritesNineBytesAtTheOffsetOnly) {
    // The filler shows any write outside bytes 9 to 17, the second record.
    memset(PinCommandBuffer, 0xEE, sizeof PinCommandBuffer);
    Pin_Put_Record(9, 27, 2);
    const unsigned char expected[9] = {0x1B, 0x03, 0, 0, 0, 0x02, 0, 0, 0};
    EXPECT_EQ(memcmp(PinCommandBuffer + 9, expected, 9), 0);
    for (int i = 0; i < 9; i++) EXPECT_EQ(PinCommandBuffer[i], 0xEE);
    for (int i = 18; i < PIN_COMMAND_SIZE; i++) EXPECT_EQ(PinCommandBuffer[i], 0xEE);
}

TEST(PinSequences, OutputWritesEachBitAsOnePulseThenLatches) {
    Pin_Build_Output(0x55, 1);
    EXPECT_EQ(states(17), (std::vector<int>{3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0}));
    expect_record_frames(17);
    Pin_Build_Output((int16_t)0xD5, 1); // bit 7 is ignored
    EXPECT_EQ(states(17), (std::vector<int>{3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0}));
    Pin_Build_Output(-1, 1);
    EXPECT_EQ(states(17), (std::vector<int>{3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 1, 0}));
}

TEST(PinSequences, ScanOpensWithTwoOneZeroAndLatchesOnlyWhenWriting) {
    // Without the write flag each bit is read with 2, 0 and the close is 2, 1, 0; with it the bits
    // of the value choose 3 or 2 and the close is 3, 1, 0, which latches.
    Pin_Build_Scan(0, 0);
    EXPECT_EQ(states(20), (std::vector<int>{2, 1, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 1, 0}));
    expect_record_frames(20);
    Pin_Build_Scan(0x55, 1);
    EXPECT_EQ(states(20), (std::vector<int>{2, 1, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0}));
}

struct DecodeCase {
    std::initializer_list<int> replies;
    int data;
    int status;
};

TEST(PinDecode, DataFromRepliesThreeToNineStatusFromElevenToFourteen) {
    // Reply 3 is bit 0 of the data and reply 9 bit 6, so {3, 5} gives 1 + 4 = 5. Replies 11 to 14
    // form a nibble from its lowest bit up: {11, 12, 14} is 1 + 2 + 8 = 11. Only 15, 14, 12 and 8
    // have a status of their own; the rest read as 127.
    const DecodeCase cases[] = {
        {{3, 5, 11, 12, 13, 14}, 5, 0},
        {{12, 13, 14}, 0, 1},
        {{13, 14}, 0, 7},
        {{14}, 0, 31},
        {{}, 0, 127},
        {{11}, 0, 127},         // nibble 1
        {{11, 12, 14}, 0, 127}, // nibble 11
        {{3, 4, 5, 6, 7, 8, 9}, 127, 127},
        {{10, 15, 16, 17, 18, 19, 11, 12, 13, 14}, 0, 0}, // unused replies change nothing
        {{0, 1, 2, 4}, 2, 127},
    };
    for (const DecodeCase &c : cases) {
        set_line2(c.replies);
        int16_t status = -1, data = -1;
        // 100 bytes are 20 replies of 5. The status comes before the data here, the other way
        // round from Dv_Input.
        Pin_Decode_Scan(100, &status, &data);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(status, c.status);
    }
}
