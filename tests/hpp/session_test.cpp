// karvel.hpp against simulated units in the test network: the session's
// one-per-process rule, each operation in both forms, and the codes'
// names in the error category.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "karvel.hpp"
#include "testnet.h"
#include "unit.h"

namespace {

const char *const MAC = "00-20-4A-E0-57-57";
const char *const IP = "192.168.1.10";

// One unit at 192.168.1.10 whose channels 1 to 3 are photocoupler inputs,
// inputs 1 and 3 on, and an address on the same network that never answers.
class Hpp : public testing::Test {
protected:
    void SetUp() override {
        int n = net_.add_network("192.168.1.1/24");
        ASSERT_GE(n, 0) << net_.last_error();
        karvel_sim::UnitConfig config;
        config.ip = IP;
        config.mac = MAC;
        config.photocouplers = 3;
        config.inputs = 0x05;
        std::string error;
        unit_ = karvel_sim::start_unit(net_, n, config, &error);
        ASSERT_TRUE(unit_) << error;
        ASSERT_TRUE(net_.add_silent_address(n, "192.168.1.99")) << net_.last_error();
    }

    karvel_sim::TestNet net_;
    std::unique_ptr<karvel_sim::Unit> unit_;
};

TEST_F(Hpp, OneSessionAtATime) {
    {
        karvel::session first;
        EXPECT_TRUE(first.is_open());
        std::error_code ec;
        karvel::session second(ec);
        EXPECT_FALSE(second.is_open());
        EXPECT_EQ(ec, std::errc::device_or_resource_busy);
        try {
            karvel::session third;
            ADD_FAILURE() << "a second session opened";
        } catch (const karvel::error &e) {
            EXPECT_EQ(e.code(), std::errc::device_or_resource_busy);
            EXPECT_NE(std::string(e.what()).find("already open"), std::string::npos) << e.what();
        }
        // The refused ones closed nothing: the first still drives the unit.
        first.unit(IP).output(0x11);
        EXPECT_EQ(unit_->outputs(), 0x11);
    }
    karvel::session again;
    EXPECT_TRUE(again.is_open());
    again.close();
    karvel::session after_close;
    EXPECT_TRUE(after_close.is_open());
}

TEST_F(Hpp, EachOperation) {
    karvel::session k;
    karvel::unit u = k.unit(IP);
    EXPECT_STREQ(u.ip(), IP);

    u.output(0x55);
    EXPECT_EQ(unit_->outputs(), 0x55);

    // Inputs 1 and 3 on, and the relays 5 and 7 that were just switched on.
    karvel::io_state s = u.input();
    EXPECT_EQ(s.data, 0x55);
    EXPECT_EQ(s.status, 7);
    for (const karvel::channel &c : s.channels) {
        EXPECT_EQ(c.kind, c.number <= 3 ? karvel::channel_kind::photocoupler : karvel::channel_kind::relay) << c.number;
        EXPECT_EQ(c.on, c.number % 2 == 1) << c.number;
    }
    EXPECT_STREQ(karvel::kind_name(s.channels[0].kind), "photocoupler");
    EXPECT_STREQ(karvel::kind_name(s.channels[6].kind), "relay");

    s = u.inout(0x2A);
    EXPECT_EQ(unit_->outputs(), 0x2A);
    EXPECT_EQ(s.status, 7);

    karvel::raw_reply r = u.raw(0x7F);
    EXPECT_EQ(r.count, 85);
    EXPECT_EQ(unit_->outputs(), 0x7F);
    ASSERT_TRUE(unit_->wait_pin_connections(4));
    std::vector<uint8_t> sent = unit_->last_pin_connection().sent;
    EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin(), r.bytes.end()), sent);

    EXPECT_STREQ(k.find(MAC).c_str(), IP);

    k.set_address(MAC, "192.168.1.20", 24, 10002);
    ASSERT_TRUE(unit_->wait_setup_dialogues(1));
    EXPECT_EQ(unit_->state().ip, "192.168.1.20");
    EXPECT_EQ(unit_->state().data_port, 10002);
    k.unit("192.168.1.20").output(0x01);
    EXPECT_EQ(unit_->outputs(), 0x01);
    // Without a port, the library's port setting goes to the unit.
    ASSERT_EQ(Dv_Set_PortNo(20000), 0);
    k.set_address(MAC, "192.168.1.21", 24);
    ASSERT_TRUE(unit_->wait_setup_dialogues(2));
    EXPECT_EQ(unit_->state().data_port, 20000);
    EXPECT_EQ(Dv_Get_PortNo(), 20000);
    ASSERT_EQ(Dv_Set_PortNo(10001), 0);

    EXPECT_STREQ(karvel::version().c_str(), "Karvel.DLL Rev. 2.001");
}

TEST_F(Hpp, FailuresCarryTheCodeAndItsName) {
    karvel::session k;
    std::error_code ec;
    k.unit("192.168.1.99").output(1, ec);
    EXPECT_EQ(ec.value(), ERR_TIMEOUT_ONCONNECTION);
    EXPECT_STREQ(ec.category().name(), "karvel");
    EXPECT_EQ(ec.message().rfind("ERR_TIMEOUT_ONCONNECTION: ", 0), 0u) << ec.message();

    k.find("00-20-4A-00-00-09", ec);
    EXPECT_EQ(ec, karvel::make_error_code(ERR_DEVICE_NOTFOUND));

    // A bad IP text is refused before anything is sent, in both forms.
    karvel::io_state s = k.unit("192.168.1.1O").input(ec);
    EXPECT_EQ(ec.value(), ERR_ILLEGAL_INPUT_PARAMETER);
    EXPECT_EQ(s.data, 0);
    try {
        k.unit("192.168.1.10.0.0.0.1").inout(0x55);
        ADD_FAILURE() << "no exception";
    } catch (const karvel::error &e) {
        EXPECT_EQ(e.code().value(), ERR_ILLEGAL_INPUT_PARAMETER);
        EXPECT_NE(std::string(e.what()).find("Dv_InOut"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("ERR_ILLEGAL_INPUT_PARAMETER"), std::string::npos) << e.what();
    }
    EXPECT_EQ(unit_->pin_connection_count(), 0);

    // A refused port is named as the call that refused it, and nothing is sent.
    try {
        k.set_address(MAC, "192.168.1.20", 24, 0);
        ADD_FAILURE() << "no exception";
    } catch (const karvel::error &e) {
        EXPECT_EQ(e.code().value(), ERR_ILLEGAL_INPUT_PARAMETER);
        EXPECT_EQ(std::string(e.what()).rfind("Dv_Set_PortNo: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(unit_->setup_dialogue_count(), 0);

    // Success clears the code.
    k.unit(IP).output(0, ec);
    EXPECT_FALSE(ec);
}

// Text that is not dotted-decimal is refused before anything is sent: a
// leading 0 would be octal to the library (192.168.001.010 is
// 192.168.1.8), and other text would go to the name lookup.
TEST_F(Hpp, RefusesIpTextThatIsNotDottedDecimal) {
    karvel::session k;
    struct Case {
        const char *text, *says;
    };
    const Case cases[] = {
        {"192.168.001.010", "'192.168.001.010': a part of more than one digit starts with 0"},
        {"192.168.1.300", "'192.168.1.300': a part is above 255"},
        {"BEEF", "'BEEF': a part is not a decimal number"},
        {"DEAD.BEEF", "'DEAD.BEEF': a part is not a decimal number"},
        {".", "'.': a part is not a decimal number"},
        {"192.168.1", "'192.168.1': it is not four decimal parts"},
        {"192.168.1.10.1", "'192.168.1.10.1': it is not four decimal parts"},
    };
    for (const Case &c : cases) {
        std::error_code ec;
        k.unit(c.text).output(0x7F, ec);
        EXPECT_EQ(ec.value(), ERR_ILLEGAL_INPUT_PARAMETER) << c.text;
        k.set_address(MAC, c.text, 24, ec);
        EXPECT_EQ(ec.value(), ERR_ILLEGAL_INPUT_PARAMETER) << c.text;
        try {
            k.unit(c.text).input();
            ADD_FAILURE() << c.text;
        } catch (const karvel::error &e) {
            EXPECT_NE(std::string(e.what()).find(std::string("Dv_Input: ") + c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(unit_->pin_connection_count(), 0);
    EXPECT_EQ(unit_->setup_dialogue_count(), 0);
    EXPECT_EQ(karvel::ip_text_problem("0.0.0.0"), nullptr);
    EXPECT_EQ(karvel::ip_text_problem("255.255.255.255"), nullptr);
    // The hardware address in either case.
    EXPECT_STREQ(k.find("00-20-4a-e0-57-57").c_str(), IP);
}

TEST(HppCodes, OneNameAndDescriptionPerCode) {
    std::set<int> values;
    std::set<std::string> names;
    for (const karvel::code_info &c : karvel::codes) {
        values.insert(c.code);
        names.insert(c.name);
        EXPECT_EQ(std::string(c.name).rfind(c.code ? "ERR_" : "OK", 0), 0u) << c.name;
        EXPECT_GT(std::string(c.description).size(), 5u) << c.name;
        EXPECT_EQ(karvel::make_error_code(c.code).message(), std::string(c.name) + ": " + c.description);
    }
    EXPECT_EQ(values.size(), std::size(karvel::codes));
    EXPECT_EQ(names.size(), std::size(karvel::codes));
    EXPECT_EQ(values.size(), 47u); // success and the 46 codes of karvel.h
    EXPECT_STREQ(karvel::code_name(-12345), "unknown");
    EXPECT_STREQ(karvel::code_name(ERR_ILLEGALSTATE_ONRELSEASE), "ERR_ILLEGALSTATE_ONRELSEASE");
}

} // namespace
