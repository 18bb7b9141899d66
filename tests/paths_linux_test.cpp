#include "paths_linux.h"

#include <gtest/gtest.h>

namespace {
std::string shown(std::optional<std::string_view> value) {
    return value ? '"' + std::string(*value) + '"' : "unset";
}

TEST(paths_linux, directories_follow_effective_user_home_and_xdg_variables) {
    using Text = std::optional<std::string_view>;
    struct Case {
        uid_t euid;
        Text home, passwd_home, data_home, state_home;
        std::string_view app_support_dir, log_dir;
    };
    const Case cases[] = {
        // Root: the system's directories, whatever the environment says.
        {0, "/root", "/root", "/x/data", "/x/state", "/var/lib/kelvora", "/var/log/kelvora"},
        {0, {}, {}, {}, {}, "/var/lib/kelvora", "/var/log/kelvora"},
        // The defaults below the home, which is resolved as on the Mac.
        {1000,
         "/home/demo",
         "/var/ignored",
         {},
         {},
         "/home/demo/.local/share/kelvora",
         "/home/demo/.local/state/kelvora/log"},
        {1000,
         "/home/demo//",
         {},
         {},
         {},
         "/home/demo/.local/share/kelvora",
         "/home/demo/.local/state/kelvora/log"},
        {1000,
         {},
         "/home/fromdb/",
         {},
         {},
         "/home/fromdb/.local/share/kelvora",
         "/home/fromdb/.local/state/kelvora/log"},
        {1000, "", "/home/demo", {}, {}, "/.local/share/kelvora", "/.local/state/kelvora/log"},
        {1000, {}, {}, {}, {}, "/.local/share/kelvora", "/.local/state/kelvora/log"},
        // Absolute XDG values win, each on its own; trailing slashes are dropped.
        {1000, "/home/demo", {}, "/data/", "/state", "/data/kelvora", "/state/kelvora/log"},
        {1000,
         "/home/demo",
         {},
         {},
         "/state",
         "/home/demo/.local/share/kelvora",
         "/state/kelvora/log"},
        {1000, "", {}, "/data", "/state", "/data/kelvora", "/state/kelvora/log"},
        // Empty or relative values are invalid and ignored.
        {1000,
         "/home/demo",
         {},
         "",
         "relative/state",
         "/home/demo/.local/share/kelvora",
         "/home/demo/.local/state/kelvora/log"},
        {1000,
         "/home/demo",
         {},
         "./data",
         "~/state",
         "/home/demo/.local/share/kelvora",
         "/home/demo/.local/state/kelvora/log"},
    };
    for (const auto& c : cases) {
        const auto directories =
            paths_linux::_directories_for(c.euid, c.home, c.passwd_home, c.data_home, c.state_home);
        const std::string context = "euid " + std::to_string(c.euid) + ", HOME " + shown(c.home) +
                                    ", user database " + shown(c.passwd_home) + ", XDG_DATA_HOME " +
                                    shown(c.data_home) + ", XDG_STATE_HOME " + shown(c.state_home);
        EXPECT_EQ(directories.app_support_dir, c.app_support_dir) << context;
        EXPECT_EQ(directories.log_dir, c.log_dir) << context;
    }
}
}  // namespace
