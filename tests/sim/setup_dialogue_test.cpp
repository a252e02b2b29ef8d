// The setup dialogue checker: the library's dialogue applies, anything
// malformed, out of order or unfinished is rejected.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "setup_dialogue.h"
#include "setup_lines.h"

using karvel_sim::SetupDialogue;

namespace {

// Feeds the whole wire even after an error, so the tests also rely on the checker keeping its
// first reason while later bytes arrive.
SetupDialogue run(const std::string &wire, std::vector<std::string> *lines = nullptr) {
    SetupDialogue d;
    std::vector<std::string> l;
    // byte by byte: the parser must not depend on how the stream is cut
    for (char c : wire) d.feed((const uint8_t *)&c, 1, &l);
    if (lines) *lines = l;
    return d;
}

TEST(SetupDialogue, TheLibrarysDialogueApplies) {
    std::vector<std::string> lines;
    SetupDialogue d = run(library_dialogue("192.168.1.20", 24, 10001), &lines);
    ASSERT_TRUE(d.finished()) << d.error();
    EXPECT_EQ(d.settings().ip, inet_addr("192.168.1.20"));
    EXPECT_EQ(d.settings().mask_bits, 24);
    EXPECT_EQ(d.settings().data_port, 10001);
    // "M" counts as a line although no CR follows it on the wire; with "S0", five records and "RS"
    // that makes eight.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "M");
    EXPECT_EQ(lines[1], "S0");
    EXPECT_EQ(lines[2], ":20000010C0A801140000180000000000000000004C0100001127000000000000C0000000FF\\");
    EXPECT_EQ(lines[6], ":00000001FF\\");
    EXPECT_EQ(lines[7], "RS");
    d = run(library_dialogue("10.0.0.7", 0, 0x1234));
    ASSERT_TRUE(d.finished()) << d.error();
    // Zero mask bits is a valid setting, not a missing one.
    EXPECT_EQ(d.settings().mask_bits, 0);
    EXPECT_EQ(d.settings().data_port, 0x1234);
}

struct Bad {
    const char *what;
    std::string wire;
    const char *reason; // part of the error text
};

// Changes the first match only. If from is absent the text comes back unchanged, and a case built
// on it then fails because the good dialogue finishes.
std::string replace(std::string s, const std::string &from, const std::string &to) {
    size_t at = s.find(from);
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

TEST(SetupDialogue, RejectsWithAReason) {
    std::string good = library_dialogue("192.168.1.20", 24, 10001);
    std::vector<std::string> recs = library_records("192.168.1.20", 24, 10001);
    std::string swapped = "MS0\r" + recs[1] + recs[0] + recs[2] + recs[3] + recs[4] + "RS\r";
    std::string missing = "MS0\r" + recs[0] + recs[1] + recs[2] + recs[4] + "RS\r";
    // The same configuration bytes in four records of 30.
    std::vector<uint8_t> config(0x78, 0);
    uint32_t ip = inet_addr("192.168.1.20");
    memcpy(&config[0], &ip, 4);
    // These are the offsets and values of library_records(), and 4 x 30 bytes cover the same 0x78
    // as 32 + 32 + 32 + 24, so the record size is the only thing wrong.
    config[6] = 24, config[16] = 0x4C, config[17] = 0x01, config[20] = 0x11, config[21] = 0x27, config[28] = 0xC0;
    std::string thirties = "MS0\r";
    for (int at = 0; at < 0x78; at += 30)
        thirties += record_line(at, 0x10, std::vector<uint8_t>(config.begin() + at, config.begin() + at + 30));
    thirties += recs[4] + "RS\r";
    // Each case spoils one thing in a dialogue that is otherwise good. record_line() ends every
    // record with FF whatever its data, so an edited record needs no new check byte and fails for
    // the reason named. The mask case writes 0x21, which is 33 and one more than an IPv4 address
    // has bits.
    std::vector<Bad> cases = {
        {"no M", good.substr(1), "expected \"M\""},
        {"S1", replace(good, "S0", "S1"), "expected \"S0\""},
        {"not hex", replace(good, ":20000010C0", ":20000010G0"), "not an uppercase hexadecimal digit"},
        {"lowercase hex", replace(good, "4C01", "4c01"), "not an uppercase hexadecimal digit"},
        {"CR LF after M", "M\r\n" + good.substr(1), "line end"},
        {"LF after a record", replace(good, "\\:", "\\\n:"), "line end"},
        {"records of another size", thirties, "count 30, expected 32"},
        {"closing record elsewhere", replace(good, ":00000001FF\\", ":00123401FF\\"), "closing record at 0x1234"},
        {"fixed byte", replace(good, "4C01", "4D01"), "configuration byte 0x10 is 0x4D, expected 0x4C"},
        {"a byte of record 2", replace(good, ":2000201000", ":2000201001"), "configuration byte 0x20 is 0x01"},
        {"odd digits", replace(good, ":00000001FF\\", ":00000001F\\"), "odd number"},
        {"check byte", replace(good, ":00000001FF\\", ":00000001FE\\"), "check byte"},
        {"count", replace(good, ":18006010", ":19006010"), "count"},
        {"type", replace(good, ":20002010", ":20002011"), "type"},
        {"out of order", swapped, "out of order"},
        {"record missing", missing, "closing record after"},
        {"mask bits", replace(good, "C0A801140000180000", "C0A801140000210000"), "mask bits"},
        {"RS before the closing record", "MS0\r" + recs[0] + "RS\r", "expected a record"},
        {"text after the closing record", replace(good, "RS\r", "XX\r"), "expected \"RS\""},
    };
    for (const Bad &b : cases) {
        SetupDialogue d = run(b.wire);
        EXPECT_FALSE(d.finished()) << b.what;
        EXPECT_NE(d.error().find(b.reason), std::string::npos) << b.what << ": " << d.error();
    }
    // Cutting the last three characters drops "RS" and its CR. A dialogue that merely stops is
    // neither finished nor failed, since more bytes could still complete it.
    SetupDialogue unfinished = run(good.substr(0, good.size() - 3));
    EXPECT_FALSE(unfinished.finished());
    EXPECT_FALSE(unfinished.failed());
}

} // namespace
