#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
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

constexpr uid_t UNPRIVILEGED_UID = 65534;  // nobody
constexpr gid_t UNPRIVILEGED_GID = 65534;  // nogroup

bool running_as_root() {
    return ::geteuid() == 0;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, std::string_view text, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

void chown_tree(const fs::path& root) {
    (void)::chown(root.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        (void)::lchown(entry.path().c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

std::string fakes_dir() {
    return KELVORA_FAKES_DIR;
}

void isolate_network() {
#ifdef __linux__
    static bool isolated = false;
    if (isolated || !running_as_root()) return;
    if (::unshare(CLONE_NEWNET) == -1)
        throw std::runtime_error("unshare(CLONE_NEWNET): " + std::string(std::strerror(errno)));
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == -1) throw std::runtime_error("SIOCGIFFLAGS lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) == -1) throw std::runtime_error("SIOCSIFFLAGS lo");
    ::close(fd);
    isolated = true;
#endif
}

Service::Service(Options options) : _options(std::move(options)) {
    std::string pattern = (fs::temp_directory_path() / "kelvora-bb-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _root = pattern;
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
    if (running_as_root() && !_options.keep_root) chown_tree(_home), chown_tree(bin_dir());
}

Service::~Service() {
    if (_pid > 0 && !_status) {
        ::kill(_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(_root, ignored);
}

std::string Service::log_dir() const {
    return _home + "/Library/Logs/Kelvora";
}
std::string Service::app_support_dir() const {
    return _home + "/Library/Application Support/Kelvora";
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
    if (!_options.unset_home)
        environment.push_back("HOME=" + _options.home_override.value_or(_home));
    environment.push_back("PATH=" + bin_dir() + ":/usr/bin:/bin");
    for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = ::getenv(name))
            environment.push_back(std::string(name) + "=" + value);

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
    std::error_code error;
    if (!fs::is_directory(log_dir(), error)) return "";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(log_dir(), error))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) text += read_file(log_dir() + "/" + name);
    return text;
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
        const int fd = connect_loopback(port);
        if (fd != -1) {
            ::close(fd);
            return true;
        }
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

std::string Service::stderr_text() const {
    return read_file(_root + "/stderr");
}
std::string Service::stdout_text() const {
    return read_file(_root + "/stdout");
}

std::string http_exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
    const int fd = connect_loopback(port);
    if (fd == -1) throw std::runtime_error("cannot connect to port " + std::to_string(port));
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string response;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return response;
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
