#include "files_util.h"

#include <cerrno>
#include <string>
#include <utility>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common_util.h"
#include "config.h"
#include "descriptor.h"
#include "log_util.h"
#include "posix_io.h"
#include "utf8.h"

namespace files_util {
namespace {
// The temporary file's name: the code file's name, this suffix, and six characters that
// mkstemp makes unique.
constexpr std::string_view TEMP_PATTERN_SUFFIX = ".XXXXXX";

using descriptor::Descriptor;
using posix_io::throw_errno;

// Whether `name` is one that mkstemp makes from the code file's name and TEMP_PATTERN_SUFFIX:
// the code file's name, a dot, and six ASCII letters or digits.
bool is_temporary_name(std::string_view name) {
    const std::string_view stem = config::CODE_FILE_NAME;
    const std::size_t random_length = TEMP_PATTERN_SUFFIX.size() - 1;
    if (name.size() != stem.size() + 1 + random_length || !name.starts_with(stem) ||
        name[stem.size()] != '.')
        return false;
    for (const char c : name.substr(stem.size() + 1)) {
        const bool alphanumeric =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alphanumeric) return false;
    }
    return true;
}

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

// Makes the rename itself durable, as far as the directory lets us. Silent on purpose: by
// now the new pair is in place under the code file's name, so a directory we may write but
// not read (mode 0333), or a file system that cannot sync one (EINVAL), must not turn a
// written code file into a failure.
void sync_directory(const std::string& dir) {
    const Descriptor directory(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
    if (directory) (void)posix_io::sync_to_storage(directory.get());
}

// mkstemp creates the file with mode 0600; the code file keeps the mode a plain creation
// gives it (0666 less the umask), as it always had. Start-up is single-threaded, so reading
// the umask by setting it back is safe here.
void give_default_mode(int fd, const std::string& path) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) == -1) throw_errno(path);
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
    // An empty live value is a probe that failed: unknown, not changed.
    const bool mac_matches = live.mac.empty() || live.mac == stored.mac;
    const bool uuid_matches = live.uuid.empty() || live.uuid == stored.uuid;
    return mac_matches || uuid_matches;
}

void _write_code_file(const std::string& dir, std::string_view mac, std::string_view uuid) {
    const std::string content = _code_file_content(mac, uuid);
    posix_io::make_directories(dir);
    const std::string path = dir + "/" + std::string(config::CODE_FILE_NAME);

    // A name of our own for every write, created exclusively: nothing that happens to stand
    // beside the code file is overwritten or removed, and nothing there can block us. Every
    // failure names the code file, the file the caller asked for.
    std::string temporary_path = path + std::string(TEMP_PATTERN_SUFFIX);
    Descriptor file(::mkstemp(temporary_path.data()));
    if (!file) throw_errno(path);
    TemporaryFile temporary(temporary_path);
    posix_io::set_close_on_exec(file.get(), path);
    give_default_mode(file.get(), path);
    posix_io::write_all(file.get(), content, path);
    if (posix_io::sync_to_storage(file.get()) == -1) throw_errno(path);
    file.close(path);

    // The rename replaces the old file in one step, so the code file never goes missing or
    // half-written; it fails, as it must, when a directory stands at the code file's path.
    if (::rename(temporary_path.c_str(), path.c_str()) == -1) throw_errno(path);
    temporary.keep();
    sync_directory(dir);
}

void _remove_leftover_temporaries(const std::string& dir) {
    DIR* const listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    const int dir_fd = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temporary_name(entry->d_name)) continue;
        struct stat info;
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode))
            (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(listing);
}

std::optional<IdentityPair> _read_code_file(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == -1 && (errno == ENOENT || errno == ENOTDIR))
        return std::nullopt;

    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() == -1) throw_errno(path);
    const std::string bytes = posix_io::read_all(file.get(), path);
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
    _remove_leftover_temporaries(config::APP_SUPPORT_DIR());
    const std::optional<IdentityPair> stored = read_file();
    const bool use_file = stored.has_value() && _takes_stored_pair(live, *stored);
    log_util::log_info(use_file ? "[useFile]:True" : "[useFile]:False");
    if (!use_file) write_file(live.mac, live.uuid);
    const IdentityPair& result = use_file ? *stored : live;
    log_util::log_info("[mac_result]:" + result.mac + "\r\n[uuid_result]:" + result.uuid);
    return result;
}
}  // namespace files_util
