#include "process.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "descriptor.h"
#include "posix_io.h"

extern char** environ;

namespace process {
namespace {
using descriptor::Descriptor;

// Owns the spawn attributes and file actions and destroys them.
class SpawnSetup {
  public:
    SpawnSetup() {
        if (int error = ::posix_spawnattr_init(&attributes); error != 0)
            throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
        if (int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
            ::posix_spawnattr_destroy(&attributes);
            throw std::system_error(error, std::generic_category(),
                                    "posix_spawn_file_actions_init");
        }
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
};

// Owns a started child: reaps it in the destructor when nobody waited for it yet, so an
// exception between start and wait leaves no zombie.
class Child {
  public:
    explicit Child(pid_t pid) : _pid(pid) {}
    ~Child() {
        if (_pid != -1) {
            int status = 0;
            while (::waitpid(_pid, &status, 0) == -1 && errno == EINTR) {
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the child to end and returns its wait status.
    int wait() {
        int status = 0;
        while (::waitpid(_pid, &status, 0) == -1) {
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        }
        _pid = -1;
        return status;
    }

  private:
    pid_t _pid;
};

// Moves a descriptor above the standard ones and closes the original: when the service
// runs with standard descriptors closed, pipe() can hand out 0, 1 or 2, and a dup2 onto
// the same number would then keep its close-on-exec flag. The result is close-on-exec.
int above_standard_descriptors(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved_errno = errno;
    ::close(fd);
    if (moved == -1)
        throw std::system_error(saved_errno, std::generic_category(), "fcntl(F_DUPFD)");
    return moved;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}
}  // namespace

std::string _command_line(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& word : args) {
        if (!line.empty()) line.push_back(' ');
        line += word;
    }
    return line;
}

std::string run(const std::vector<std::string>& args) {
    if (args.empty()) throw std::invalid_argument("process::run: empty argument vector");

    int ends[2];
    if (::pipe(ends) == -1) posix_io::throw_errno("pipe");
    Descriptor read_end(ends[0]);
    Descriptor write_end(ends[1]);
    // Close-on-exec at once: the write end reaches the child only through the dup2 below.
    posix_io::set_close_on_exec(read_end.get());
    posix_io::set_close_on_exec(write_end.get());
    read_end.replace(above_standard_descriptors(read_end.release()));
    write_end.replace(above_standard_descriptors(write_end.release()));

    SpawnSetup setup;
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    if (int error = ::posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
        error != 0)
        throw std::system_error(error, std::generic_category(), "posix_spawnattr_setsigdefault");
    if (int error = ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF);
        error != 0)
        throw std::system_error(error, std::generic_category(), "posix_spawnattr_setflags");
    for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
        if (int error = ::posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), target);
            error != 0)
            throw std::system_error(error, std::generic_category(),
                                    "posix_spawn_file_actions_adddup2");
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& word : args) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int error = ::posix_spawnp(&pid, args[0].c_str(), &setup.actions, &setup.attributes,
                                   argv.data(), environ);
        error != 0)
        throw std::system_error(error, std::generic_category(), args[0]);
    Child child(pid);
    // Only the child may hold the write end now, so the read below ends when it exits.
    write_end.reset();
    // Owned after the child on purpose: when reading fails, the pipe closes before the
    // child is reaped, so a child still writing ends (SIGPIPE) instead of blocking the wait.
    Descriptor output_pipe(read_end.release());

    std::string output = posix_io::read_all(output_pipe.get(), "read from " + args[0]);
    output_pipe.reset();

    const int status = child.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("command '" + _command_line(args) + "' failed with " +
                                 describe_status(status));
    return output;
}
}  // namespace process
