// karveld's Modbus room against real clients (mbpoll, pymodbus, libmodbus)
// and simulated units: the map read and written, every exception, 64
// clients at once, frames cut short or too long, and a client sending
// garbage, which is dropped while no other client notices.
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "shared/descriptors.h"
#include "modbus/server.h"
#include "modbus_clients.h"
#include "silent_resolver.h"

namespace {

constexpr uint8_t HALL = 1; // photocouplers on channels 1-3, relays on 4-7
constexpr uint8_t YARD = 2; // relays on every channel
constexpr uint8_t GONE = 3; // its pin port refuses every connection
constexpr uint8_t NOBODY = 9;

int open_descriptors(pid_t pid) {
    int count = 0;
    if (DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') count++;
        closedir(dir);
    }
    return count;
}

// Polls until ok holds, 20 s at most: a wait for a state, not a measure of time.
bool eventually(const std::function<bool()> &ok) {
    for (int i = 0; i < 2000; i++) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok();
}

std::vector<int> bits_of(uint8_t value) {
    std::vector<int> bits;
    for (int i = 0; i < 7; i++) bits.push_back(value >> i & 1);
    return bits;
}

} // namespace

class ModbusRoomTest : public DaemonFixture {
protected:
    void SetUp() override {
        hall_ = &add_unit("192.168.50.10", 3);
        hall_->set_inputs(0x05);  // channels 1 and 3 high
        hall_->set_outputs(0x28); // relays 4 and 6 on
        yard_ = &add_unit("192.168.50.11");
        yard_->set_outputs(0x41);
        gone_ = &add_unit("192.168.50.12");
        gone_->set_pin_fault(karvel_sim::PinFault::NoListener());
        start_daemon(config());
        ASSERT_TRUE(wait_input_register(HALL, 1, [](int v) { return v == 1; })) << daemon().output();
        ASSERT_TRUE(wait_input_register(YARD, 1, [](int v) { return v == 1; })) << daemon().output();
        // The unit that refuses has had a failed exchange once its result is set.
        ASSERT_TRUE(wait_input_register(GONE, 2, [](int v) { return v != 0; })) << daemon().output();
    }

    std::string config(const std::string &modbus = "[modbus]\n") {
        return "[daemon]\nid = \"test\"\n\n[mqtt]\nenabled = false\n\n" + modbus + "\n" +
               unit_section("hall", "192.168.50.10", "modbus_id = 1\n") +
               unit_section("yard", "192.168.50.11", "modbus_id = 2\n") +
               unit_section("gone", "192.168.50.12", "modbus_id = 3\n");
    }

    // Readiness: polls an input register until it satisfies ok.
    static bool wait_input_register(int unit, int address, const std::function<bool(int)> &ok) {
        LibmodbusClient c;
        return eventually([&] {
            Answer a = c.read(Table::input_registers, unit, address, 1);
            return a.ok() && ok(static_cast<int16_t>(a.values[0]));
        });
    }

    karvel_sim::Unit *hall_ = nullptr, *yard_ = nullptr, *gone_ = nullptr;
};

// --- each real client over the map

using MakeClient = std::function<std::unique_ptr<Client>()>;

class EachClient : public ModbusRoomTest, public testing::WithParamInterface<MakeClient> {
protected:
    void SetUp() override {
        ModbusRoomTest::SetUp();
        client_ = GetParam()();
    }
    std::unique_ptr<Client> client_;
};

TEST_P(EachClient, ReadsTheMap) {
    Client &c = *client_;
    EXPECT_EQ(c.read(Table::coils, HALL, 0, 7).values, bits_of(0x28)) << c.name();
    EXPECT_EQ(c.read(Table::discrete_inputs, HALL, 0, 7).values, bits_of(hall_->state().data_bits)) << c.name();
    EXPECT_EQ(c.read(Table::coils, YARD, 0, 7).values, bits_of(0x41)) << c.name();
    EXPECT_EQ(c.read(Table::discrete_inputs, YARD, 0, 7).values, bits_of(0x41)) << c.name();
    Answer status = c.read(Table::input_registers, HALL, 0, 4);
    ASSERT_TRUE(status.ok()) << c.name() << ": " << status;
    EXPECT_EQ(status.values[0], 7); // three photocouplers
    EXPECT_EQ(status.values[1], 1);
    EXPECT_EQ(status.values[2], 0);
    EXPECT_GT(status.values[3], 0); // some round trip, in 10 µs
    EXPECT_EQ(c.read(Table::holding_registers, HALL, 0, 7).values, std::vector<int>(7, 500)) << c.name();
    EXPECT_EQ(c.read(Table::coils, HALL, 4, 2).values, (std::vector<int>{0, 1})) << c.name();
}

TEST_P(EachClient, AWriteIsAnsweredOnceTheUnitSwitched) {
    Client &c = *client_;
    ASSERT_TRUE(c.write(Table::coils, YARD, 3, 1).ok()) << c.name();
    EXPECT_EQ(yard_->outputs(), 0x49); // at the reply, not later
    EXPECT_EQ(c.read(Table::coils, YARD, 0, 7).values, bits_of(0x49)) << c.name();
    ASSERT_TRUE(c.write(Table::coils, YARD, 0, 0).ok()) << c.name();
    EXPECT_EQ(yard_->outputs(), 0x48);
    EXPECT_EQ(hall_->outputs(), 0x28); // the other units keep theirs
}

struct ExceptionCase {
    const char *what;
    bool write;
    Table table;
    uint8_t unit;
    int address, count_or_value;
    int exception;
};

const ExceptionCase exception_cases[] = {
    {"a unit id that no unit has", false, Table::coils, NOBODY, 0, 1, 0x0B},
    {"a unit id that no unit has, registers", false, Table::input_registers, NOBODY, 0, 1, 0x0B},
    {"an offline unit's coils", false, Table::coils, GONE, 0, 7, 0x0B},
    {"an offline unit's discrete inputs", false, Table::discrete_inputs, GONE, 0, 7, 0x0B},
    {"a write to an offline unit", true, Table::coils, GONE, 3, 1, 0x0B},
    {"a pulse of an offline unit", true, Table::holding_registers, GONE, 3, 100, 0x0B},
    {"a write to a photocoupler channel's coil", true, Table::coils, HALL, 0, 1, 0x02},
    {"a pulse of a photocoupler channel", true, Table::holding_registers, HALL, 2, 100, 0x02},
    {"coils past channel 7", false, Table::coils, HALL, 5, 3, 0x02},
    {"a coil write past channel 7", true, Table::coils, HALL, 7, 1, 0x02},
    {"discrete inputs past channel 7", false, Table::discrete_inputs, HALL, 7, 1, 0x02},
    {"input register 4", false, Table::input_registers, HALL, 4, 1, 0x02},
    {"holding registers past channel 7", false, Table::holding_registers, HALL, 0, 8, 0x02},
    {"a pulse of 0 ms", true, Table::holding_registers, YARD, 3, 0, 0x03},
};

TEST_P(EachClient, GivesEachExceptionOfTheMap) {
    for (const ExceptionCase &e : exception_cases) {
        Answer a = e.write ? client_->write(e.table, e.unit, e.address, e.count_or_value)
                           : client_->read(e.table, e.unit, e.address, e.count_or_value);
        EXPECT_EQ(a.exception, e.exception) << client_->name() << ", " << e.what << ": " << a;
    }
    EXPECT_EQ(hall_->outputs(), 0x28);
    EXPECT_EQ(yard_->outputs(), 0x41);
}

INSTANTIATE_TEST_SUITE_P(Clients, EachClient,
                         testing::Values([] { return std::unique_ptr<Client>(new MbpollClient); },
                                         [] { return std::unique_ptr<Client>(new PymodbusClient); },
                                         [] { return std::unique_ptr<Client>(new LibmodbusClient); }),
                         [](const testing::TestParamInfo<MakeClient> &p) { return p.param()->name(); });

// --- what the map says of an offline unit

TEST_F(ModbusRoomTest, AnOfflineUnitsRegistersSayWhy) {
    LibmodbusClient c;
    Answer a = c.read(Table::input_registers, GONE, 0, 4);
    ASSERT_TRUE(a.ok()) << a;
    EXPECT_EQ(a.values[1], 0);                       // offline
    EXPECT_LT(static_cast<int16_t>(a.values[2]), 0); // the failed exchange's code, signed
    EXPECT_EQ(c.read(Table::holding_registers, GONE, 0, 7).values, std::vector<int>(7, 500));
}

// --- hand-made frames through libmodbus' raw requests and a plain socket

struct RawCase {
    const char *what;
    std::vector<uint8_t> pdu;
    uint8_t exception;
};

const RawCase raw_cases[] = {
    {"read exception status, not served", {0x07}, 0x01},
    {"report server id, not served", {0x11}, 0x01},
    {"mask write register, not served", {0x16, 0, 0, 0xFF, 0xFF, 0, 0}, 0x01},
    {"read/write registers, not served", {0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 1}, 0x01},
    {"read device identification, not served", {0x2B, 0x0E, 1, 0}, 0x01},
    {"an unknown function code", {0x64, 1, 2, 3}, 0x01},
    {"read coils of quantity 0", {0x01, 0, 0, 0, 0}, 0x03},
    {"read coils above 2000", {0x01, 0, 0, 0x07, 0xD1}, 0x03},
    {"read holding registers above 125", {0x03, 0, 0, 0, 126}, 0x03},
    {"write single coil with 1234", {0x05, 0, 3, 0x12, 0x34}, 0x03},
    {"write coils with a short byte count", {0x0F, 0, 3, 0, 9, 1, 0xFF}, 0x03},
    {"write coils, fewer bytes than counted", {0x0F, 0, 3, 0, 2, 2, 0x03}, 0x03},
    {"write registers with an odd byte count", {0x10, 0, 3, 0, 1, 3, 0, 100, 0}, 0x03},
    {"read coils cut short", {0x01, 0, 0}, 0x03},
    {"read input registers, one byte too many", {0x04, 0, 0, 0, 4, 0}, 0x03},
    {"a function code alone", {0x03}, 0x03},
    // Codes of 0x80 and up are exceptions' codes: the reply keeps the
    // request's code, never one that reads as another function's reply.
    {"function code 0x80", {0x80}, 0x01},
    {"function code 0x81, as if read coils", {0x81, 0, 0, 0, 7}, 0x01},
    {"function code 0x83, as if read holding registers", {0x83, 0, 0, 0, 1}, 0x01},
    {"function code 0xFF", {0xFF, 1, 2}, 0x01},
};

TEST_F(ModbusRoomTest, MalformedAndUnservedRequestsGetTheProtocolsException) {
    RawClient raw;
    ASSERT_TRUE(raw.connected());
    uint16_t transaction = 0x4100;
    for (const RawCase &c : raw_cases) {
        auto request = frame(transaction++, YARD, c.pdu);
        ASSERT_TRUE(raw.send(request));
        EXPECT_EQ(raw.reply(), exception_reply(request, c.exception)) << c.what;
    }
    // A unit id that no unit has gives its own exception, on the same code.
    for (uint8_t code : {uint8_t(0x81), uint8_t(0x85), uint8_t(0xFF)}) {
        auto request = frame(transaction++, NOBODY, {code, 0, 0, 0, 1});
        ASSERT_TRUE(raw.send(request));
        EXPECT_EQ(raw.reply(), exception_reply(request, 0x0B)) << int(code);
    }
    // libmodbus' client sees the same through its raw requests.
    LibmodbusClient lib;
    uint8_t request[] = {YARD, 0x11};
    ASSERT_GT(modbus_send_raw_request(lib.ctx(), request, sizeof request), 0);
    uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
    ASSERT_EQ(modbus_receive_confirmation(lib.ctx(), reply), 9);
    EXPECT_EQ(reply[7], 0x91);
    EXPECT_EQ(reply[8], MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    EXPECT_EQ(yard_->outputs(), 0x41);
}

TEST_F(ModbusRoomTest, WritesOfSeveralCoilsAndRegisters) {
    RawClient raw;
    // Coils 3-6 of the yard to 1, 0, 1, 1 (bits 3..6 = 0b1101).
    auto coils = frame(7, YARD, {0x0F, 0, 3, 0, 4, 1, 0x0D});
    ASSERT_TRUE(raw.send(coils));
    EXPECT_EQ(raw.reply(), (std::vector<uint8_t>{0, 7, 0, 0, 0, 6, YARD, 0x0F, 0, 3, 0, 4}));
    EXPECT_EQ(yard_->outputs(), 0x69);
    // One exchange switched them all (the unit records it once the engine has closed it).
    EXPECT_TRUE(eventually([&] {
        auto connections = yard_->pin_connections();
        return std::any_of(connections.begin(), connections.end(), [](const karvel_sim::PinConnection &c) {
            return c.outputs_before == 0x41 && c.outputs_after == 0x69;
        });
    }));
    // Pulses of 150 and 250 ms on relays 1 and 2: the lengths stay readable.
    auto pulses = frame(8, YARD, {0x10, 0, 0, 0, 2, 4, 0, 150, 0, 250});
    ASSERT_TRUE(raw.send(pulses));
    EXPECT_EQ(raw.reply(), (std::vector<uint8_t>{0, 8, 0, 0, 0, 6, YARD, 0x10, 0, 0, 0, 2}));
    LibmodbusClient c;
    EXPECT_EQ(c.read(Table::holding_registers, YARD, 0, 3).values, (std::vector<int>{150, 250, 500}));
    // Both pulses end: the relays go back off and the rest stay.
    EXPECT_TRUE(eventually([&] { return yard_->outputs() == 0x68; })) << int(yard_->outputs());
}

TEST_F(ModbusRoomTest, ItStopsCleanlyWhileAWriteWaitsForTheUnit) {
    // Every exchange from now on takes 4 s (within the 5 s wait).
    yard_->set_pin_fault(karvel_sim::PinFault::Delay(4000));
    int finished = yard_->pin_connection_count();
    // One began after the fault (the one under way before it has ended).
    ASSERT_TRUE(yard_->wait_pin_accepts(finished + 2));
    RawClient writer;
    ASSERT_TRUE(writer.send(frame(5, YARD, {0x05, 0, 2, 0xFF, 0})));
    // The loop has gone on past the write, which waits behind that exchange.
    LibmodbusClient other;
    EXPECT_TRUE(other.read(Table::input_registers, HALL, 0, 1).ok());
    EXPECT_EQ(daemon().stop(), 0) << daemon().output();
    EXPECT_TRUE(writer.reply().empty()); // closed with no reply: never confirmed
}

// --- clients that misbehave, and many at once

struct GarbageCase {
    const char *what;
    std::vector<uint8_t> bytes;
};

const GarbageCase garbage_cases[] = {
    {"a protocol id other than 0", {0, 1, 0, 1, 0, 6, 2, 1, 0, 0, 0, 7}},
    {"a length field of 0", {0, 1, 0, 0, 0, 0, 2}},
    {"a length field of 1", {0, 1, 0, 0, 0, 1, 2}},
    {"an oversized frame: a length field of 255", {0, 1, 0, 0, 0, 255, 2, 3, 0, 0}},
    {"an oversized frame: a length field of 65535", {0, 1, 0, 0, 0xFF, 0xFF, 2, 3, 0, 0}},
    {"an HTTP request", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'}},
};

TEST_F(ModbusRoomTest, AClientSendingGarbageIsDroppedAndNoOtherNotices) {
    LibmodbusClient other;
    ASSERT_EQ(other.read(Table::coils, YARD, 0, 7).values, bits_of(0x41));
    int descriptors = open_descriptors(daemon().pid());
    for (const GarbageCase &g : garbage_cases) {
        RawClient bad;
        ASSERT_TRUE(bad.connected());
        ASSERT_TRUE(bad.send(g.bytes));
        EXPECT_TRUE(bad.closed_by_server()) << g.what;
        // The same connection of the other client goes on.
        EXPECT_EQ(other.read(Table::coils, YARD, 0, 7).values, bits_of(0x41)) << g.what;
    }
    // The engine's own exchanges come and go beside them.
    EXPECT_TRUE(eventually([&] { return open_descriptors(daemon().pid()) <= descriptors; }));
    // Each was dropped as it came; the log folds the drops of one address
    // into the first line (and a count when its window ends).
    EXPECT_TRUE(eventually([&] { return daemon().count("sent no Modbus TCP frame") >= 1; })) << daemon().output();
    EXPECT_EQ(daemon().count("sent no Modbus TCP frame"), 1) << daemon().output();
}

TEST_F(ModbusRoomTest, ATruncatedFrameHoldsNoOneUp) {
    auto request = frame(0x0102, YARD, {0x01, 0, 0, 0, 7});
    RawClient slow;
    ASSERT_TRUE(slow.send(std::vector<uint8_t>(request.begin(), request.begin() + 9)));
    LibmodbusClient other;
    EXPECT_EQ(other.read(Table::coils, YARD, 0, 7).values, bits_of(0x41));
    // The rest arrives: the whole frame is answered.
    ASSERT_TRUE(slow.send(std::vector<uint8_t>(request.begin() + 9, request.end())));
    EXPECT_EQ(slow.reply(), (std::vector<uint8_t>{1, 2, 0, 0, 0, 4, YARD, 0x01, 1, 0x41}));
    // Frames joined and split anyhow: two and a part in one send, then the rest.
    std::vector<uint8_t> joined;
    for (int t = 1; t <= 3; t++) {
        auto f = frame(static_cast<uint16_t>(0x0200 + t), YARD, {0x01, 0, 0, 0, 7});
        joined.insert(joined.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(slow.send(std::vector<uint8_t>(joined.begin(), joined.end() - 8)));
    ASSERT_TRUE(slow.send(std::vector<uint8_t>(joined.end() - 8, joined.end())));
    for (uint8_t t = 1; t <= 3; t++)
        EXPECT_EQ(slow.reply(), (std::vector<uint8_t>{2, t, 0, 0, 0, 4, YARD, 0x01, 1, 0x41})) << int(t);
    // A client that goes away mid-frame leaves nothing behind.
    int descriptors = open_descriptors(daemon().pid());
    {
        RawClient gone;
        ASSERT_TRUE(gone.send(std::vector<uint8_t>(request.begin(), request.begin() + 4)));
    }
    EXPECT_EQ(other.read(Table::coils, YARD, 0, 7).values, bits_of(0x41));
    EXPECT_TRUE(eventually([&] { return open_descriptors(daemon().pid()) <= descriptors; }));
    // It stops cleanly with clients connected, one of them mid-frame.
    ASSERT_TRUE(slow.send(std::vector<uint8_t>(request.begin(), request.begin() + 3)));
    EXPECT_EQ(daemon().stop(), 0) << daemon().output();
}

TEST_F(ModbusRoomTest, AFrameLeftUnfinishedIsDropped) {
    RawClient idle; // connected, and never a byte: it may stay so
    LibmodbusClient other;
    ASSERT_EQ(other.read(Table::coils, YARD, 0, 7).values, bits_of(0x41));
    auto request = frame(9, YARD, {0x01, 0, 0, 0, 7});
    RawClient in_header, in_body;
    ASSERT_TRUE(in_header.send(std::vector<uint8_t>(request.begin(), request.begin() + 4)));
    ASSERT_TRUE(in_body.send(std::vector<uint8_t>(request.begin(), request.begin() + 9)));
    EXPECT_TRUE(in_header.closed_by_server());
    EXPECT_TRUE(in_body.closed_by_server());
    EXPECT_TRUE(eventually([&] { return daemon().count("left a frame unfinished; disconnected") >= 1; }))
        << daemon().output();
    EXPECT_EQ(daemon().count("left a frame unfinished; disconnected"), 1) << daemon().output();
    EXPECT_EQ(other.read(Table::coils, YARD, 0, 7).values, bits_of(0x41));
    ASSERT_TRUE(idle.send(request));
    EXPECT_EQ(idle.reply(), (std::vector<uint8_t>{0, 9, 0, 0, 0, 4, YARD, 0x01, 1, 0x41}));
}

TEST_F(ModbusRoomTest, SixtyFourClientsAtOnce) {
    constexpr int clients = 64, rounds = 20;
    std::vector<std::unique_ptr<LibmodbusClient>> all;
    for (int i = 0; i < clients; i++) {
        all.push_back(std::make_unique<LibmodbusClient>());
        ASSERT_TRUE(all.back()->connected()) << i;
    }
    // Every client reads while some write: the writes go to channels of
    // their own, so every read sees the relays 1 and 7 as they started.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back([&, i] {
            LibmodbusClient &c = *all[static_cast<size_t>(i)];
            for (int r = 0; r < rounds; r++) {
                Answer coils = c.read(Table::coils, YARD, 0, 7);
                if (!coils.ok() || coils.values[0] != 1 || coils.values[6] != 1) wrong++;
                Answer status = c.read(Table::input_registers, HALL, 0, 2);
                if (status.values != std::vector<int>{7, 1}) wrong++;
                if (i < 4 && !c.write(Table::coils, YARD, 1 + i, r % 2).ok()) wrong++;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(yard_->outputs(), 0x41 | 0x1E); // each writer's last write was 1
}

TEST_F(ModbusRoomTest, AClientPastTheLimitTakesTheLongestIdlesPlace) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < karveld::modbus::Server::MAX_CLIENTS; i++) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    auto request = frame(1, YARD, {0x01, 0, 0, 0, 7});
    auto reply = std::vector<uint8_t>{0, 1, 0, 0, 0, 4, YARD, 0x01, 1, 0x41};
    // Every one of them is served, the first and the last.
    for (size_t i : {size_t(0), clients.size() - 1}) {
        ASSERT_TRUE(clients[i]->send(request));
        EXPECT_EQ(clients[i]->reply(), reply) << i;
    }
    // One more is served; the second, silent since it connected, goes.
    RawClient one_more;
    ASSERT_TRUE(one_more.send(request));
    EXPECT_EQ(one_more.reply(), reply);
    EXPECT_TRUE(clients[1]->closed_by_server());
    EXPECT_TRUE(daemon().wait_for("256 clients connected; each new one takes the place of the one idle longest"))
        << daemon().output();
    for (size_t i : {size_t(0), size_t(2), clients.size() - 1}) {
        ASSERT_TRUE(clients[i]->send(request));
        EXPECT_EQ(clients[i]->reply(), reply) << i;
    }
}

// Under a low descriptor limit the cap is Modbus's share of what the units
// leave, so that clients can take no unit's socket: past it, a newcomer
// takes the longest idle one's place and the units are still read.
TEST_F(ModbusRoomTest, TheClientCapFitsTheDescriptorsTheUnitsLeave) {
    constexpr int PORT = 1503;
    std::string path = write_file("low.toml", config("[modbus]\nlisten = \"127.0.0.1:1503\"\n"));
    // The soft limit as low as the hard one, so that karveld can't raise it.
    LoggedProcess low({"prlimit", "--nofile=200:200", KARVELD_PATH, "--config", path});
    ASSERT_TRUE(low.wait_for("started as")) << low.output();
    std::string log = low.output();
    std::size_t at = log.find("modbus: at most ");
    ASSERT_NE(at, std::string::npos) << log;
    std::size_t cap = std::stoul(log.substr(at + 16));
    EXPECT_GT(cap, 0u);
    EXPECT_LT(cap, 200u - 3 * karveld::DESCRIPTORS_PER_UNIT) << "the units' descriptors are kept back";

    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < cap + 10; i++) clients.push_back(std::make_unique<RawClient>("127.0.0.1", PORT));
    hall_->set_inputs(0x02);
    RawClient last("127.0.0.1", PORT);
    auto reply = std::vector<uint8_t>{0, 1, 0, 0, 0, 4, HALL, 0x02, 1, 0x02};
    bool read = false;
    for (int i = 0; i < 100 && !read; i++) {
        ASSERT_TRUE(last.send(frame(1, HALL, {0x02, 0, 0, 0, 3})));
        read = last.reply() == reply;
        if (!read) usleep(20000);
    }
    EXPECT_TRUE(read) << low.output();
    // Only the unit that never answers is offline.
    EXPECT_EQ(low.count("is offline"), low.count("unit gone (")) << low.output();
}

TEST_F(ModbusRoomTest, ASilentClientGoesAfterTheIdleTimeOutOfTheConfiguration) {
    RawClient before; // connected under the default of 60 s
    ASSERT_TRUE(before.connected());
    ASSERT_TRUE(daemon().reload(config("[modbus]\nidle_timeout_s = 1\n")));
    EXPECT_TRUE(before.closed_by_server());
    RawClient after;
    EXPECT_TRUE(after.closed_by_server());
    EXPECT_TRUE(eventually([&] { return daemon().count("idle for 1 s; disconnected") == 2; })) << daemon().output();
    // A client that keeps asking stays.
    LibmodbusClient asking;
    for (int i = 0; i < 15; i++) {
        ASSERT_EQ(asking.read(Table::coils, YARD, 0, 7).values, bits_of(0x41)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// --- where it listens

// A name to listen at is looked up beside the loop: the daemon says it is
// ready once the listener is bound, and a listener that can't be ends the
// start with the reason.
TEST_F(ModbusRoomTest, TheDaemonIsReadyOnceItListensOrEndsWhenItCant) {
    LoggedProcess named({KARVELD_PATH, "--config",
                         write_file("named.toml", config("[modbus]\nlisten = \"localhost:1504\"\n"))});
    ASSERT_TRUE(named.wait_for("started as")) << named.output();
    const std::string log = named.output();
    std::size_t listening = log.find("modbus: listening at ");
    ASSERT_NE(listening, std::string::npos) << log;
    EXPECT_NE(log.find(":1504", listening), std::string::npos) << log;
    EXPECT_LT(listening, log.find("started as")) << log;
    EXPECT_EQ(named.stop(), 0);
    // The fixture's daemon holds 1502.
    LoggedProcess taken({KARVELD_PATH, "--config",
                         write_file("taken.toml", config("[modbus]\nlisten = \"127.0.0.1:1502\"\n"))});
    EXPECT_EQ(taken.wait(), 1) << taken.output();
    EXPECT_NE(taken.output().find("cannot listen at 127.0.0.1:1502"), std::string::npos) << taken.output();
    EXPECT_EQ(taken.output().find("started as"), std::string::npos) << taken.output();
}

TEST_F(ModbusRoomTest, ListensOnLoopbackUnlessAnotherAddressIsSet) {
    // 192.168.50.1 is this host's address on the units' network.
    EXPECT_TRUE(RawClient("127.0.0.1").connected());
    EXPECT_FALSE(RawClient("192.168.50.1").connected());
    // An address this host doesn't have: the log says so and the daemon goes on.
    ASSERT_TRUE(daemon().reload(config("[modbus]\nlisten = \"192.168.77.1:1502\"\n")));
    EXPECT_TRUE(daemon().wait_for("cannot listen at 192.168.77.1:1502")) << daemon().output();
    // ... and the listener it had stays.
    EXPECT_TRUE(daemon().wait_for("still listening at 127.0.0.1:1502")) << daemon().output();
    EXPECT_TRUE(RawClient("127.0.0.1").connected());
    ASSERT_TRUE(daemon().reload(config("[modbus]\nlisten = \"192.168.50.1:1502\"\n")));
    ASSERT_TRUE(daemon().wait_for("listening at 192.168.50.1:1502"));
    EXPECT_FALSE(RawClient("127.0.0.1").connected());
    LibmodbusClient there("192.168.50.1");
    EXPECT_EQ(there.read(Table::coils, YARD, 0, 7).values, bits_of(0x41));
}

// --- the examples of docs/MODBUS.md

TEST_F(ModbusRoomTest, TheExamplesInTheDocsReadTheMap) {
    hall_->set_inputs(0x06); // channels 2 and 3 high, channel 1 low
    LibmodbusClient c;
    ASSERT_TRUE(eventually([&] {
        return c.read(Table::discrete_inputs, HALL, 0, 3).values == std::vector<int>{0, 1, 1};
    }));
    std::string out = PymodbusClient::run({"examples", MODBUS_DOC});
    std::map<std::string, std::vector<int>> expected{
        {"coils", bits_of(0x28)},
        {"discrete_inputs", bits_of(hall_->state().data_bits)},
        {"holding_registers", std::vector<int>(7, 500)},
    };
    // Status 7 (three photocouplers), online, result 0, some round trip.
    std::vector<std::function<bool(int)>> input_registers{[](int v) { return v == 7; }, [](int v) { return v == 1; },
                                                          [](int v) { return v == 0; }, [](int v) { return v > 0; }};
    int fields = 0, telegraf = 0, ha = 0;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        // name, table, unit, address, and the value or "exception N"
        std::vector<std::string> f;
        std::istringstream columns(text);
        for (std::string column; std::getline(columns, column, '\t');) f.push_back(column);
        ASSERT_EQ(f.size(), 5u) << text << "\n" << out;
        fields++;
        (f[0].rfind("telegraf.", 0) == 0 ? telegraf : ha)++;
        ASSERT_EQ(f[4].find("exception"), std::string::npos) << text; // the field is in the map
        EXPECT_EQ(std::stoi(f[2]), HALL) << text;
        auto address = static_cast<size_t>(std::stoi(f[3]));
        int value = std::stoi(f[4]);
        if (f[1] == "input_registers") {
            ASSERT_LT(address, input_registers.size()) << text;
            EXPECT_TRUE(input_registers[address](value)) << text;
        } else {
            ASSERT_TRUE(expected.count(f[1])) << text;
            EXPECT_EQ(value, expected[f[1]].at(address)) << text;
        }
    }
    EXPECT_GE(telegraf, 19); // every field of both examples was asked
    EXPECT_GE(ha, 6);
    EXPECT_EQ(fields, telegraf + ha);
}

// --- a broker whose name gets no answer

// The daemon in a mount namespace of its own whose resolver is a loopback
// stand-in that never answers (each query: 5 tries of 30 s). Its MQTT link
// looks the broker's name up meanwhile; the Modbus side must go on.
class UnansweredBrokerName : public DaemonFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(resolver_.listening());
        write_file("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
        write_file("hosts", "127.0.0.1 localhost\n");
        write_file("nsswitch.conf", "hosts: files dns\n");
    }
    std::unique_ptr<LoggedProcess> start(const std::string &config_text) {
        std::string path = write_file("karveld.toml", config_text), script;
        for (const char *name : {"resolv.conf", "hosts", "nsswitch.conf"})
            script += std::string("mount --bind ") + dir() + "/" + name + " /etc/" + name + " && ";
        script += std::string("exec ") + KARVELD_PATH + " --config " + path;
        return std::make_unique<LoggedProcess>(std::vector<std::string>{"unshare", "-m", "sh", "-c", script});
    }

    karvel_test::SilentResolver resolver_;
};

TEST_F(UnansweredBrokerName, TheBrokersLookupHoldsNoModbusReadUp) {
    add_unit("192.168.50.10");
    std::unique_ptr<LoggedProcess> d =
        start("[daemon]\nid = \"test\"\n\n[mqtt]\nurl = \"mqtt://broker.example:1883\"\n\n[modbus]\n\n" +
              unit_section("hall", "192.168.50.10", "modbus_id = 1\n"));
    ASSERT_TRUE(d->wait_for("started as")) << d->output();
    ASSERT_TRUE(eventually([&] { return resolver_.asked(); })) << d->output();
    // The lookup waits minutes for its answer; the unit is read long before.
    LibmodbusClient c;
    EXPECT_TRUE(eventually([&] {
        Answer a = c.read(Table::input_registers, HALL, 1, 1);
        return a.ok() && a.values[0] == 1;
    })) << d->output();
}

// --- interlocked relays

// A unit whose relays 1 and 2 are an interlock group with a dead time:
// what each real client's writes do to the unit's own record of latches.
class ModbusInterlockTest : public DaemonFixture {
protected:
    static constexpr int WAIT_MS = 300;
    void SetUp() override {
        yard_ = &add_unit("192.168.50.11");
        start_daemon(
            "[daemon]\nid = \"test\"\n\n[mqtt]\nenabled = false\n\n[modbus]\n\n" +
            unit_section("yard", "192.168.50.11",
                         "modbus_id = 2\ninterlock = [[1, 2]]\ninterlock_wait_ms = " + std::to_string(WAIT_MS) + "\n"));
        LibmodbusClient c;
        ASSERT_TRUE(eventually([&] {
            Answer a = c.read(Table::input_registers, YARD, 1, 1);
            return a.ok() && a.values[0] == 1;
        })) << daemon().output();
    }

    // Never both of the group at once, and each switch-on of one at least
    // the dead time after the other went off.
    void expect_interlocked() {
        std::vector<karvel_sim::Latch> latches = yard_->latches();
        std::optional<std::chrono::steady_clock::time_point> off_at[2];
        uint8_t before = 0;
        for (const karvel_sim::Latch &l : latches) {
            EXPECT_NE(l.outputs & 0x03, 0x03) << "both of the group on";
            for (int ch = 0; ch < 2; ch++) {
                const bool was = before >> ch & 1, is = l.outputs >> ch & 1;
                if (was && !is) off_at[ch] = l.at;
                if (!was && is && off_at[1 - ch]) {
                    EXPECT_GE(l.at - *off_at[1 - ch], std::chrono::milliseconds(WAIT_MS)) << "channel " << ch + 1;
                }
            }
            before = l.outputs;
        }
    }

    karvel_sim::Unit *yard_ = nullptr;
};

// A coil write that must first switch the other of its group off answers
// after its own switch, the dead time between them, from every client.
TEST_F(ModbusInterlockTest, AWriteWaitsForTheOtherToGoOffAndAnswersAfterItsSwitch) {
    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(std::make_unique<LibmodbusClient>());
    clients.push_back(std::make_unique<MbpollClient>());
    clients.push_back(std::make_unique<PymodbusClient>());
    for (auto &client : clients) {
        ASSERT_TRUE(client->write(Table::coils, YARD, 0, 1).ok()) << client->name();
        EXPECT_EQ(yard_->outputs() & 0x03, 0x01) << client->name();
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(client->write(Table::coils, YARD, 1, 1).ok()) << client->name();
        // At the reply the switch is done: channel 1 off, channel 2 on.
        EXPECT_EQ(yard_->outputs() & 0x03, 0x02) << client->name();
        EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(WAIT_MS)) << client->name();
        ASSERT_TRUE(client->write(Table::coils, YARD, 1, 0).ok()) << client->name();
    }
    expect_interlocked();
}

// Both of a group in one write of several coils: exception 0x03, and
// nothing changes; one of them with the other off goes through.
TEST_F(ModbusInterlockTest, TwoOfAGroupInOneWriteIsABadValue) {
    RawClient raw;
    ASSERT_TRUE(raw.send(frame(1, YARD, {0x0F, 0, 0, 0, 3, 1, 0b111})));
    EXPECT_EQ(raw.reply(), (std::vector<uint8_t>{0, 1, 0, 0, 0, 3, YARD, 0x8F, 0x03}));
    EXPECT_EQ(yard_->outputs(), 0x00);
    ASSERT_TRUE(raw.send(frame(2, YARD, {0x0F, 0, 0, 0, 3, 1, 0b110})));
    EXPECT_EQ(raw.reply(), (std::vector<uint8_t>{0, 2, 0, 0, 0, 6, YARD, 0x0F, 0, 0, 0, 3}));
    EXPECT_EQ(yard_->outputs(), 0x06);
    expect_interlocked();
}

// --- counters

class ModbusCountTest : public DaemonFixture {};

// A counted input's rising edges as its 32-bit pair of input registers,
// read by real clients.
TEST_F(ModbusCountTest, ACountIsTwoInputRegistersHighWordFirst) {
    karvel_sim::Unit &hall = add_unit("192.168.50.10", 3); // channels 1-3 inputs
    start_daemon("[daemon]\nid = \"test\"\n\n[mqtt]\nenabled = false\n\n[modbus]\n\n" +
                 unit_section("hall", "192.168.50.10", "modbus_id = 1\n[unit.channel.2]\ncount = true\n"));
    LibmodbusClient c;
    // Online first: a level its first poll reads is no edge.
    ASSERT_TRUE(eventually([&] { return c.read(Table::input_registers, HALL, 1, 1).values == std::vector<int>{1}; }));
    // Each level waited for in the discrete inputs, so that no poll misses an edge.
    for (int press = 0; press < 3; press++)
        for (uint8_t level : {uint8_t(0x02), uint8_t(0x00)}) {
            hall.set_inputs(level);
            ASSERT_TRUE(eventually([&] {
                return c.read(Table::discrete_inputs, HALL, 1, 1).values == std::vector<int>{level >> 1};
            })) << daemon().output();
        }
    ASSERT_TRUE(eventually([&] {
        return c.read(Table::input_registers, HALL, 102, 2).values == std::vector<int>{0, 3};
    })) << c.read(Table::input_registers, HALL, 100, 14);
    EXPECT_EQ(c.read(Table::input_registers, HALL, 100, 6).values, (std::vector<int>{0, 0, 0, 3, 0, 0}));
    EXPECT_EQ(PymodbusClient().read(Table::input_registers, HALL, 102, 2).values, (std::vector<int>{0, 3}));
    EXPECT_EQ(MbpollClient().read(Table::input_registers, HALL, 103, 1).values, (std::vector<int>{3}));
    EXPECT_EQ(c.read(Table::input_registers, HALL, 50, 1).exception, 0x02);
}
