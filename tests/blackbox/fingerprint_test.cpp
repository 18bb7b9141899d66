// The machine fingerprint seen from outside: the start-up log of the probes, the
// reconciliation and the Fingerprint block, and the code file across restarts.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Messages = std::vector<std::string>;

const std::string CMD_FAILURE = "[cmd Exception_]:";

const std::string LAPTOP_MAC = "bc:d0:74:1a:5e:93";
const std::string LAPTOP_UUID = "6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13";
const std::string LAPTOP_CANDIDATES =
    "[mac candidates]:3e:a2:1b:7c:90:4d,3e:a2:1b:7c:90:4e,3e:a2:1b:7c:90:2d,3e:a2:1b:7c:90:2e,"
    "36:1f:c4:a0:58:40,36:1f:c4:a0:58:44,9e:3e:53:a1:c7:12,bc:d0:74:1a:5e:93,36:1f:c4:a0:58:00,"
    "7a:61:8e:0f:c3:b6,7a:61:8e:0f:c3:b6";

std::string live(const std::string& mac, const std::string& uuid) {
    return "[mac]:" + mac + "\r\n[uuid]:" + uuid;
}
std::string result(const std::string& mac, const std::string& uuid) {
    return "[mac_result]:" + mac + "\r\n[uuid_result]:" + uuid;
}
std::string block(const std::string& mac, const std::string& uuid, const std::string& md5) {
    return "#################[Fingerprint]:#################\r\n[mac]:" + mac +
           "\r\n[uuid]:" + uuid + "\r\n[md5]:" + md5;
}

// The messages of the last run logged in `log_text`, from its start banner on.
Messages last_run(const std::string& log_text) {
    const Messages all = harness::log_messages(log_text);
    const auto start = std::find(all.rbegin(), all.rend(), harness::START_BANNER);
    return start == all.rend() ? all : Messages(std::prev(start.base()), all.end());
}

// The entries of the fingerprint's generation: from its START banner to its end banner.
Messages generation(const Messages& run) {
    const auto first = std::find(run.begin(), run.end(), harness::FINGERPRINT_START_BANNER);
    const auto last = std::find(first, run.end(), harness::FINGERPRINT_END_BANNER);
    return Messages(first, last == run.end() ? last : last + 1);
}

// Starts `service`, whose log lands in `log_owner`'s log directory, waits until it listens
// and stops it with SIGTERM. Returns the messages of this run.
Messages run_once(harness::Service& service, const harness::Service& log_owner) {
    const auto started_before = harness::log_messages(log_owner.log_text());
    const auto count_started = [&](const Messages& messages) {
        return std::count(messages.begin(), messages.end(), harness::STARTED_BANNER);
    };
    const auto before = count_started(started_before);
    service.start();
    const bool listening = harness::wait_until(
        [&] { return count_started(harness::log_messages(log_owner.log_text())) > before; }, 20s);
    EXPECT_TRUE(listening) << log_owner.log_text();
    EXPECT_TRUE(service.stop());
    return last_run(log_owner.log_text());
}

TEST(fingerprint, start_up_with_every_command_missing_logs_each_failure_in_order) {
    harness::Service service;  // no fake commands; the real ones are not on its PATH
    const Messages run = run_once(service, service);
    const std::string code_path = service.app_support_dir() + "/code";

    const Messages expected = {
        harness::START_BANNER,
        harness::STAGE1_BANNER,
        harness::FINGERPRINT_START_BANNER,
        harness::prefix(CMD_FAILURE + "ifconfig"),
        "[mac candidates]:none",
        harness::prefix(CMD_FAILURE + "networksetup"),
        harness::prefix(CMD_FAILURE + "ioreg"),
        harness::prefix(CMD_FAILURE + "system_profiler"),
        live("", ""),
        "[useFile]:False",
        "[filePath]:" + code_path,
        result("", ""),
        block("", "", "caa4cb290a20cb536c247db4338b32a7"),
        harness::FINGERPRINT_END_BANNER,
        harness::STAGE2_BANNER,
        harness::INITIALIZE_BANNER,
        harness::prefix("[port]:"),
        harness::STARTED_BANNER,
        harness::STOPPING_BANNER,
        harness::STOPPED_BANNER,
    };
    EXPECT_EQ(harness::matching(run, expected), expected);
    for (const auto& message : run) {
        if (message.rfind(CMD_FAILURE, 0) != 0) continue;
        EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    }
    EXPECT_EQ(harness::read_bytes(code_path), "JA==");
    EXPECT_EQ(service.stderr_text(), "");
}

TEST(fingerprint, fixtures_of_real_machines_give_their_exact_fingerprint) {
    struct Case {
        std::string set;
        Messages probe_lines;
        std::string mac, uuid, md5, code;
    };
    const Case cases[] = {
        {"laptop",
         {LAPTOP_CANDIDATES},
         LAPTOP_MAC,
         LAPTOP_UUID,
         "72a935223377c1ac3cb28f52ec590f1a",
         "YmM6ZDA6NzQ6MWE6NWU6OTMkNkYyQjlDMUUtNEE3RC01RTNGLThCMjEtMEM5RDRFNkE3RjEz"},
        {"desktop",
         {"[mac candidates]:38:f9:d3:2a:11:07,8c:85:90:4b:7e:3a,82:1a:6b:3c:d0:01,"
          "82:1a:6b:3c:d0:00,82:1a:6b:3c:d0:01,0e:85:90:4b:7e:3a,f2:8d:c1:55:0a:93,"
          "f2:8d:c1:55:0a:93"},
         "f2:8d:c1:55:0a:93",
         "8A4C0E12-3B7F-5D29-9E61-F4C2B8D03A57",
         "35d63480aa4a75078c7a76ad461eff95",
         "ZjI6OGQ6YzE6NTU6MGE6OTMkOEE0QzBFMTItM0I3Ri01RDI5LTlFNjEtRjRDMkI4RDAzQTU3"},
        {"ifconfig_fails",
         {CMD_FAILURE + "command 'ifconfig -a' failed with exit status 1", "[mac candidates]:none",
          CMD_FAILURE + "command 'ioreg -d2 -c IOPlatformExpertDevice' failed with exit status 1"},
         "f4:d4:88:61:2c:9e",
         "2D0C7B6A-91E4-5F38-A2C5-7E14B9F0D683",
         "aeaa602125689b7b6bb3fa5d809d17d7",
         "ZjQ6ZDQ6ODg6NjE6MmM6OWUkMkQwQzdCNkEtOTFFNC01RjM4LUEyQzUtN0UxNEI5RjBENjgz"},
    };
    for (const auto& c : cases) {
        harness::Service service({.fake_set = c.set});
        const Messages run = run_once(service, service);
        const std::string code_path = service.app_support_dir() + "/code";
        Messages expected = {harness::FINGERPRINT_START_BANNER};
        expected.insert(expected.end(), c.probe_lines.begin(), c.probe_lines.end());
        const Messages reconciliation = {
            live(c.mac, c.uuid),   "[useFile]:False",           "[filePath]:" + code_path,
            result(c.mac, c.uuid), block(c.mac, c.uuid, c.md5), harness::FINGERPRINT_END_BANNER};
        expected.insert(expected.end(), reconciliation.begin(), reconciliation.end());
        EXPECT_EQ(generation(run), expected) << c.set;
        EXPECT_EQ(harness::read_bytes(code_path), c.code) << c.set;
    }
}

TEST(fingerprint, restarts_keep_the_stored_pair_while_one_value_matches) {
    harness::Service first({.fake_set = "laptop"});
    const std::string code_path = first.app_support_dir() + "/code";
    run_once(first, first);
    const std::string written = harness::read_bytes(code_path);
    const auto written_time = fs::last_write_time(code_path);
    ASSERT_FALSE(written.empty());

    // Same hardware, then a new network adapter: the stored pair wins, the file stays as it is.
    const std::string new_mac = "fa:00:00:00:00:01";
    const std::string new_ifconfig = "#!/bin/sh\nprintf '\\tether " + new_mac + "\\n'\n";
    struct Restart {
        std::map<std::string, std::string> extra_fakes;
        std::string live_mac;
    };
    const Restart restarts[] = {{{}, LAPTOP_MAC}, {{{"ifconfig", new_ifconfig}}, new_mac}};
    for (const auto& restart : restarts) {
        harness::Service again({.fake_set = "laptop",
                                .extra_fakes = restart.extra_fakes,
                                .home_override = first.home()});
        const Messages run = run_once(again, first);
        const Messages expected = {
            harness::FINGERPRINT_START_BANNER,
            harness::prefix("[mac candidates]:"),
            live(restart.live_mac, LAPTOP_UUID),
            "[useFile]:True",
            result(LAPTOP_MAC, LAPTOP_UUID),
            block(LAPTOP_MAC, LAPTOP_UUID, "72a935223377c1ac3cb28f52ec590f1a"),
            harness::FINGERPRINT_END_BANNER};
        EXPECT_EQ(harness::matching(generation(run), expected), expected) << restart.live_mac;
        EXPECT_EQ(harness::read_bytes(code_path), written) << restart.live_mac;
        EXPECT_EQ(fs::last_write_time(code_path), written_time) << restart.live_mac;
    }

    // Both values changed: the live pair is written and used.
    const std::string new_ioreg = "#!/bin/sh\necho '\"IOPlatformUUID\" = \"NEW-UUID\"'\n";
    harness::Service changed({.fake_set = "laptop",
                              .extra_fakes = {{"ifconfig", new_ifconfig}, {"ioreg", new_ioreg}},
                              .home_override = first.home()});
    const Messages run = run_once(changed, first);
    const Messages expected = {harness::FINGERPRINT_START_BANNER,
                               "[mac candidates]:" + new_mac,
                               live(new_mac, "NEW-UUID"),
                               "[useFile]:False",
                               "[filePath]:" + code_path,
                               result(new_mac, "NEW-UUID"),
                               harness::prefix(block(new_mac, "NEW-UUID", "")),
                               harness::FINGERPRINT_END_BANNER};
    EXPECT_EQ(harness::matching(generation(run), expected), expected);
    EXPECT_EQ(harness::read_bytes(code_path), "ZmE6MDA6MDA6MDA6MDA6MDEkTkVXLVVVSUQ=");
}

TEST(fingerprint, undecodable_code_file_is_logged_and_replaced) {
    harness::Service first({.fake_set = "laptop"});
    const std::string code_path = first.app_support_dir() + "/code";
    run_once(first, first);
    // The Base64 text without the "=" that closes its last group.
    std::ofstream(code_path, std::ios::binary | std::ios::trunc) << "JA";

    harness::Service again({.fake_set = "laptop", .home_override = first.home()});
    const Messages expected = {harness::FINGERPRINT_START_BANNER,
                               LAPTOP_CANDIDATES,
                               live(LAPTOP_MAC, LAPTOP_UUID),
                               harness::prefix("[Exception_]:"),
                               "[useFile]:False",
                               "[filePath]:" + code_path,
                               result(LAPTOP_MAC, LAPTOP_UUID),
                               block(LAPTOP_MAC, LAPTOP_UUID, "72a935223377c1ac3cb28f52ec590f1a"),
                               harness::FINGERPRINT_END_BANNER};
    EXPECT_EQ(harness::matching(generation(run_once(again, first)), expected), expected);
    EXPECT_EQ(harness::read_bytes(code_path),
              "YmM6ZDA6NzQ6MWE6NWU6OTMkNkYyQjlDMUUtNEE3RC01RTNGLThCMjEtMEM5RDRFNkE3RjEz");
}

TEST(fingerprint, code_file_that_cannot_be_written_leaves_no_values_and_start_up_goes_on) {
    harness::Service service({.fake_set = "laptop"});
    const std::string code_path = service.app_support_dir() + "/code";
    fs::create_directories(code_path);
    harness::give_to_service_user(service, code_path);

    const int port = harness::start_serving(service);
    const std::string response = harness::http_exchange(port, harness::LOGIN);
    EXPECT_NE(response.find(" 500 "), std::string::npos) << response;
    ASSERT_TRUE(service.stop());

    const Messages run = last_run(service.log_text());
    const Messages expected = {harness::FINGERPRINT_START_BANNER,
                               LAPTOP_CANDIDATES,
                               live(LAPTOP_MAC, LAPTOP_UUID),
                               harness::prefix("[Exception_]:" + code_path),
                               "[useFile]:False",
                               harness::prefix("[Exception_]:"),
                               harness::FINGERPRINT_END_BANNER};
    const Messages generated = generation(run);
    EXPECT_EQ(harness::matching(generated, expected), expected) << service.log_text();
    // Both failures name the code file: reading it, then writing it.
    EXPECT_EQ(std::count_if(generated.begin(), generated.end(),
                            [&](const std::string& message) {
                                return message.rfind("[Exception_]:", 0) == 0 &&
                                       message.find(code_path) != std::string::npos;
                            }),
              2);
    EXPECT_NE(std::find(run.begin(), run.end(), harness::STAGE2_BANNER), run.end());
    EXPECT_TRUE(fs::is_directory(code_path));
}
}  // namespace
