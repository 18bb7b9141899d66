// Start-up order, the stop signals and the ways the process ends, seen from outside.
#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {
using namespace std::chrono_literals;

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
        harness::start_serving(service);
        ASSERT_TRUE(service.stop(stop_signal));

        // The whole run; the fingerprint's own lines are the fingerprint tests' business.
        const std::vector<std::string> expected = {
            harness::START_BANNER,
            harness::STAGE1_BANNER,
            harness::FINGERPRINT_START_BANNER,
            harness::prefix("[mac candidates]:"),
            harness::prefix("[mac]:"),
            "[useFile]:False",
            harness::prefix("[filePath]:"),
            harness::prefix("[mac_result]:"),
            harness::prefix("#################[Fingerprint]:"),
            harness::FINGERPRINT_END_BANNER,
            harness::STAGE2_BANNER,
            harness::INITIALIZE_BANNER,
            harness::prefix("[port]:"),
            harness::STARTED_BANNER,
            harness::STOPPING_BANNER,
            harness::STOPPED_BANNER,
        };
        const auto messages = harness::log_messages(service.log_text());
        EXPECT_EQ(harness::matching(messages, expected), expected) << "signal " << stop_signal;
        EXPECT_EQ(service.stderr_text(), "");
        EXPECT_EQ(service.stdout_text(), "");
    }
}

TEST(service, unusable_log_location_ends_before_anything_runs) {
    // The fakes run as the service's user, who owns the probe's home, so they can leave the
    // marker there.
    harness::Service probe;
    const std::string marker = probe.home() + "/commands-ran";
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
