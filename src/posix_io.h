// Small POSIX helpers shared by the modules: errno as an exception, whole reads and writes,
// close-on-exec, SIGPIPE suppression on sockets, and directory creation with one rule.
#pragma once
#include <string>
#include <string_view>

namespace posix_io {
// Throws std::system_error for the current errno, with `what` (a path or a call) before the
// platform's message.
[[noreturn]] void throw_errno(const std::string& what);

// Reads `fd` to the end of its stream, retrying interrupted reads. Throws std::system_error
// naming `what`.
std::string read_all(int fd, const std::string& what);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes. Throws
// std::system_error naming `what`.
void write_all(int fd, std::string_view bytes, const std::string& what);

// Asks for everything written to `fd` to reach stable storage, and returns what the call
// returned (0, or -1 with errno set). On macOS fsync only hands the data to the drive, which
// may keep it in its own cache across a power cut; F_FULLFSYNC makes the drive write it, so
// that is asked for first, and fsync is the fallback where the file system refuses it.
// Elsewhere this is fsync.
int sync_to_storage(int fd);

// Sets FD_CLOEXEC on `fd`. Throws std::system_error naming `what`.
void set_close_on_exec(int fd, const std::string& what = "fcntl(FD_CLOEXEC)");

// Where the platform has SO_NOSIGPIPE (macOS), a send on `socket` to a peer that has gone
// fails with EPIPE instead of raising SIGPIPE; elsewhere does nothing, since the process
// ignores SIGPIPE anyway. Throws std::system_error.
void suppress_sigpipe(int socket);

// When nothing exists at `path`, creates it and every missing parent; otherwise does
// nothing. A component that already exists as a directory is fine, whatever mkdir answers
// for it (another process may create it first; some systems answer EACCES or EROFS for an
// existing parent). Throws std::system_error naming both `path` and the component that could
// not be created.
void make_directories(const std::string& path);
}  // namespace posix_io
