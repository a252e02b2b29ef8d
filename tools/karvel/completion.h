// Bash completion for the tool, generated from the same description of
// subcommands and options that the parser uses, so that the two agree.
#ifndef KARVEL_TOOL_COMPLETION_H
#define KARVEL_TOOL_COMPLETION_H

#include <CLI/CLI.hpp>
#include <string>

namespace tool {

// The script: `karvel --completion bash` prints it; the package installs it.
std::string bash_completion(const CLI::App &app);

} // namespace tool

#endif
