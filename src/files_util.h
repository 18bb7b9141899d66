// The code file: the identity pair kept on disk so the fingerprint survives hardware
// changes, and the reconciliation of the live pair with it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace files_util {
// An identity pair: the MAC text and the UUID text, either possibly empty.
struct IdentityPair {
    std::string mac;
    std::string uuid;
    bool operator==(const IdentityPair&) const = default;
};

// The code file's path: config::APP_SUPPORT_DIR(), "/", config::CODE_FILE_NAME.
std::string _full_path();

// Stores the pair in the code file (see _write_code_file), then logs "[filePath]:" and
// the path. Throws std::system_error when the directory or the file cannot be written, and
// whatever log_util::log_info throws. Main thread, during start-up.
void write_file(std::string_view mac, std::string_view uuid);

// The stored pair, or nullopt when there is no code file or its decoded text is not
// exactly two pieces split at "$". A file that cannot be read or decoded is logged as
// "[Exception_]:" and the failure's message, and gives nullopt. Throws only what
// log_util::log_info throws. Main thread, during start-up.
std::optional<IdentityPair> read_file();

// Reconciles the live pair with the code file and returns the pair to use: the stored
// pair when at least one of its two values equals the live one or the live one is empty (a
// probe that failed), otherwise the live pair, which is then written. First removes what
// interrupted writes left beside the code file (see _remove_leftover_temporaries). Logs the
// live pair, "[useFile]:True" or "[useFile]:False", and the result. Throws when write_file
// throws (the result is then not logged) or a log write fails. Main thread, during start-up.
IdentityPair reconcile(std::string_view mac, std::string_view uuid);

// Internal, reachable for tests: the same operations on a given directory or path, without
// logging.

// The code file's content: the Base64 text of mac, "$", uuid.
std::string _code_file_content(std::string_view mac, std::string_view uuid);

// The stored pair of a decoded text: its two pieces around the one "$", or nullopt when
// the text does not split into exactly two pieces.
std::optional<IdentityPair> _split_pair(std::string_view decoded);

// Whether reconciliation takes the stored pair: at least one position matches exactly or is
// empty in the live pair. An empty live value comes from a probe that failed: it is unknown,
// not changed, so a stored pair is kept whenever a probe failed and is replaced only when
// every value the probes did read differs from it.
bool _takes_stored_pair(const IdentityPair& live, const IdentityPair& stored);

// Writes the code file in `dir` (created when missing) so that it always holds either its
// old or its new content: the content goes to a temporary file beside it, reaches the disk,
// and is renamed over the code file. Throws std::system_error on any failure, including
// something other than a file standing at the code file's path.
void _write_code_file(const std::string& dir, std::string_view mac, std::string_view uuid);

// Removes from `dir` the temporary files that writes killed before their rename left behind:
// regular files named like _write_code_file's temporaries (the code file's name, a dot and
// six ASCII letters or digits). Nothing else is touched: not other names, not directories
// or links of that name. Silent: a directory that cannot be listed, or an entry that cannot
// be removed, is left as it is.
void _remove_leftover_temporaries(const std::string& dir);

// Reads the code file at `path`: nullopt when nothing exists there or its decoded text is
// not two pieces. Throws std::system_error when it cannot be read, std::runtime_error when
// its bytes are not UTF-8, its Base64 text does not decode or the decoded bytes are not
// UTF-8.
std::optional<IdentityPair> _read_code_file(const std::string& path);
}  // namespace files_util
