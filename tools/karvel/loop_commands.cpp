// walk, speed and watch: repeated exchanges with one unit.
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "commands.h"
#include "interrupt.h"

namespace tool {

namespace {

// The next value of the walking bit: 0, then 1, 2, 4 ... 64, 1, 2 ...
int next_walk_value(int value) {
    // The mask keeps seven bits: 64 doubles to 128, which masks to 0 and so becomes 1. The
    // starting 0 becomes 1 the same way.
    int next = (value * 2) & 0x7F;
    return next ? next : 1;
}

} // namespace

// Now in UTC, as 2026-01-31T12:34:56.789Z.
std::string timestamp() {
    // Seconds and milliseconds are both taken from this one reading; two readings could fall on
    // either side of a full second and give a time that is off by one.
    auto now = std::chrono::system_clock::now();
    time_t seconds = std::chrono::system_clock::to_time_t(now);
    long ms = (long)(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    tm parts;
    gmtime_r(&seconds, &parts);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(text + n, sizeof text - n, ".%03ldZ", ms);
    return text;
}

namespace {

// The value at the nearest rank, counted from 1. Adding 0.999999 before the cut rounds a fraction
// up: 3 values at 0.5 give 2.499999, so the 2nd smallest, and 10 values give the 5th. The vector
// is taken by value because it is sorted here. It must not be empty, as the index would wrap below
// zero.
double percentile(std::vector<double> sorted, double fraction) {
    std::sort(sorted.begin(), sorted.end());
    size_t rank = (size_t)((double)sorted.size() * fraction + 0.999999);
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

} // namespace

// What Ctrl-C says during an exchange of a loop.
std::string exchange_wait(const std::string &ip) {
    return "the exchange with " + ip + " (each of its waits at most 5 s)";
}

// Writes one value per tick and prints what came back. A count of 0 walks until an interrupt. The
// value moves on after a failed tick too, so the value written depends on the tick alone.
int run_walk(const Options &options, const std::string &ip, long interval_ms, long count) {
    Opened library(options, {{"ip", ip}});
    if (!library.ok()) return library.exit();
    karvel::unit unit = library.session().unit(ip.c_str());
    // Keeps the status of the last failed tick; a later good tick does not reset it.
    int status = EXIT_OK;
    int value = 0;
    long made = 0;
    for (long tick = 1; count == 0 || tick <= count; tick++) {
        // The pause comes before a tick and not after it, so the walk starts at once and does not
        // wait after its last step.
        if (tick > 1 && !pause_unless_interrupted((double)interval_ms / 1000)) break;
        std::error_code ec;
        karvel::io_state state;
        {
            // Lives for the exchange only, so Ctrl-C during the pause does not claim that a call
            // is under way.
            Waiting waiting(exchange_wait(ip));
            state = unit.inout(value, ec);
        }
        json object = {{"tick", tick}, {"ip", ip}, {"value", value}};
        if (ec) {
            // A failed tick is reported and the walk goes on.
            status =
                fail(options, object, "walk " + ip + " tick " + std::to_string(tick), ec.value(), pin_hint(ec.value()));
        } else if (options.json) {
            object["data"] = state.data;
            object["status"] = state.status;
            print_json(succeeded(object));
        } else {
            printf("wrote %s  read data %s  status %d\n", hex_byte(value).c_str(), hex_byte(state.data).c_str(),
                   state.status);
            fflush(stdout);
        }
        value = next_walk_value(value);
        // Failed ticks count as made. A Ctrl-C during the last of 10 ticks leaves made at 10, and
        // the walk still ends with its own status.
        made = tick;
        if (interrupted()) break;
    }
    // Ctrl-C is how a walk without --count ends; one with --count that
    // made all its steps is done.
    if (interrupted() && count != 0 && made < count) return report_interrupted();
    return status;
}

int run_speed(const Options &options, const std::string &ip, long count) {
    json object = {{"ip", ip}};
    Opened library(options, object);
    if (!library.ok()) return library.exit();
    karvel::unit unit = library.session().unit(ip.c_str());
    std::vector<double> per_call_ms;
    // Reserved before the clock starts, so that growing the vector does not add to the measured
    // time. The count must not be negative, as the cast would make it huge.
    per_call_ms.reserve((size_t)count);
    std::error_code ec;
    auto start = std::chrono::steady_clock::now();
    // One object covers the whole loop and is made outside the single timings, so it adds nothing
    // to them.
    Waiting waiting("the call of Dv_InOut under way (each of its waits at most 5 s)");
    for (long i = 1; i <= count && !interrupted(); i++) {
        auto before = std::chrono::steady_clock::now();
        // The low seven bits of the call number: 1 to 127, then 0 at call 128, then 1 again.
        unit.inout((int)(i & 0x7F), ec);
        // Leaves before the time is stored, so the failed call is not among the times and its
        // number is their count plus one.
        if (ec) break;
        per_call_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
    }
    double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The times of the calls made are reported also when one failed.
    object["calls"] = per_call_ms.size();
    object["total_s"] = total_s;
    // Guards the division and percentile(), which both need at least one time.
    if (!per_call_ms.empty()) {
        // Taken from the time of the whole loop, its own cost included, while median and p99 come
        // from the single calls. 200 calls in 0.5 s give 0.5 * 1000 / 200 = 2.5 ms.
        double mean = total_s * 1000 / (double)per_call_ms.size();
        double median = percentile(per_call_ms, 0.5), p99 = percentile(per_call_ms, 0.99);
        object["mean_ms"] = mean;
        object["median_ms"] = median;
        object["p99_ms"] = p99;
        if (!options.json)
            printf("%zu calls of Dv_InOut to %s in %.3f s\nper call: mean %.3f ms, median %.3f ms, p99 %.3f ms\n",
                   per_call_ms.size(), ip.c_str(), total_s, mean, median, p99);
    }
    // When a call failed and an interrupt came as well, the failure is what gets reported.
    if (interrupted() && !ec) {
        if (options.json) print_json(interrupted_result(object));
        return report_interrupted();
    }
    if (ec)
        return fail(options, object, "speed " + ip + " call " + std::to_string(per_call_ms.size() + 1), ec.value(),
                    pin_hint(ec.value()));
    if (options.json) print_json(succeeded(object));
    return EXIT_OK;
}

// Reads the unit at each interval and prints only what differs from the last good reading. A
// failed first read ends the command, since there is no state yet to compare with; later failures
// do not end it.
int run_watch(const Options &options, const std::string &ip, long interval_ms) {
    Opened library(options, {{"ip", ip}});
    if (!library.ok()) return library.exit();
    karvel::unit unit = library.session().unit(ip.c_str());
    std::error_code ec;
    // The error goes to the ec outside, which the next read uses again, so it has to be looked at
    // after each call.
    auto read = [&] {
        Waiting waiting(exchange_wait(ip));
        return unit.input(ec);
    };
    karvel::io_state last = read();
    if (ec)
        return failed_or_interrupted(
            fail(options, {{"ip", ip}, {"event", "error"}}, "watch " + ip, ec.value(), pin_hint(ec.value())));
    // The first line is the state that changes are measured from.
    if (options.json) {
        print_json(succeeded(
            {{"time", timestamp()}, {"event", "state"}, {"ip", ip}, {"data", last.data}, {"status", last.status}}));
    } else {
        printf("%s  %s  data %s  status %d\n", timestamp().c_str(), ip.c_str(), hex_byte(last.data).c_str(),
               last.status);
        fflush(stdout);
    }
    bool failing = false;
    int status = EXIT_OK;
    while (pause_unless_interrupted((double)interval_ms / 1000)) {
        karvel::io_state now = read();
        std::string time = timestamp();
        if (ec) {
            // A failing unit is reported once, with the time, until it
            // answers again; the watch then ends as failed, as a walk does.
            if (!failing)
                status = fail(options, {{"time", time}, {"event", "error"}, {"ip", ip}}, time + " watch " + ip,
                              ec.value(), pin_hint(ec.value()));
            failing = true;
            // last is left as it was, so changes made while the unit did not answer are printed
            // once it answers again.
            continue;
        }
        if (failing) {
            if (options.json)
                print_json(succeeded(
                    {{"time", time}, {"event", "answering"}, {"ip", ip}, {"data", now.data}, {"status", now.status}}));
            else
                printf("%s  %s  answers again  data %s  status %d\n", time.c_str(), ip.c_str(),
                       hex_byte(now.data).c_str(), now.status);
        }
        failing = false;
        // Channels are compared by position, which relies on both readings listing them in the
        // same order.
        for (size_t i = 0; i < now.channels.size(); i++) {
            if (now.channels[i].on == last.channels[i].on) continue;
            int level = now.channels[i].on ? 1 : 0;
            if (options.json) {
                print_json(succeeded({{"time", time},
                                      {"event", "change"},
                                      {"ip", ip},
                                      {"channel", now.channels[i].number},
                                      {"level", level},
                                      {"data", now.data}}));
            } else {
                printf("%s  channel %d  %s\n", time.c_str(), now.channels[i].number, level ? "on" : "off");
            }
        }
        if (now.status != last.status) {
            if (options.json)
                print_json(succeeded({{"time", time}, {"event", "status"}, {"ip", ip}, {"status", now.status}}));
            else printf("%s  status %d\n", time.c_str(), now.status);
        }
        // One flush covers the lines of this reading, so a reader on a pipe gets them before the
        // next pause.
        fflush(stdout);
        last = now;
    }
    // Ctrl-C is how a watch ends.
    return status;
}

} // namespace tool
