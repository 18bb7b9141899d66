// Start-up order, the stop signals and the ways the process ends, seen from outside.
#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {
using namespace std::chrono_literals;

std::size_t index_of(const std::vector<std::string>& messages, const std::string& message) {
    const auto found = std::find(messages.begin(), messages.end(), message);
    return static_cast<std::size_t>(found - messages.begin());
}

// A fake command that records that it ran, so a test can tell nothing was started.
std::map<std::string, std::string> marking_fakes(const std::string& marker) {
    std::map<std::string, std::string> fakes;
    for (const char* name : {"ifconfig", "networksetup", "ioreg", "system_profiler"})
        fakes[name] = "#!/bin/sh\necho ran >> '" + marker + "'\nexit 1\n";
    return fakes;
}

TEST(service, stop_signals_end_serving_with_status_zero) {
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        harness::Service service({.fake_set = "laptop", .args = {"--help", "-v", "extra"}});
        service.start();
        ASSERT_TRUE(service.wait_for_log(harness::STARTED_BANNER)) << service.log_text();
        service.signal(stop_signal);
        const auto status = service.wait_exit();
        ASSERT_TRUE(status) << "still running after signal " << stop_signal;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

        const auto messages = harness::log_messages(service.log_text());
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front(), harness::START_BANNER);
        EXPECT_LT(index_of(messages, harness::STAGE1_BANNER),
                  index_of(messages, harness::STAGE2_BANNER));
        EXPECT_LT(index_of(messages, harness::STAGE2_BANNER),
                  index_of(messages, harness::STARTED_BANNER));
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[messages.size() - 2], harness::STOPPING_BANNER)
            << "signal " << stop_signal;
        EXPECT_EQ(messages.back(), harness::STOPPED_BANNER) << "signal " << stop_signal;
        EXPECT_EQ(std::count(messages.begin(), messages.end(), harness::END_BANNER), 0);
        EXPECT_EQ(service.stderr_text(), "");
        EXPECT_EQ(service.stdout_text(), "");
    }
}

TEST(service, unusable_log_location_ends_before_anything_runs) {
    harness::Service probe;
    const std::string marker = probe.home() + "/../commands-ran";
    harness::Service service({.extra_fakes = marking_fakes(marker)});
    // A regular file where the Library directory should be.
    std::ofstream(service.home() + "/Library") << "";
    service.start();
    const auto status = service.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "status " << *status;
    EXPECT_NE(service.stderr_text().find("Not a directory"), std::string::npos)
        << service.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(std::filesystem::file_size(service.home() + "/Library"), 0u);
}
}  // namespace
