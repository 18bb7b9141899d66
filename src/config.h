// Compiled-in settings of the service and its two storage locations.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace config {
// The service's version; the fourth field of every payload text.
inline constexpr std::string_view NEW_VERSION = "2.3.0";

// Port plan: candidates from PORT_START in steps of PORT_STEP strictly below PORT_END;
// PORT_END itself is used unprobed when every candidate is taken.
inline constexpr int PORT_START = 55550;
inline constexpr int PORT_END = 55640;
inline constexpr int PORT_STEP = 30;

inline constexpr std::string_view LISTEN_PATH = "/login/";
inline constexpr std::string_view LISTEN_HOST = "0.0.0.0";

inline constexpr std::string_view CODE_FILE_NAME = "code";
inline constexpr int LOG_KEEP_DAYS = 7;

// The storage locations, fixed once as the program loads (before main) from the effective
// user and the home directory, and never changed afterwards. Safe to read from any thread
// once main has begun. Accessors rather than globals so no other static initialiser can
// see them half-made. The Mac edition keeps both under one base (/Library or ~/Library);
// the Linux edition's come from paths_linux::_directories_for and share no base.
#ifndef KELVORA_LINUX_EDITION
const std::string& _BASE();
#endif
const std::string& APP_SUPPORT_DIR();
const std::string& LOG_DIR();

// Internal, reachable for tests: the base directory for an effective uid, the value of
// HOME (nullopt when unset) and the user database's home of the real uid (nullopt when
// it has no entry).
std::string _base_for(uid_t effective_uid, std::optional<std::string_view> home_env,
                      std::optional<std::string_view> passwd_home);
}  // namespace config
