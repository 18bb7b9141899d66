// Runs a command as a child process and captures what it prints.
#pragma once
#include <string>
#include <vector>

namespace process {
// Runs the command named by args[0], looked up on PATH, with `args` as its argument vector
// and no shell. The child inherits the environment, the working directory and standard
// input, starts with SIGPIPE at its default action, and writes standard output and
// standard error into one pipe, which is read to its end with no size limit; then the child
// is waited for, without a time-out.
// Returns the captured bytes, unchanged.
// Throws std::system_error (the platform's text with the command's name) when the command
// cannot be started, std::runtime_error naming the command, its arguments and its exit
// status or signal when it does not exit with status 0, std::invalid_argument for an
// empty vector. Safe from any thread; no descriptor of the caller leaks into the child as
// long as the caller's own descriptors are close-on-exec.
std::string run(const std::vector<std::string>& args);

// Internal, reachable for tests: the text that names a command and its arguments in
// failure messages, as the words joined by blanks.
std::string _command_line(const std::vector<std::string>& args);
}  // namespace process
