#include "config.h"

#include <gtest/gtest.h>

namespace {
// The Mac edition's base; the Linux edition's directories are tested in paths_linux_test.
#ifndef KELVORA_LINUX_EDITION
TEST(config, base_directory_follows_effective_user_and_home) {
    struct Case {
        uid_t euid;
        std::optional<std::string_view> home, passwd_home;
        std::string_view base;
    };
    const Case cases[] = {
        {0, "/Users/demo", "/Users/demo", "/Library"},
        {0, std::nullopt, std::nullopt, "/Library"},
        {501, "/Users/demo", "/var/ignored", "/Users/demo/Library"},
        {501, "/Users/demo/", std::nullopt, "/Users/demo/Library"},
        {501, "/Users/demo///", std::nullopt, "/Users/demo/Library"},
        {501, "", "/Users/demo", "/Library"},
        {501, "/", std::nullopt, "/Library"},
        {501, "//", std::nullopt, "/Library"},
        {501, "relative/home", std::nullopt, "relative/home/Library"},
        {501, std::nullopt, "/Users/fromdb", "/Users/fromdb/Library"},
        {501, std::nullopt, "/Users/fromdb/", "/Users/fromdb/Library"},
        {501, std::nullopt, std::nullopt, "/Library"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config::_base_for(c.euid, c.home, c.passwd_home), c.base)
            << "euid " << c.euid << ", HOME "
            << (c.home ? '"' + std::string(*c.home) + '"' : "unset") << ", user database "
            << c.passwd_home.value_or("(none)");
    }
}

TEST(config, storage_directories_hang_off_the_base) {
    EXPECT_EQ(config::APP_SUPPORT_DIR(), config::_BASE() + "/Application Support/Kelvora");
    EXPECT_EQ(config::LOG_DIR(), config::_BASE() + "/Logs/Kelvora");
}
#endif

TEST(config, port_plan_lands_on_port_end) {
    EXPECT_EQ(config::PORT_START + 3 * config::PORT_STEP, config::PORT_END);
}
}  // namespace
