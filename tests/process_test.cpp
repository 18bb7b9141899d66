#include "process.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
std::string shell(const std::string& script) {
    return process::run({"sh", "-c", script});
}

std::string failure_of(const std::vector<std::string>& args) {
    try {
        process::run(args);
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return "<no failure>";
}

// Ignores SIGPIPE for its lifetime, as the service does for the whole process.
class IgnoringSigpipe {
  public:
    IgnoringSigpipe() { _previous = std::signal(SIGPIPE, SIG_IGN); }
    ~IgnoringSigpipe() { std::signal(SIGPIPE, _previous); }
    IgnoringSigpipe(const IgnoringSigpipe&) = delete;
    IgnoringSigpipe& operator=(const IgnoringSigpipe&) = delete;

  private:
    void (*_previous)(int);
};

TEST(process, joins_standard_output_and_error_in_the_order_written) {
    EXPECT_EQ(shell("printf 'out1 '; printf 'err1 ' >&2; printf 'out2'"), "out1 err1 out2");
    EXPECT_EQ(shell("true"), "");
    EXPECT_EQ(process::run({"printf", "%s|", "a b", "$HOME", "*"}), "a b|$HOME|*|")
        << "arguments reach the command unchanged, with no shell in between";
}

TEST(process, reads_output_of_any_size_to_its_end) {
    const std::string output = shell("head -c 3000000 /dev/zero; printf end");
    EXPECT_EQ(output.size(), 3000003u);
    EXPECT_EQ(output.substr(output.size() - 3), "end");
}

TEST(process, names_command_and_status_of_a_failed_run) {
    const std::string exited = failure_of({"sh", "-c", "echo ignored; exit 3"});
    EXPECT_NE(exited.find("sh -c echo ignored; exit 3"), std::string::npos) << exited;
    EXPECT_NE(exited.find("exit status 3"), std::string::npos) << exited;

    const std::string killed = failure_of({"sh", "-c", "kill -KILL $$"});
    EXPECT_NE(killed.find("signal " + std::to_string(SIGKILL)), std::string::npos) << killed;
}

TEST(process, reports_a_command_that_cannot_start_with_the_platform_text) {
    try {
        process::run({"kelvora-no-such-command", "-a"});
        FAIL() << "no failure";
    } catch (const std::system_error& failure) {
        // Not found anywhere on PATH; EACCES when PATH also names a directory this user may
        // not search, as execvp reports it.
        EXPECT_TRUE(failure.code() == std::errc::no_such_file_or_directory ||
                    failure.code() == std::errc::permission_denied)
            << failure.code().message();
        EXPECT_NE(std::string(failure.what()).find("kelvora-no-such-command"), std::string::npos)
            << failure.what();
    }
    EXPECT_THROW(process::run({}), std::invalid_argument);
}

TEST(process, child_starts_with_sigpipe_at_its_default_action) {
    IgnoringSigpipe ignoring;
    // A shell cannot reset a signal that was ignored when it started, so this kill ends it
    // only when SIGPIPE reached it at its default action.
    const std::string failure = failure_of({"sh", "-c", "kill -PIPE $$; echo survived"});
    EXPECT_NE(failure.find("signal " + std::to_string(SIGPIPE)), std::string::npos) << failure;
}

TEST(process, child_inherits_no_descriptor_of_the_pipe) {
    // The pipe takes the lowest free descriptors, the two found here.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(lowest, -1);
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(next, -1);
    ::close(next);
    ::close(lowest);
    const std::string script = "for fd in " + std::to_string(lowest) + " " + std::to_string(next) +
                               "; do if (: <&$fd) 2>/dev/null; then echo open $fd; fi; done";
    EXPECT_EQ(shell(script), "");
}
}  // namespace
