// Faults of the machine under the real binary: the log's file system full, the code file's
// directory read-only or occupied, and kills at random moments of start-ups that rewrite
// the code file. The small file systems are tmpfs mounts in a private mount namespace of
// the test process, so these cases need root and are skipped otherwise.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <gtest/gtest.h>

#include "files_util.h"
#include "harness.h"
#include "test_support.h"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Moves this test process (and so the service it starts) into a mount namespace of its
// own whose mounts propagate nowhere. False when not root.
bool private_mounts() {
#ifdef __linux__
    static bool done = false;
    if (!harness::running_as_root()) return false;
    if (!done) {
        if (::unshare(CLONE_NEWNS) == -1)
            throw std::runtime_error("unshare(CLONE_NEWNS): " + std::string(std::strerror(errno)));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
            throw std::runtime_error("mount --make-rprivate /: " +
                                     std::string(std::strerror(errno)));
        done = true;
    }
    return true;
#else
    return false;
#endif
}

#ifdef __linux__
// A tmpfs owned by the service's user at `path`, unmounted again when the test ends.
class Tmpfs {
  public:
    Tmpfs(std::string path, const std::string& size) : _path(std::move(path)) {
        fs::create_directories(_path);
        const std::string options = "size=" + size +
                                    ",mode=0755,uid=" + std::to_string(harness::UNPRIVILEGED_UID) +
                                    ",gid=" + std::to_string(harness::UNPRIVILEGED_GID);
        if (::mount("tmpfs", _path.c_str(), "tmpfs", 0, options.c_str()) == -1)
            throw std::runtime_error("mount tmpfs at " + _path + ": " + std::strerror(errno));
    }
    ~Tmpfs() { ::umount2(_path.c_str(), MNT_DETACH); }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    void make_read_only() const {
        if (::mount(nullptr, _path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == -1)
            throw std::runtime_error("remount read-only: " + std::string(std::strerror(errno)));
    }
    const std::string& path() const { return _path; }

  private:
    std::string _path;
};
#endif

void expect_whole_log(const std::string& log_text) {
    EXPECT_EQ(harness::incomplete_entries(log_text), std::vector<std::string>{});
}

// Fills the file system of `path` with one file there until nothing more fits.
void fill(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) throw std::runtime_error("open " + path);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) == 1) {
    }
    ::close(fd);
}

TEST(faults, full_log_file_system_drops_responses_keeps_whole_entries_and_recovers) {
#ifdef __linux__
    if (!private_mounts())
        GTEST_SKIP() << "needs root, to mount a small tmpfs in a private mount namespace";
    harness::Service service({.fake_set = "laptop"});
    const Tmpfs logs(service.home() + "/Library/Logs", "256k");
    harness::give_to_service_user(service, logs.path());
    const int port = harness::start_serving(service);
    ASSERT_NE(harness::http_exchange(port, harness::LOGIN).find(" 200 OK\r\n"), std::string::npos);

    fill(logs.path() + "/filler");
    // What is left at the end of the day file's last block takes a few more entries; then
    // each request fails to log its access line and gets no response at all.
    int answered = 1;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        if (harness::http_exchange(port, harness::LOGIN).empty()) {
            refused = true;
        } else {
            ++answered;
        }
    }
    ASSERT_TRUE(refused) << "the full file system never refused an entry";
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(harness::http_exchange(port, harness::LOGIN), "") << "request " << i;
    EXPECT_FALSE(service.wait_exit(0ms)) << "the service ended on a full disk";
    expect_whole_log(service.log_text());

    // Space freed: the next request is answered and logged as usual.
    fs::remove(logs.path() + "/filler");
    EXPECT_NE(harness::http_exchange(port, harness::LOGIN).find(" 200 OK\r\n"), std::string::npos);
    ++answered;
    const auto messages = harness::log_messages(service.log_text());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), harness::LOGIN_ANSWERED), answered);
    expect_whole_log(service.log_text());
    ASSERT_TRUE(service.stop());
    EXPECT_NE(service.stderr_text().find("No space left on device"), std::string::npos);
    EXPECT_FALSE(harness::has_sanitizer_report(service.stderr_text())) << service.stderr_text();
#else
    GTEST_SKIP() << "tmpfs mounts are set up on Linux only";
#endif
}

// Starts the service (its log under `home`), returns the status lines of a login request
// and of another GET, and stops it.
std::pair<std::string, std::string> login_and_other(harness::Service& service,
                                                    const std::string& home) {
    const int port = harness::start_serving(service, home);
    const std::string login = harness::http_exchange(port, harness::LOGIN).substr(0, 12);
    const std::string other =
        harness::http_exchange(port, "GET /other HTTP/1.0\r\n\r\n").substr(0, 12);
    EXPECT_TRUE(service.stop());
    EXPECT_FALSE(harness::has_sanitizer_report(service.stderr_text())) << service.stderr_text();
    return {login, other};
}

TEST(faults, unusable_code_file_directory_leaves_no_values_and_start_up_goes_on) {
    {
        // Occupied: a regular file where the directory of the code file belongs.
        harness::Service service({.fake_set = "laptop"});
        fs::create_directories(fs::path(service.app_support_dir()).parent_path());
        std::ofstream(service.app_support_dir()) << "not a directory";
        harness::give_to_service_user(service, service.app_support_dir());
        const auto [login, other] = login_and_other(service, service.home());
        EXPECT_EQ(login, "HTTP/1.0 500");
        EXPECT_EQ(other, "HTTP/1.0 404");
        const auto messages = harness::log_messages(service.log_text());
        EXPECT_NE(std::find(messages.begin(), messages.end(), "[useFile]:False"), messages.end());
        EXPECT_EQ(harness::read_bytes(service.app_support_dir()), "not a directory");
    }
#ifdef __linux__
    if (!private_mounts())
        GTEST_SKIP() << "needs root, to mount a read-only tmpfs in a private mount namespace";
    {
        // Read-only, with no code file yet: it cannot be written.
        harness::Service service({.fake_set = "laptop"});
        const Tmpfs support(service.home() + "/Library/Application Support", "64k");
        harness::give_to_service_user(service, support.path());
        support.make_read_only();
        const auto [login, other] = login_and_other(service, service.home());
        EXPECT_EQ(login, "HTTP/1.0 500");
        EXPECT_EQ(other, "HTTP/1.0 404");
        EXPECT_NE(service.log_text().find("Read-only file system"), std::string::npos)
            << service.log_text();
    }
    {
        // Read-only, holding the code file of an earlier run: nothing needs writing.
        harness::Service first({.fake_set = "laptop"});
        const Tmpfs support(first.home() + "/Library/Application Support", "64k");
        harness::give_to_service_user(first, support.path());
        EXPECT_EQ(login_and_other(first, first.home()).first, "HTTP/1.0 200");
        const std::string code = harness::read_bytes(first.app_support_dir() + "/code");
        ASSERT_FALSE(code.empty());
        support.make_read_only();
        harness::Service again({.fake_set = "laptop", .home_override = first.home()});
        const auto [login, other] = login_and_other(again, first.home());
        EXPECT_EQ(login, "HTTP/1.0 200");
        EXPECT_EQ(other, "HTTP/1.0 404");
        const auto messages = harness::log_messages(harness::log_text_of(first.home()));
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "[useFile]:True"), 1);
        EXPECT_EQ(harness::read_bytes(first.app_support_dir() + "/code"), code);
    }
#endif
}

// Fake commands that report the identity pair `mac`, `uuid`.
std::map<std::string, std::string> identity_fakes(const std::string& mac, const std::string& uuid) {
    return {{"ifconfig", "#!/bin/sh\nprintf 'en0: flags=8863<UP>\\n\\tether " + mac + "\\n'\n"},
            {"ioreg", "#!/bin/sh\nprintf '  \"IOPlatformUUID\" = \"" + uuid + "\"\\n'\n"}};
}

// How often `needle` stands in `text`.
std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Polls the log under `home` without pause until it holds `needle` more than `before` times;
// false after `timeout`. Used to aim a kill into a step that takes a millisecond or less.
bool wait_for_occurrence(const std::string& home, std::string_view needle, std::size_t before,
                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
        if (occurrences(harness::log_text_of(home), needle) > before) return true;
    return false;
}

// The regular files in `dir` named like the code file's temporary files.
std::size_t temporary_files(const std::string& dir) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.size() == 11 && name.starts_with("code.") && entry.is_regular_file()) ++count;
    }
    return count;
}

TEST(faults, kill_at_any_moment_of_a_rewriting_start_up_leaves_an_old_or_new_code_file) {
    constexpr int ROUNDS = 50;
    struct Pair {
        std::string mac, uuid;
    };
    const Pair pairs[] = {{"02:00:00:00:00:0a", "AAAAAAAA-0000-4000-8000-00000000000A"},
                          {"02:00:00:00:00:0b", "BBBBBBBB-0000-4000-8000-00000000000B"}};
    const std::string contents[] = {files_util::_code_file_content(pairs[0].mac, pairs[0].uuid),
                                    files_util::_code_file_content(pairs[1].mac, pairs[1].uuid)};

    // One home shared by every start, its code file holding pair 1 to begin with.
    const test_support::TemporaryDirectory shared_home("kelvora-kill");
    const std::string home = shared_home.path();
    const std::string code_dir = home + "/Library/Application Support/Kelvora";
    // A start-up that finds the other pair logs the first line, rewrites the code file, then
    // logs the second: a kill between the two lands inside the rewrite.
    const std::string REWRITE_BEGUN = "[useFile]:False";
    const std::string REWRITE_DONE = "[filePath]:" + code_dir + "/code";
    fs::create_directories(code_dir);
    std::ofstream(code_dir + "/code", std::ios::binary) << contents[1];
    fs::create_directory(code_dir + "/code.Kept00");
    std::ofstream(code_dir + "/notes") << "kept";
    if (harness::running_as_root()) harness::give_tree_to_unprivileged_user(home);

    // How long a start-up takes here, to spread the kills over it, and how long its rewrite
    // takes as seen through the log (the shortest of three), to aim kills into it.
    int stored = 1;
    auto start_with = [&](int live) {
        auto service = std::make_unique<harness::Service>(
            harness::Options{.extra_fakes = identity_fakes(pairs[live].mac, pairs[live].uuid),
                             .home_override = home});
        service->start();
        return service;
    };
    std::chrono::steady_clock::duration start_up{}, rewrite = std::chrono::hours(1);
    for (std::size_t calibration = 0; calibration < 3; ++calibration) {
        const int live = 1 - stored;
        const auto started = std::chrono::steady_clock::now();
        auto service = start_with(live);
        ASSERT_TRUE(wait_for_occurrence(home, REWRITE_BEGUN, calibration, 30s))
            << harness::log_text_of(home);
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_for_occurrence(home, REWRITE_DONE, calibration, 30s))
            << harness::log_text_of(home);
        rewrite = std::min(rewrite, std::chrono::steady_clock::now() - begun);
        ASSERT_TRUE(wait_for_occurrence(home, harness::STARTED_BANNER, calibration, 30s));
        start_up = std::chrono::steady_clock::now() - started;
        service->signal(SIGKILL);
        service->wait_exit();
        ASSERT_EQ(harness::read_bytes(code_dir + "/code"), contents[live]);
        stored = live;
    }

    std::mt19937 random(4242);
    int rewritten = 0, inside = 0;
    std::size_t leftovers = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const int live = 1 - stored;
        const std::string log_before = harness::log_text_of(home);
        const std::size_t begun_before = occurrences(log_before, REWRITE_BEGUN);
        const std::size_t done_before = occurrences(log_before, REWRITE_DONE);
        auto service = start_with(live);
        // Even rounds kill at any moment of the start-up; odd ones aim into the rewrite.
        std::chrono::duration<double> delay = start_up;
        double share = std::uniform_real_distribution<double>(0.0, 1.2)(random);
        if (round % 2 == 1) {
            ASSERT_TRUE(wait_for_occurrence(home, REWRITE_BEGUN, begun_before, 30s))
                << "round " << round << ": " << harness::log_text_of(home);
            delay = rewrite;
            share /= 1.2;
        }
        std::this_thread::sleep_for(
            std::chrono::duration_cast<std::chrono::microseconds>(delay * share));
        service->signal(SIGKILL);
        ASSERT_TRUE(service->wait_exit(20s));
        const std::string log_after = harness::log_text_of(home);
        if (occurrences(log_after, REWRITE_BEGUN) > begun_before &&
            occurrences(log_after, REWRITE_DONE) == done_before)
            ++inside;
        // Each start removes what the kills before it left, so at most this round's own
        // temporary file is there.
        const std::size_t left = temporary_files(code_dir);
        EXPECT_LE(left, 1u) << "round " << round;
        leftovers += left;
        const std::string code = harness::read_bytes(code_dir + "/code");
        ASSERT_TRUE(code == contents[0] || code == contents[1])
            << "round " << round << ": \"" << code << '"';
        if (code == contents[live]) {
            stored = live;
            ++rewritten;
        }
    }
    std::cout << "[ kills    ] " << rewritten << " of " << ROUNDS
              << " start-ups rewrote the code file before the kill, " << inside
              << " were killed inside the rewrite\n";
    EXPECT_GT(inside, 0) << "no kill landed between \"" << REWRITE_BEGUN << "\" and \""
                         << REWRITE_DONE << "\": the kills did not test the rewrite";
    EXPECT_GT(rewritten, 0) << "no start-up got as far as rewriting the code file";
    EXPECT_LT(rewritten, ROUNDS) << "every kill came after the rewrite";

    // The next start that runs to the end removes whatever temporary files the kills left,
    // and nothing else: not the names planted beside the code file before the rounds.
    const std::size_t started_before =
        occurrences(harness::log_text_of(home), harness::STARTED_BANNER);
    auto service = start_with(stored);
    ASSERT_TRUE(wait_for_occurrence(home, harness::STARTED_BANNER, started_before, 30s))
        << harness::log_text_of(home);
    ASSERT_TRUE(service->stop());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(code_dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::cout << "[ kills    ] " << leftovers << " temporary files found after the kills\n";
    EXPECT_EQ(names, (std::vector<std::string>{"code", "code.Kept00", "notes"}));
    EXPECT_EQ(harness::read_bytes(code_dir + "/code"), contents[stored]);
}
}  // namespace
