// The karvel tool as a child process of a test, standard input /dev/null.
#ifndef KARVEL_TESTS_TOOL_PROCESS_H
#define KARVEL_TESTS_TOOL_PROCESS_H

#include <string>
#include <vector>

#include "child_process.h"

struct ToolProcess : ChildProcess {
    explicit ToolProcess(std::vector<std::string> args, Stderr err = Stderr::pipe)
        : ChildProcess(KARVEL_TOOL_PATH, std::move(args), Stdin::null, err) {}
};

// Runs the tool to its end.
struct ToolRun {
    int status;
    std::string out, err;
};

inline ToolRun run_tool(const std::vector<std::string> &args) {
    ToolProcess p(args);
    int status = p.finish();
    return {status, p.out(), p.err()};
}

#endif
