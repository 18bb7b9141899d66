#include "files_util.h"

#include <cerrno>
#include <string>
#include <utility>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common_util.h"
#include "config.h"
#include "descriptor.h"
#include "log_util.h"
#include "utf8.h"

namespace files_util {
namespace {
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::size_t READ_CHUNK = 4096;

using descriptor::Descriptor;

// Removes the temporary file unless the rename has taken it over.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::string path) : _path(std::move(path)) {}
    ~TemporaryFile() {
        if (!_kept) ::unlink(_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void keep() { _kept = true; }

  private:
    std::string _path;
    bool _kept = false;
};

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count == -1) {
            if (errno == EINTR) continue;
            throw_errno(path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

// Makes the rename itself durable.
void sync_directory(const std::string& dir) {
    Descriptor directory(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
    if (directory.get() == -1) throw_errno(dir);
    // Silent on purpose: some file systems cannot sync a directory (EINVAL); the rename
    // has happened all the same.
    if (::fsync(directory.get()) == -1 && errno != EINVAL) throw_errno(dir);
}
}  // namespace

std::string _full_path() {
    return config::APP_SUPPORT_DIR() + "/" + std::string(config::CODE_FILE_NAME);
}

std::string _code_file_content(std::string_view mac, std::string_view uuid) {
    std::string joined;
    joined.reserve(mac.size() + 1 + uuid.size());
    joined.append(mac).append("$").append(uuid);
    return common_util::encode_base64(joined);
}

std::optional<IdentityPair> _split_pair(std::string_view decoded) {
    const auto separator = decoded.find('$');
    if (separator == std::string_view::npos) return std::nullopt;
    if (decoded.find('$', separator + 1) != std::string_view::npos) return std::nullopt;
    return IdentityPair{std::string(decoded.substr(0, separator)),
                        std::string(decoded.substr(separator + 1))};
}

bool _takes_stored_pair(const IdentityPair& live, const IdentityPair& stored) {
    const int matches = (stored.mac == live.mac ? 1 : 0) + (stored.uuid == live.uuid ? 1 : 0);
    return matches >= 1;
}

void _make_directories(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return;
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        // EEXIST: it was there already, or another process created it first. Some systems
        // answer EACCES or EROFS for a parent that exists; that parent is fine too.
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) == -1 && errno != EEXIST) {
            const int mkdir_errno = errno;
            if (::stat(prefix.c_str(), &info) == -1 || !S_ISDIR(info.st_mode))
                throw std::system_error(mkdir_errno, std::generic_category(), prefix);
        }
        if (slash == std::string::npos) break;
    }
}

void _write_code_file(const std::string& dir, std::string_view mac, std::string_view uuid) {
    const std::string content = _code_file_content(mac, uuid);
    _make_directories(dir);
    const std::string path = dir + "/" + std::string(config::CODE_FILE_NAME);
    const std::string temporary_path = path + std::string(TEMP_SUFFIX);

    // A temporary file left by an interrupted write is simply replaced.
    if (::unlink(temporary_path.c_str()) == -1 && errno != ENOENT) throw_errno(temporary_path);
    Descriptor file(::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.get() == -1) throw_errno(temporary_path);
    TemporaryFile temporary(temporary_path);
    write_all(file.get(), content, temporary_path);
    if (::fsync(file.get()) == -1) throw_errno(temporary_path);
    if (::close(file.release()) == -1) throw_errno(temporary_path);

    // The rename replaces the old file in one step, so the code file never goes missing or
    // half-written; it fails, as it must, when a directory stands at the code file's path.
    if (::rename(temporary_path.c_str(), path.c_str()) == -1) throw_errno(path);
    temporary.keep();
    sync_directory(dir);
}

std::optional<IdentityPair> _read_code_file(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == -1 && (errno == ENOENT || errno == ENOTDIR))
        return std::nullopt;

    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() == -1) throw_errno(path);
    std::string bytes;
    char chunk[READ_CHUNK];
    for (;;) {
        const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
        if (count == 0) break;
        if (count == -1) {
            if (errno == EINTR) continue;
            throw_errno(path);
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    const std::string decoded = common_util::decode_base64(utf8::validate_strict(bytes));
    return _split_pair(decoded);
}

void write_file(std::string_view mac, std::string_view uuid) {
    _write_code_file(config::APP_SUPPORT_DIR(), mac, uuid);
    log_util::log_info("[filePath]:" + _full_path());
}

std::optional<IdentityPair> read_file() {
    try {
        return _read_code_file(_full_path());
    } catch (const std::exception& failure) {
        log_util::log_info(std::string("[Exception_]:") + failure.what());
        return std::nullopt;
    }
}

IdentityPair reconcile(std::string_view mac, std::string_view uuid) {
    const IdentityPair live{std::string(mac), std::string(uuid)};
    log_util::log_info("[mac]:" + live.mac + "\r\n[uuid]:" + live.uuid);
    const std::optional<IdentityPair> stored = read_file();
    const bool use_file = stored.has_value() && _takes_stored_pair(live, *stored);
    log_util::log_info(use_file ? "[useFile]:True" : "[useFile]:False");
    if (!use_file) write_file(live.mac, live.uuid);
    const IdentityPair& result = use_file ? *stored : live;
    log_util::log_info("[mac_result]:" + result.mac + "\r\n[uuid_result]:" + result.uuid);
    return result;
}
}  // namespace files_util
