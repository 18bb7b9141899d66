// Drives the real kelvorad binary for black-box tests: a fresh HOME, fake macOS commands
// first on PATH, an unprivileged user when the tests run as root, and a network namespace
// of the test's own when root so the compiled-in ports never collide.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace harness {
using namespace std::chrono_literals;

// The directory of the fake command sets in the source tree (tests/fakes).
std::string fakes_dir();

// Moves this test process into a new network namespace with loopback up, when it runs as
// root and has not done so yet; otherwise does nothing. Called by Service::start, and by
// tests that bind the service's ports themselves before starting it.
void isolate_network();

struct Options {
    // Fake commands: each file of tests/fakes/<set> is copied into the service's PATH
    // directory. Empty: no fake commands at all.
    std::string fake_set;
    // Extra fake commands: name -> script text (written with mode 0755).
    std::map<std::string, std::string> extra_fakes;
    // Arguments after argv[0].
    std::vector<std::string> args;
    // HOME for the service: by default the fresh temporary directory. nullopt leaves
    // HOME unset.
    std::optional<std::string> home_override;
    bool unset_home = false;
    // Run as root instead of dropping to an unprivileged user (only meaningful as root).
    bool keep_root = false;
    // RLIMIT_NOFILE for the service, soft and hard: nullopt inherits the test's limits.
    struct OpenFilesLimit {
        unsigned long soft, hard;
    };
    std::optional<OpenFilesLimit> open_files_limit;
};

class Service {
  public:
    explicit Service(Options options = {});
    ~Service();  // kills (SIGKILL) and reaps a running service, removes the temporary tree
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The fresh temporary HOME (owned by the service's user) and its derived locations.
    const std::string& home() const { return _home; }
    std::string log_dir() const;          // HOME/Library/Logs/Kelvora
    std::string app_support_dir() const;  // HOME/Library/Application Support/Kelvora
    std::string bin_dir() const;          // the fake commands' directory, first on PATH

    // Starts the binary. Standard error is captured (see stderr_text).
    void start();
    pid_t pid() const { return _pid; }

    // Concatenation of every day file in log_dir(), in name order; "" when none.
    std::string log_text() const;
    // Waits until log_text() contains `needle`; false on time-out.
    bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;
    // Waits until 127.0.0.1:port accepts a connection; false on time-out.
    static bool wait_for_port(int port, std::chrono::milliseconds timeout = 10s);

    void signal(int signal_number) const;
    // Waits for the process to end; returns its wait status, or nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
    // What the process wrote to standard error (complete once it has exited).
    std::string stderr_text() const;
    // What the process wrote to standard output.
    std::string stdout_text() const;

  private:
    Options _options;
    std::string _root;  // temporary tree: home/, bin/, stderr
    std::string _home;
    pid_t _pid = -1;
    std::optional<int> _status;
};

// Sends `request` to 127.0.0.1:port and returns every byte received until the peer
// closes (or the timeout passes). Throws std::runtime_error when it cannot connect.
std::string http_exchange(int port, std::string_view request,
                          std::chrono::milliseconds timeout = 10s);

// Splits a day file's text into the messages of its entries.
std::vector<std::string> log_messages(std::string_view log_text);
}  // namespace harness
