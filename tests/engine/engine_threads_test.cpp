// The engine's threading rule, in a build whose assertions are on: the
// calls for the loop's thread alone stop a program that makes them from
// another thread; the commands are posted from anywhere.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "karvel/engine.hpp"

namespace {

namespace ke = karvel::engine;
using namespace std::chrono_literals;

template <typename F> void from_another_thread(F call) {
    std::thread t(call);
    t.join();
}

ke::UnitConfig unit() {
    ke::UnitConfig c;
    c.id = "u0";
    c.ip = "127.0.0.1";
    return c;
}

TEST(EngineThreads, LoopOnlyCallsFromAnotherThreadAssert) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    boost::asio::io_context loop;
    ke::Engine engine(loop);
    EXPECT_DEATH(from_another_thread([&] { engine.add_unit(unit()); }), "on_loop_thread");
    EXPECT_DEATH(from_another_thread([&] { engine.remove_unit("u0"); }), "on_loop_thread");
    EXPECT_DEATH(from_another_thread([&] { (void)engine.snapshot(); }), "on_loop_thread");
    EXPECT_DEATH(from_another_thread([&] { (void)engine.unit("u0"); }), "on_loop_thread");
    EXPECT_DEATH(from_another_thread([&] { (void)engine.subscribe(nullptr, nullptr); }), "on_loop_thread");
}

TEST(EngineThreads, TheLoopsThreadAndPostedCommandsPass) {
    boost::asio::io_context loop;
    auto work = boost::asio::make_work_guard(loop);
    ke::Engine engine(loop);
    engine.add_unit(unit()); // the engine's maker, before the loop runs
    std::thread runner([&] { loop.run(); });
    // A command from a third thread is posted; its answer comes in the loop.
    std::promise<std::thread::id> answered;
    from_another_thread([&] {
        engine.read_now("nobody", ke::Wait::none(),
                        [&](const ke::CommandResult &) { answered.set_value(std::this_thread::get_id()); });
    });
    std::promise<std::size_t> units;
    // The loop's thread, while it runs, may do anything.
    boost::asio::post(loop, [&] {
        engine.remove_unit("u0");
        units.set_value(engine.snapshot().size());
    });
    EXPECT_EQ(answered.get_future().get(), runner.get_id());
    EXPECT_EQ(units.get_future().get(), 0u);
    work.reset();
    loop.stop();
    runner.join();
}

} // namespace
