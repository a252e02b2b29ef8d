// A shell command run to its end, for the package's tests.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

// Its exit status and its output, errors included.
inline int run(const std::string &command, std::string *output) {
    output->clear();
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char chunk[512];
    while (fgets(chunk, sizeof chunk, pipe)) *output += chunk;
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
