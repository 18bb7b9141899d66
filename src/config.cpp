#include "config.h"

#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>
#ifdef KELVORA_LINUX_EDITION
#include "paths_linux.h"
#endif

namespace config {
namespace {
struct Settings {
#ifndef KELVORA_LINUX_EDITION
    std::string base;
#endif
    std::string app_support_dir;
    std::string log_dir;
};

// The user database's home directory of the real user; nullopt when it has no entry.
std::optional<std::string> passwd_home_of_real_user() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    passwd entry{};
    passwd* result = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (result == nullptr || result->pw_dir == nullptr) return std::nullopt;
    return std::string(result->pw_dir);
}

const Settings& settings() {
    // Made once and never destroyed: connection threads may still read the settings while
    // the process exits.
    static const Settings* const instance = [] {
        const char* home = ::getenv("HOME");
        std::optional<std::string_view> home_env;
        if (home != nullptr) home_env = home;
        std::optional<std::string> passwd_home;
        if (::geteuid() != 0 && home == nullptr) passwd_home = passwd_home_of_real_user();
        auto* made = new Settings;
#ifdef KELVORA_LINUX_EDITION
        std::optional<std::string_view> data_home, state_home;
        if (const char* value = ::getenv("XDG_DATA_HOME")) data_home = value;
        if (const char* value = ::getenv("XDG_STATE_HOME")) state_home = value;
        auto directories = paths_linux::_directories_for(::geteuid(), home_env, passwd_home,
                                                         data_home, state_home);
        made->app_support_dir = std::move(directories.app_support_dir);
        made->log_dir = std::move(directories.log_dir);
#else
        made->base = _base_for(::geteuid(), home_env, passwd_home);
        made->app_support_dir = made->base + "/Application Support/Kelvora";
        made->log_dir = made->base + "/Logs/Kelvora";
#endif
        return made;
    }();
    return *instance;
}

// Fixes the settings as the program loads, before main takes its first step.
[[maybe_unused]] const Settings& fixed_at_load = settings();
}  // namespace

std::string _base_for(uid_t effective_uid, std::optional<std::string_view> home_env,
                      std::optional<std::string_view> passwd_home) {
    if (effective_uid == 0) return "/Library";
    // HOME wins even when empty. With neither HOME nor a user database entry we fall back
    // to the empty home, which, like an empty HOME, gives "/Library".
    std::string_view home = home_env ? *home_env : passwd_home.value_or("");
    while (!home.empty() && home.back() == '/') home.remove_suffix(1);
    return std::string(home) + "/Library";
}

#ifndef KELVORA_LINUX_EDITION
const std::string& _BASE() {
    return settings().base;
}
#endif
const std::string& APP_SUPPORT_DIR() {
    return settings().app_support_dir;
}
const std::string& LOG_DIR() {
    return settings().log_dir;
}
}  // namespace config
