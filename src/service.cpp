// Entry point of kelvorad: start-up in a fixed order, the stop handling, and every way the
// process ends.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include "fingerprint_mac.h"
#include "http_server.h"
#include "log_util.h"

namespace service {
namespace {
constexpr std::string_view START_BANNER =
    "=========================【Main】:【START】=========================";
constexpr std::string_view STAGE1_BANNER =
    "=========================【Main】:1=========================";
constexpr std::string_view STAGE2_BANNER =
    "=========================【Main】:2=========================";
constexpr std::string_view STOPPING_BANNER =
    "=========================【Main】: stopping =========================";
constexpr std::string_view END_BANNER =
    "=========================【Main】:【END】=========================";
constexpr std::string_view FAILURE_TAG = "[Main Exception_]:";

// The server object, published before the stop handling is installed so that the signal
// handler reaches it without allocating or locking.
std::atomic<http_server::SimpleHTTPServer*> stop_target{nullptr};
static_assert(std::atomic<http_server::SimpleHTTPServer*>::is_always_lock_free);

// Must stay async-signal-safe: request_stop is one store into a lock-free atomic.
extern "C" void on_stop_signal(int) {
    if (http_server::SimpleHTTPServer* server = stop_target.load()) server->request_stop();
}

void install_stop_handler(int signal_number) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART on purpose: a blocking wait returns early and sees the request sooner.
    action.sa_flags = 0;
    // Unchecked on purpose: sigaction fails only for an invalid signal or handler, and these
    // are constants.
    ::sigaction(signal_number, &action, nullptr);
}

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);  // unchecked, as above
}

// Every connection holds a descriptor and the soft limit of a launchd daemon is low, so the
// soft limit is raised to the hard one. macOS may report an unlimited hard limit yet refuse
// a soft limit above OPEN_MAX; there OPEN_MAX is taken instead. Silent on purpose: when
// raising fails, the service runs with the limit it was given.
void raise_open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == -1) return;
    rlim_t wanted = limit.rlim_max;
#ifdef OPEN_MAX
    if (wanted == RLIM_INFINITY) wanted = OPEN_MAX;
#endif
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Ends the process at once. Connection threads may still run, so static destructors must
// not: _Exit skips them, and nothing of ours is buffered.
[[noreturn]] void end_process(int status) {
    std::_Exit(status);
}

// The stop routine: runs on the main thread once the serve loop has returned.
[[noreturn]] void _stop(http_server::SimpleHTTPServer& server) {
    log_util::log_info(STOPPING_BANNER);
    server.stop();
    end_process(EXIT_SUCCESS);
}

void run() {
    log_util::log_info(START_BANNER);
    try {
        log_util::log_info(STAGE1_BANNER);
        fingerprint_mac::Fingerprint::singleton();
        // Never destroyed: the signal handler may reach it until the process ends.
        auto* const server = new http_server::SimpleHTTPServer();
        stop_target.store(server);
        log_util::log_info(STAGE2_BANNER);
        install_stop_handler(SIGTERM);
        install_stop_handler(SIGINT);
        server->start();
        _stop(*server);
    } catch (const std::exception& failure) {
        log_util::log_info(std::string(FAILURE_TAG) + failure.what());
    }
    log_util::log_info(END_BANNER);
}

// Describes a failure that nothing else caught on standard error, the one place this
// program writes to it outside connection threads.
[[noreturn]] void fail_uncaught(std::string_view what) {
    std::string line = "kelvorad: fatal: ";
    line.append(what);
    line.push_back('\n');
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    end_process(EXIT_FAILURE);
}
}  // namespace
}  // namespace service

int main() {
    service::ignore_sigpipe();
    service::raise_open_files_limit();
    try {
        service::run();
    } catch (const std::exception& failure) {
        service::fail_uncaught(failure.what());
    } catch (...) {
        service::fail_uncaught("unknown failure");
    }
    service::end_process(EXIT_SUCCESS);
}
