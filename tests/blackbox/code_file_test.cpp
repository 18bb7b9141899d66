// The code file's directory as a real machine may leave it: writable but not readable, or
// holding names of its own beside the code file. Neither may cost the run its fingerprint.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {
namespace fs = std::filesystem;

// The names in `dir`, sorted.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Starts the service, checks that a login request is answered 200, and stops it.
void expect_login_answered(harness::Service& service) {
    const int port = harness::start_serving(service);
    EXPECT_EQ(harness::http_exchange(port, harness::LOGIN).substr(0, 16), "HTTP/1.0 200 OK\r")
        << service.log_text();
    EXPECT_TRUE(service.stop());
    EXPECT_FALSE(harness::has_sanitizer_report(service.stderr_text())) << service.stderr_text();
}

TEST(code_file, a_directory_that_cannot_be_read_still_gets_the_pair_and_serves) {
    // Mode 0333: the new file can be made and renamed into place, but the directory cannot
    // be opened to sync the rename. The pair is written all the same.
    harness::Service service({.fake_set = "laptop"});
    fs::create_directories(service.app_support_dir());
    harness::give_to_service_user(service, service.app_support_dir());
    ASSERT_EQ(::chmod(service.app_support_dir().c_str(), 0333), 0);
    expect_login_answered(service);
    ASSERT_EQ(::chmod(service.app_support_dir().c_str(), 0755), 0);

    const auto messages = harness::log_messages(service.log_text());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "[filePath]:" + service.app_support_dir() + "/code"),
              messages.end());
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("[Exception_]:", 0) == 0; }),
              0)
        << service.log_text();
    EXPECT_EQ(entries_of(service.app_support_dir()), std::vector<std::string>{"code"});
}

TEST(code_file, names_beside_the_code_file_neither_block_a_rewrite_nor_are_removed) {
    // What an older version's interrupted rewrite may have left, and what an administrator
    // may keep there: a directory and a file whose names look like temporary ones.
    harness::Service service({.fake_set = "laptop"});
    const std::string dir = service.app_support_dir();
    fs::create_directories(dir + "/code.tmp");
    std::ofstream(dir + "/code.XXXXXX") << "kept";
    harness::give_to_service_user(service, dir + "/code.tmp");
    harness::give_to_service_user(service, dir + "/code.XXXXXX");
    expect_login_answered(service);

    EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"code", "code.XXXXXX", "code.tmp"}));
    EXPECT_EQ(harness::read_bytes(dir + "/code.XXXXXX"), "kept");
    EXPECT_FALSE(harness::read_bytes(dir + "/code").empty());
}
}  // namespace
