// Where the Linux edition keeps its code file and its day logs: the system's directories
// for root, the XDG base directories for anyone else.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace paths_linux {
struct Directories {
    std::string app_support_dir;  // the code file's directory
    std::string log_dir;          // the day logs' directory
};

// The directories for an effective uid and the environment, pure (config fixes the
// process's once): root gets /var/lib/kelvora and /var/log/kelvora; anyone else
// $XDG_DATA_HOME/kelvora and $XDG_STATE_HOME/kelvora/log, where a variable that is unset,
// empty or relative (which the XDG base directory rules call invalid) gives its default,
// HOME/.local/share or HOME/.local/state. The home is resolved as the Mac edition resolves
// it: `home_env` (HOME, nullopt when unset) wins even when empty, else `passwd_home` (the
// user database's home of the real uid); trailing slashes are dropped, so an empty home puts
// the directories under /.local, which an ordinary user cannot write.
Directories _directories_for(uid_t effective_uid, std::optional<std::string_view> home_env,
                             std::optional<std::string_view> passwd_home,
                             std::optional<std::string_view> xdg_data_home,
                             std::optional<std::string_view> xdg_state_home);
}  // namespace paths_linux
