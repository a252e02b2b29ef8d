// The tool's subcommands. Each takes arguments that were already checked,
// opens the library for its run when it needs it, and returns the exit
// status.
#ifndef KARVEL_TOOL_COMMANDS_H
#define KARVEL_TOOL_COMMANDS_H

#include <string>
#include <vector>

#include "report.h"

namespace tool {

int run_version(const Options &options);
int run_output(const Options &options, const std::string &ip, int value);
int run_input(const Options &options, const std::string &ip);
int run_inout(const Options &options, const std::string &ip, int value);
int run_raw(const Options &options, const std::string &ip, int value);

int run_find(const Options &options, const std::string &mac);
int run_set_ip(const Options &options, const std::string &mac, const std::string &ip, int bits, int port);
int run_list(const Options &options);

int run_walk(const Options &options, const std::string &ip, double interval_s, long count);
int run_speed(const Options &options, const std::string &ip, long count);
int run_watch(const Options &options, const std::string &ip, long interval_ms);
// watch over the engine: the units by IP or MAC, and with `all` every
// unit that discovery finds.
int run_engine_watch(const Options &options, const std::vector<std::string> &units, bool all, long interval_ms);

// Now in UTC, as 2026-01-31T12:34:56.789Z.
std::string timestamp();

// The library opened for one command; on failure it has printed why and
// exit() gives the status.
class Opened {
public:
    Opened(const Options &options, const json &object);
    bool ok() const { return session_.is_open(); }
    int exit() const { return status_; }
    karvel::session &session() { return session_; }

private:
    std::error_code ec_;
    karvel::session session_;
    int status_ = EXIT_OK;
};

} // namespace tool

#endif
