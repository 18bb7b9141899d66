#include "config.h"

#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace config {
namespace {
struct Settings {
    std::string base;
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
        made->base = _base_for(::geteuid(), home_env, passwd_home);
        made->app_support_dir = made->base + "/Application Support/Kelvora";
        made->log_dir = made->base + "/Logs/Kelvora";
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

const std::string& _BASE() {
    return settings().base;
}
const std::string& APP_SUPPORT_DIR() {
    return settings().app_support_dir;
}
const std::string& LOG_DIR() {
    return settings().log_dir;
}
}  // namespace config
