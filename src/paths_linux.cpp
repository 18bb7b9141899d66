#include "paths_linux.h"

namespace paths_linux {
namespace {
std::string_view without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The XDG variable's directory when it is an absolute path, else HOME's default below it.
std::string base_directory(std::optional<std::string_view> variable, std::string_view home,
                           std::string_view default_below_home) {
    if (variable && !variable->empty() && variable->front() == '/')
        return std::string(without_trailing_slashes(*variable));
    return std::string(home).append(default_below_home);
}
}  // namespace

Directories _directories_for(uid_t effective_uid, std::optional<std::string_view> home_env,
                             std::optional<std::string_view> passwd_home,
                             std::optional<std::string_view> xdg_data_home,
                             std::optional<std::string_view> xdg_state_home) {
    if (effective_uid == 0) return {"/var/lib/kelvora", "/var/log/kelvora"};
    const std::string_view home =
        without_trailing_slashes(home_env ? *home_env : passwd_home.value_or(""));
    return {base_directory(xdg_data_home, home, "/.local/share") + "/kelvora",
            base_directory(xdg_state_home, home, "/.local/state") + "/kelvora/log"};
}
}  // namespace paths_linux
