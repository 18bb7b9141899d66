#include "posix_io.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace posix_io {
namespace {
constexpr std::size_t READ_CHUNK = 64 * 1024;
}  // namespace

void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string read_all(int fd, const std::string& what) {
    std::string bytes;
    char chunk[READ_CHUNK];
    for (;;) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count == 0) return bytes;
        if (count == -1) {
            if (errno == EINTR) continue;
            throw_errno(what);
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
}

void write_all(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count == -1) {
            if (errno == EINTR) continue;
            throw_errno(what);
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

#if defined(__APPLE__) && !defined(F_FULLFSYNC)
#error "macOS declares F_FULLFSYNC in <fcntl.h>; without it the code file is not durable"
#endif

int sync_to_storage(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) != -1) return 0;
#endif
    return ::fsync(fd);
}

void set_close_on_exec(int fd, const std::string& what) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) throw_errno(what);
}

void suppress_sigpipe([[maybe_unused]] int socket) {
#ifdef SO_NOSIGPIPE
    const int on = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == -1)
        throw_errno("setsockopt(SO_NOSIGPIPE)");
#endif
}

void make_directories(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return;
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) == -1 && errno != EEXIST) {
            const int mkdir_errno = errno;
            if (::stat(prefix.c_str(), &info) == -1 || !S_ISDIR(info.st_mode)) {
                const std::string what = prefix == path ? "cannot create " + path
                                                        : "cannot create " + path + " at " + prefix;
                throw std::system_error(mkdir_errno, std::generic_category(), what);
            }
        }
        if (slash == std::string::npos) break;
    }
}
}  // namespace posix_io
