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
#include "test_support.h"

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

TEST(code_file, leftovers_of_killed_rewrites_go_and_other_names_stay) {
    // What interrupted rewrites leave (regular files of the temporary files' names) is
    // removed at the next start; what an administrator may keep there stays untouched, also
    // a directory and a file whose names look like temporary ones, and none of it blocks the
    // rewrite.
    harness::Service service({.fake_set = "laptop"});
    const std::string dir = service.app_support_dir();
    fs::create_directories(dir + "/code.tmp");
    fs::create_directories(dir + "/code.XXXXXX");
    std::ofstream(dir + "/code.keep") << "kept";
    std::ofstream(dir + "/code.a1B2c3") << "YmM6ZDA6NzQ6MWE6NWU6OTMk";
    std::ofstream(dir + "/code.000000") << "";
    harness::give_to_service_user(service, dir + "/code.tmp");
    for (const char* name : {"code.XXXXXX", "code.keep", "code.a1B2c3", "code.000000"})
        harness::give_to_service_user(service, dir + "/" + name);
    expect_login_answered(service);

    EXPECT_EQ(entries_of(dir),
              (std::vector<std::string>{"code", "code.XXXXXX", "code.keep", "code.tmp"}));
    EXPECT_EQ(harness::read_bytes(dir + "/code.keep"), "kept");
    EXPECT_FALSE(harness::read_bytes(dir + "/code").empty());
}

TEST(code_file, probes_that_all_fail_keep_the_stored_pair_and_serve_it) {
    // Every command fails: the live pair is empty, which is unknown rather than new, so the
    // stored pair stays byte for byte and is served. Without a code file the empty pair is
    // stored, as always.
    const std::string failing = "#!/bin/sh\necho \"broken\" >&2\nexit 1\n";
    const harness::Options all_fail{.extra_fakes = {{"ifconfig", failing},
                                                    {"networksetup", failing},
                                                    {"ioreg", failing},
                                                    {"system_profiler", failing}}};
    {
        harness::Service service(all_fail);
        const std::string code = service.app_support_dir() + "/code";
        const std::string stored =
            "YmM6ZDA6NzQ6MWE6NWU6OTMkNkYyQjlDMUUtNEE3RC01RTNGLThCMjEtMEM5RDRFNkE3RjEz";
        fs::create_directories(service.app_support_dir());
        std::ofstream(code, std::ios::binary) << stored;
        harness::give_to_service_user(service, code);
        const int port = harness::start_serving(service);
        const std::string reply = harness::http_exchange(port, harness::LOGIN);
        EXPECT_EQ(reply.substr(0, 16), "HTTP/1.0 200 OK\r") << service.log_text();
        EXPECT_TRUE(service.stop());
        EXPECT_EQ(harness::read_bytes(code), stored);
        const auto messages = harness::log_messages(service.log_text());
        for (const char* expected : {"[useFile]:True",
                                     "[mac_result]:bc:d0:74:1a:5e:93\r\n"
                                     "[uuid_result]:6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13"})
            EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end())
                << expected << "\n"
                << service.log_text();
        const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        const std::vector<std::string> fields =
            test_support::payload_fields(test_support::decode_payload(body, "cb"));
        ASSERT_EQ(fields.size(), 6u) << body;
        EXPECT_EQ(fields[1], "bc:d0:74:1a:5e:93");
        EXPECT_EQ(fields[2], "6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13");
    }
    {
        harness::Service service(all_fail);
        expect_login_answered(service);
        EXPECT_EQ(harness::read_bytes(service.app_support_dir() + "/code"), "JA==");
    }
}
}  // namespace
