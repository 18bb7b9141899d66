#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

namespace harness {
namespace {
namespace fs = std::filesystem;

// Where the edition under test keeps its day logs and its code file below HOME, the XDG
// variables unset.
#ifdef KELVORA_LINUX_EDITION
constexpr std::string_view LOGS_BELOW_HOME = "/.local/state/kelvora/log";
constexpr std::string_view CODE_FILE_DIR_BELOW_HOME = "/.local/share/kelvora";
#else
constexpr std::string_view LOGS_BELOW_HOME = "/Library/Logs/Kelvora";
constexpr std::string_view CODE_FILE_DIR_BELOW_HOME = "/Library/Application Support/Kelvora";
#endif

// Ends an expected message made by prefix(). The log never holds it: its lines are ASCII
// but for the banners' brackets.
constexpr std::string_view PREFIX_MARK = "\xE2\x80\xA6";  // U+2026, "…"

void write_file(const fs::path& path, std::string_view text, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// A connected descriptor, or -1 with connect's errno.
int try_connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

#ifdef __linux__
// Moves this process into a new network namespace and brings its loopback up.
void enter_new_network() {
    if (::unshare(CLONE_NEWNET) == -1)
        throw std::runtime_error("unshare(CLONE_NEWNET): " + std::string(std::strerror(errno)));
    const http_wire::Socket control(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) == -1)
        throw std::runtime_error("SIOCGIFFLAGS lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &request) == -1)
        throw std::runtime_error("SIOCSIFFLAGS lo");
}
#endif

std::size_t count_started(const std::string& log_text) {
    const auto messages = log_messages(log_text);
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), STARTED_BANNER));
}
}  // namespace

bool running_as_root() {
    return ::geteuid() == 0;
}

void give_tree_to_unprivileged_user(const std::string& root) {
    (void)::chown(root.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        (void)::lchown(entry.path().c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
}

void give_to_service_user(const Service& service, const std::string& path) {
    if (!running_as_root()) return;
    struct stat home {};
    if (::stat(service.home().c_str(), &home) == -1)
        throw std::system_error(errno, std::generic_category(), service.home());
    for (fs::path at = path; at.string().size() > service.home().size(); at = at.parent_path())
        if (::lchown(at.c_str(), home.st_uid, home.st_gid) == -1)
            throw std::system_error(errno, std::generic_category(), "chown " + at.string());
}

std::string fakes_dir() {
    return KELVORA_FAKES_DIR;
}

void isolate_network() {
#ifdef __linux__
    static bool isolated = false;
    if (isolated || !running_as_root()) return;
    enter_new_network();
    isolated = true;
#endif
}

bool fresh_network() {
#ifdef __linux__
    if (!running_as_root()) return false;
    isolate_network();  // so that Service::start does not move once more
    enter_new_network();
    return true;
#else
    return false;
#endif
}

Service::Service(Options options) : _options(std::move(options)), _root(_root_dir.path()) {
    _home = _root + "/home";
    fs::create_directory(_home);
    fs::create_directory(bin_dir());
    fs::permissions(_root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    if (!_options.fake_set.empty()) {
        for (const auto& entry : fs::directory_iterator(fakes_dir() + "/" + _options.fake_set))
            fs::copy_file(entry.path(), bin_dir() + "/" + entry.path().filename().string());
    }
    for (const auto& [name, script] : _options.extra_fakes)
        write_file(bin_dir() + "/" + name, script,
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec);
    // The binary is copied so an unprivileged user can run it wherever the build lies.
    fs::copy_file(KELVORAD_PATH, _root + "/kelvorad");
    if (running_as_root())
        give_tree_to_unprivileged_user(_home), give_tree_to_unprivileged_user(bin_dir());
}

Service::~Service() {
    if (_pid > 0 && !_status) {
        ::kill(_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
}

std::string Service::log_dir() const {
    return _home + std::string(LOGS_BELOW_HOME);
}
std::string Service::app_support_dir() const {
    return _home + std::string(CODE_FILE_DIR_BELOW_HOME);
}
std::string Service::bin_dir() const {
    return _root + "/bin";
}

void Service::start() {
    isolate_network();
    // A service may be started again once it has ended: forget the old run's status.
    if (_pid > 0 && !_status) throw std::logic_error("Service::start while still running");
    _status.reset();
    const std::string binary = _root + "/kelvorad";
    const std::string stdout_path = _root + "/stdout";
    const std::string stderr_path = _root + "/stderr";

    std::vector<std::string> environment;
    environment.push_back("HOME=" + _options.home_override.value_or(_home));
    environment.push_back("PATH=" + bin_dir() + ":/usr/bin:/bin");
    for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = ::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    for (const auto& [name, value] : _options.environment)
        environment.push_back(name + "=" + value);

    std::vector<std::string> arguments{binary};
    arguments.insert(arguments.end(), _options.args.begin(), _options.args.end());

    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    const bool drop = running_as_root() && !_options.keep_root;
    _pid = ::fork();
    if (_pid == -1) throw std::runtime_error("fork failed");
    if (_pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Default signal dispositions and an empty mask, as a service manager gives them.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal_number : {SIGPIPE, SIGTERM, SIGINT}) ::signal(signal_number, SIG_DFL);
        if (_options.open_files_limit) {
            const rlimit limit{static_cast<rlim_t>(_options.open_files_limit->soft),
                               static_cast<rlim_t>(_options.open_files_limit->hard)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) == -1) ::_exit(126);
        }
        if (drop && (::setgroups(0, nullptr) == -1 || ::setgid(UNPRIVILEGED_GID) == -1 ||
                     ::setuid(UNPRIVILEGED_UID) == -1))
            ::_exit(126);
        if (::chdir(_root.c_str()) == -1) ::_exit(126);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

std::string Service::log_text() const {
    return log_text_of(_home);
}

bool Service::wait_for_log(std::string_view needle, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (log_text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return log_text().find(needle) != std::string::npos;
}

bool Service::wait_for_port(int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (const http_wire::Socket connection(try_connect_loopback(port)); connection) return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void Service::signal(int signal_number) const {
    if (_pid > 0) ::kill(_pid, signal_number);
}

std::optional<int> Service::wait_exit(std::chrono::milliseconds timeout) {
    if (_status) return _status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(_pid, &status, WNOHANG);
        if (done == _pid) {
            _status = status;
            return _status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

::testing::AssertionResult Service::stop(int signal_number, std::chrono::milliseconds timeout) {
    signal(signal_number);
    return exited_with_status_zero(wait_exit(timeout)) << " after signal " << signal_number;
}

::testing::AssertionResult exited_with_status_zero(std::optional<int> wait_status) {
    if (!wait_status) return ::testing::AssertionFailure() << "still running";
    if (WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == 0)
        return ::testing::AssertionSuccess();
    if (WIFSIGNALED(*wait_status))
        return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(*wait_status);
    return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(*wait_status);
}

std::string Service::stderr_text() const {
    return read_bytes(_root + "/stderr");
}
std::string Service::stdout_text() const {
    return read_bytes(_root + "/stdout");
}

int start_serving(Service& service, const std::string& log_home) {
    const std::size_t earlier = count_started(log_text_of(log_home));
    service.start();
    if (!wait_until([&] { return count_started(log_text_of(log_home)) > earlier; }, 30s))
        throw std::runtime_error("not started: " + log_text_of(log_home));
    const auto messages = log_messages(log_text_of(log_home));
    const auto started = std::find(messages.rbegin(), messages.rend(), STARTED_BANNER);
    if (started + 1 == messages.rend() || (started + 1)->rfind("[port]:", 0) != 0)
        throw std::runtime_error("no port line before the started banner");
    const int port = std::stoi((started + 1)->substr(std::string("[port]:").size()));
    if (!Service::wait_for_port(port)) throw std::runtime_error("port not open");
    return port;
}

int start_serving(Service& service) {
    return start_serving(service, service.home());
}

std::string log_text_of(const std::string& home) {
    const std::string dir = home + std::string(LOGS_BELOW_HOME);
    std::error_code error;
    if (!fs::is_directory(dir, error)) return "";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir, error))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) text += read_bytes(dir + "/" + name);
    return text;
}

std::vector<std::string> http_messages(const Service& service) {
    std::vector<std::string> messages;
    for (const auto& message : log_messages(service.log_text()))
        if (message.rfind("[http] ", 0) == 0) messages.push_back(message);
    return messages;
}

std::vector<std::string> incomplete_entries(std::string_view log_text) {
    std::vector<std::string> incomplete;
    for (const auto& message : log_messages(log_text))
        if (message.rfind("<incomplete entry", 0) == 0) incomplete.push_back(message);
    return incomplete;
}

bool has_sanitizer_report(std::string_view errors) {
    return errors.find("Sanitizer") != std::string_view::npos ||
           errors.find("runtime error") != std::string_view::npos;
}

::testing::AssertionResult whole_log_and_no_report(const Service& service) {
    const auto incomplete = incomplete_entries(service.log_text());
    if (!incomplete.empty())
        return ::testing::AssertionFailure()
               << incomplete.size() << " incomplete entries, the first " << incomplete.front();
    const std::string errors = service.stderr_text();
    if (has_sanitizer_report(errors))
        return ::testing::AssertionFailure() << "sanitizer report: " << errors.substr(0, 4000);
    return ::testing::AssertionSuccess();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

http_wire::Socket connect_loopback(int port) {
    http_wire::Socket connection(try_connect_loopback(port));
    if (!connection)
        throw std::system_error(errno, std::generic_category(),
                                "connect to 127.0.0.1:" + std::to_string(port));
    return connection;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

Reply read_reply(int fd, std::chrono::milliseconds timeout) {
    Reply reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 50) != 1) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            reply.closed = true;
            break;
        }
        reply.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
}

Reply send_request(int port, std::string_view request, std::chrono::milliseconds timeout) {
    const http_wire::Socket connection = connect_loopback(port);
    send_all(connection.get(), request);
    return read_reply(connection.get(), timeout);
}

std::string http_exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
    return send_request(port, request, timeout).bytes;
}

std::vector<std::string> last_messages(std::string_view log_text, std::size_t count) {
    std::vector<std::string> messages = log_messages(log_text);
    if (messages.size() > count)
        messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(count));
    return messages;
}

std::string prefix(std::string_view start) {
    return std::string(start).append(PREFIX_MARK);
}

std::vector<std::string> matching(std::vector<std::string> messages,
                                  const std::vector<std::string>& expected) {
    for (std::size_t i = 0; i < messages.size() && i < expected.size(); ++i) {
        const std::string& pattern = expected[i];
        if (pattern.size() < PREFIX_MARK.size() ||
            pattern.compare(pattern.size() - PREFIX_MARK.size(), PREFIX_MARK.size(), PREFIX_MARK) !=
                0)
            continue;
        const std::string_view start(pattern.data(), pattern.size() - PREFIX_MARK.size());
        if (messages[i].rfind(start, 0) == 0) messages[i] = pattern;
    }
    return messages;
}

std::vector<std::string> log_messages(std::string_view log_text) {
    static const std::string separator = "\r\n" + std::string(36, '-') + "\r\n\n";
    std::vector<std::string> messages;
    std::size_t at = 0;
    while (at < log_text.size()) {
        const std::size_t end = log_text.find(separator, at);
        if (end == std::string_view::npos) {
            messages.push_back("<incomplete entry: " + std::string(log_text.substr(at)) + ">");
            break;
        }
        // 19-character timestamp, " : ", CR LF, then the message.
        const std::string_view entry = log_text.substr(at, end - at);
        messages.emplace_back(entry.size() >= 24 ? entry.substr(24) : entry);
        at = end + separator.size();
    }
    return messages;
}
}  // namespace harness
