// Drives the real kelvorad binary for black-box tests: a fresh HOME, fake macOS commands
// first on PATH, an unprivileged user when the tests run as root, and a network namespace
// of the test's own when root so the compiled-in ports never collide.
#pragma once
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "http_wire.h"
#include "test_support.h"

namespace harness {
using namespace std::chrono_literals;

// The service's banners, as log_messages returns them.
inline const std::string START_BANNER =
    "=========================【Main】:【START】=========================";
inline const std::string STAGE1_BANNER =
    "=========================【Main】:1=========================";
inline const std::string STAGE2_BANNER =
    "=========================【Main】:2=========================";
inline const std::string INITIALIZE_BANNER =
    "=========================【SimpleHTTPServer Initialize】=========================";
inline const std::string STARTED_BANNER =
    "=========================【SimpleHTTPServer started】=========================";
inline const std::string STOPPING_BANNER =
    "=========================【Main】: stopping =========================";
inline const std::string STOPPED_BANNER =
    "=========================【SimpleHTTPServer stopped】=========================";
inline const std::string END_BANNER =
    "=========================【Main】:【END】=========================";
inline const std::string FINGERPRINT_START_BANNER =
    "=========================【Fingerprint】【START】=========================";
inline const std::string FINGERPRINT_END_BANNER =
    "=========================【Fingerprint】【end】=========================";

// The plain login request, and the access line the service logs when it answers it.
inline const std::string LOGIN = "GET /login/?callback=cb HTTP/1.0\r\n\r\n";
inline const std::string LOGIN_ANSWERED = "[http] \"GET /login/?callback=cb HTTP/1.0\" 200 -";

// The user the service runs as when the tests run as root (nobody:nogroup).
inline constexpr uid_t UNPRIVILEGED_UID = 65534;
inline constexpr gid_t UNPRIVILEGED_GID = 65534;

// True when the tests run as root.
bool running_as_root();

// The directory of the fake command sets in the source tree (tests/fakes).
std::string fakes_dir();

// Moves this test process into a new network namespace with loopback up, when it runs as
// root and has not done so yet; otherwise does nothing. Service::start calls it; a test that
// holds the service's ports itself calls fresh_network first instead.
void isolate_network();

// Another new network namespace (loopback up) on every call, so no TIME-WAIT port counts.
// False when not root; throws std::runtime_error when the namespace cannot be set up.
bool fresh_network();

struct Options {
    // Fake commands: each file of tests/fakes/<set>, the commands and the outputs they print,
    // is copied into the service's PATH directory. Empty: no fake commands at all.
    std::string fake_set;
    // Extra fake commands: name -> script text (written with mode 0755).
    std::map<std::string, std::string> extra_fakes;
    // Environment variables besides HOME and PATH: name -> value.
    std::map<std::string, std::string> environment;
    // Arguments after argv[0].
    std::vector<std::string> args;
    // HOME for the service instead of its own fresh home(), such as another Service's home()
    // so that both share one code file and one log. log_text() still reads the log under
    // home(): read the shared one with log_text_of. nullopt: HOME is home().
    std::optional<std::string> home_override;
    // RLIMIT_NOFILE for the service, soft and hard: nullopt inherits the test's limits.
    struct OpenFilesLimit {
        unsigned long soft, hard;
    };
    std::optional<OpenFilesLimit> open_files_limit;
    // When the tests run as root, the service runs as root too instead of the unprivileged
    // user: only for a test that has hidden the system's directories it writes.
    bool keep_root = false;
};

class Service {
  public:
    explicit Service(Options options = {});
    ~Service();  // kills (SIGKILL) and reaps a running service; then the temporary tree goes
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The fresh temporary HOME (owned by the service's user) and its derived locations.
    const std::string& home() const { return _home; }
    // HOME/Library/Logs/Kelvora and HOME/Library/Application Support/Kelvora; in the Linux
    // edition HOME/.local/state/kelvora/log and HOME/.local/share/kelvora.
    std::string log_dir() const;
    std::string app_support_dir() const;
    std::string bin_dir() const;  // the fake commands' directory, first on PATH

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
    // Sends `signal_number` and waits up to `timeout` for the process to end. Success when it
    // exited with status 0, as a stop signal must end it.
    ::testing::AssertionResult stop(int signal_number = SIGTERM,
                                    std::chrono::milliseconds timeout = 20s);
    // What the process wrote to standard error (complete once it has exited).
    std::string stderr_text() const;
    // What the process wrote to standard output.
    std::string stdout_text() const;

  private:
    Options _options;
    test_support::TemporaryDirectory _root_dir{"kelvora-bb"};
    std::string _root;  // _root_dir's path, holding home/, bin/, the binary, stdout and stderr
    std::string _home;
    pid_t _pid = -1;
    std::optional<int> _status;
};

// Starts `service` and returns the port logged before this run's started banner (in the log
// under `log_home`) once it accepts. Throws std::runtime_error when not serving within 30 s.
int start_serving(Service& service, const std::string& log_home);
int start_serving(Service& service);  // its log under its own home

// Success when `wait_status` (from Service::wait_exit) says the process exited with status 0.
::testing::AssertionResult exited_with_status_zero(std::optional<int> wait_status);

// Every day file in the edition's log directory below `home` (HOME/Library/Logs/Kelvora),
// concatenated in name order; "" when none.
std::string log_text_of(const std::string& home);

// Splits a day file's text into the messages of its entries.
std::vector<std::string> log_messages(std::string_view log_text);

// The last `count` messages of `log_text`, or all of them when there are fewer.
std::vector<std::string> last_messages(std::string_view log_text, std::size_t count);

// An expected log message of which only the start, `start`, is fixed: the rest varies
// (an error text, a digest). For the sequences compared through `matching`.
std::string prefix(std::string_view start);

// `messages` ready to compare with `expected` as a whole sequence: each message whose
// counterpart at the same place in `expected` came from prefix() and whose start matches it
// is replaced by that counterpart. So EXPECT_EQ(matching(messages, expected), expected)
// checks every line and its order, and shows all differences at once.
std::vector<std::string> matching(std::vector<std::string> messages,
                                  const std::vector<std::string>& expected);

// The "[http] " messages of the service's log, in order.
std::vector<std::string> http_messages(const Service& service);

// The "<incomplete entry" messages of `log_text`: empty when every entry is whole.
std::vector<std::string> incomplete_entries(std::string_view log_text);

// True when `errors` (a service's standard error) holds a sanitizer report.
bool has_sanitizer_report(std::string_view errors);

// Success when every entry of the service's log is whole and its standard error holds no
// sanitizer report (other lines there, such as failed connections, are allowed).
::testing::AssertionResult whole_log_and_no_report(const Service& service);

// Polls `condition` every 10 ms until it holds; false when it still fails after `timeout`.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The whole content of the file at `path`; "" when it cannot be read (the test support
// library's reader, kept under the harness's name for the tests that use it so).
using test_support::read_bytes;

// When root, chowns `path` and its parents below HOME to HOME's owner. Throws system_error.
void give_to_service_user(const Service& service, const std::string& path);

// Gives `root` and everything under it to the unprivileged user; errors are ignored.
void give_tree_to_unprivileged_user(const std::string& root);

// A socket connected to 127.0.0.1:port. Throws std::system_error (with connect's errno).
http_wire::Socket connect_loopback(int port);

// Sends all of `bytes` on `fd`, without SIGPIPE; false when the peer closed first.
bool send_all(int fd, std::string_view bytes);

struct Reply {
    std::string bytes;
    bool closed = false;  // the service closed (or reset) the connection
};

// Reads from `fd` until the service closes the connection or `timeout` passes.
Reply read_reply(int fd, std::chrono::milliseconds timeout = 10s);

// Sends `request` on a new connection (a failed send just ends sending); reads the reply.
Reply send_request(int port, std::string_view request, std::chrono::milliseconds timeout = 10s);

// The bytes of send_request's reply.
std::string http_exchange(int port, std::string_view request,
                          std::chrono::milliseconds timeout = 10s);
}  // namespace harness
