// The Linux edition seen from outside: the identity it serves is the one this machine's /sys
// and /etc hold, and its code file and day logs lie where Linux keeps a user's files.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common_util.h"
#include "harness.h"
#include "md5.h"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const int PORTS[] = {55550, 55580, 55610, 55640};

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// What this machine's files say, read here the plain way: the permanent addresses of the
// device-backed Ethernet-type interfaces and the machine's UUID as the service's user can
// read it.
struct Identity {
    std::string mac, uuid, candidates_line;
    bool needs_the_kernel = false;  // an interface whose permanent address only ioctl knows
};

Identity this_machine(bool service_is_root) {
    Identity identity;
    std::vector<std::string> names, candidates;
    for (const auto& entry : fs::directory_iterator("/sys/class/net"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string dir = "/sys/class/net/" + name;
        if (trimmed(harness::read_bytes(dir + "/type")) != "1" || !fs::exists(dir + "/device"))
            continue;
        if (trimmed(harness::read_bytes(dir + "/addr_assign_type")) != "0") {
            identity.needs_the_kernel = true;
            continue;
        }
        const std::string address = trimmed(harness::read_bytes(dir + "/address"));
        if (address != "00:00:00:00:00:00" && address != "ff:ff:ff:ff:ff:ff")
            candidates.push_back(address);
    }
    identity.candidates_line = "[mac candidates]:";
    for (const auto& candidate : candidates)
        identity.candidates_line += (&candidate == &candidates.front() ? "" : ",") + candidate;
    if (candidates.empty()) identity.candidates_line += "none";
    if (!candidates.empty()) identity.mac = *std::max_element(candidates.begin(), candidates.end());

    // The service runs as this user, or as nobody when we are root unless it is to run as
    // root itself; root-only product_uuid is out of an ordinary user's reach.
    const std::string product_uuid = "/sys/class/dmi/id/product_uuid";
    struct stat status {};
    const bool readable = ::stat(product_uuid.c_str(), &status) == 0 &&
                          (harness::running_as_root() && !service_is_root
                               ? (status.st_mode & S_IROTH) != 0
                               : ::access(product_uuid.c_str(), R_OK) == 0);
    if (readable) {
        identity.uuid = upper(trimmed(harness::read_bytes(product_uuid)));
    } else {
        const std::string id = trimmed(harness::read_bytes("/etc/machine-id"));
        if (id.size() == 32)
            identity.uuid = upper(id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) +
                                  "-" + id.substr(16, 4) + "-" + id.substr(20));
    }
    return identity;
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// Asks the service on `port` to log in and checks the answer carries `expected`'s pair and
// the digest of its JSON text.
void expect_serves(int port, const Identity& expected) {
    const std::string response = harness::http_exchange(port, harness::LOGIN);
    ASSERT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << response;
    const std::string body = response.substr(response.find("\r\n\r\n") + 4);
    const auto fields = test_support::payload_fields(test_support::decode_payload(body, "cb"));
    ASSERT_EQ(fields.size(), 6u) << body;
    EXPECT_EQ(fields[1], expected.mac);
    EXPECT_EQ(fields[2], expected.uuid);
    EXPECT_EQ(fields[0], md5::hex_digest("{\"mac\": \"" + expected.mac + "\", \"uuid\": \"" +
                                         expected.uuid + "\"}"));
}

TEST(linux_edition, serves_this_machines_identity_and_keeps_its_files_under_the_xdg_defaults) {
    const Identity expected = this_machine(false);
    if (expected.needs_the_kernel)
        GTEST_SKIP() << "an interface here has a randomised or set address: only the kernel's "
                        "answer to SIOCETHTOOL says what the service takes";

    // The sample macOS commands are on its PATH, and must not be asked.
    harness::Service service({.fake_set = "laptop"});
    const int port = harness::start_serving(service);
    EXPECT_NE(std::find(std::begin(PORTS), std::end(PORTS), port), std::end(PORTS)) << port;

    expect_serves(port, expected);

    // The code file and today's log at the Linux paths below HOME, nothing under ~/Library.
    const std::string code = service.home() + "/.local/share/kelvora/code";
    EXPECT_EQ(common_util::decode_base64(harness::read_bytes(code)),
              expected.mac + "$" + expected.uuid);
    const std::string day_file = service.home() + "/.local/state/kelvora/log/" + today() + ".log";
    ASSERT_TRUE(harness::wait_until(
        [&] {
            return harness::read_bytes(day_file).find(harness::LOGIN_ANSWERED) != std::string::npos;
        },
        10s))
        << harness::read_bytes(day_file);
    EXPECT_FALSE(fs::exists(service.home() + "/Library"));

    EXPECT_TRUE(service.stop());
    const auto messages = harness::log_messages(harness::read_bytes(day_file));
    EXPECT_NE(std::find(messages.begin(), messages.end(), expected.candidates_line), messages.end())
        << harness::read_bytes(day_file);
    EXPECT_EQ(
        std::count_if(messages.begin(), messages.end(),
                      [](const std::string& m) { return m.rfind("[cmd Exception_]:", 0) == 0; }),
        0);
    EXPECT_EQ(messages.back(), harness::STOPPED_BANNER);
    EXPECT_TRUE(harness::whole_log_and_no_report(service));
}

TEST(linux_edition, storage_follows_absolute_xdg_variables_and_fails_without_a_home) {
    // XDG directories outside HOME, which the service's user may write.
    const test_support::TemporaryDirectory xdg("kelvora-xdg");
    if (harness::running_as_root()) harness::give_tree_to_unprivileged_user(xdg.path());
    const auto expand = [&](std::string text, const harness::Service& service) {
        for (const auto& [mark, value] :
             {std::pair<std::string, std::string>{"<xdg>", xdg.path()}, {"<home>", service.home()}})
            if (text.rfind(mark, 0) == 0) text = value + text.substr(mark.size());
        return text;
    };
    struct Case {
        std::string name;
        std::map<std::string, std::string> environment;
        std::optional<std::string> home;  // HOME instead of the service's fresh one
        std::string code_dir, log_dir;    // "" when the start must fail
    };
    const Case cases[] = {
        {"absolute XDG directories",
         {{"XDG_DATA_HOME", xdg.path() + "/data"}, {"XDG_STATE_HOME", xdg.path() + "/state/"}},
         std::nullopt,
         "<xdg>/data/kelvora",
         "<xdg>/state/kelvora/log"},
        {"relative and empty XDG values are ignored",
         {{"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", ""}},
         std::nullopt,
         "<home>/.local/share/kelvora",
         "<home>/.local/state/kelvora/log"},
        {"an empty HOME puts them under /.local, which the service's user cannot write",
         {},
         "",
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::Service service({.environment = c.environment, .home_override = c.home});
        service.start();
        if (c.log_dir.empty()) {
            const auto status = service.wait_exit(20s);
            ASSERT_TRUE(status.has_value()) << "still running";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
            EXPECT_NE(service.stderr_text().find("/.local/state/kelvora/log"), std::string::npos)
                << service.stderr_text();
            continue;
        }
        const std::string code = expand(c.code_dir, service) + "/code";
        const std::string day_file = expand(c.log_dir, service) + "/" + today() + ".log";
        EXPECT_TRUE(harness::wait_until(
            [&] {
                return harness::read_bytes(day_file).find(harness::STARTED_BANNER) !=
                       std::string::npos;
            },
            20s))
            << day_file << "\n"
            << service.stderr_text();
        EXPECT_TRUE(service.stop());
        EXPECT_NE(harness::read_bytes(code), "") << code;
    }
}
}  // namespace

namespace {
// Moves this test process into a mount namespace of its own whose mounts propagate nowhere,
// and hides /var/lib and /var/log under empty tmpfs mounts there.
void hide_system_state() {
    if (::unshare(CLONE_NEWNS) == -1)
        throw std::runtime_error("unshare(CLONE_NEWNS): " + std::string(std::strerror(errno)));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        throw std::runtime_error("mount --make-rprivate /: " + std::string(std::strerror(errno)));
    for (const char* path : {"/var/lib", "/var/log"})
        if (::mount("tmpfs", path, "tmpfs", 0, "size=4m,mode=0755") == -1)
            throw std::runtime_error("mount tmpfs at " + std::string(path) + ": " +
                                     std::strerror(errno));
}

TEST(linux_edition, as_root_keeps_its_files_in_var_and_reads_the_dmi_uuid_where_there_is_one) {
    if (!harness::running_as_root())
        GTEST_SKIP() << "needs root, to run the service as root with /var/lib and /var/log "
                        "hidden under tmpfs in a private mount namespace";
    hide_system_state();
    const Identity expected = this_machine(true);
    if (expected.needs_the_kernel)
        GTEST_SKIP() << "an interface here has a randomised or set address: only the kernel's "
                        "answer to SIOCETHTOOL says what the service takes";

    harness::Service service({.keep_root = true});
    service.start();
    const std::string day_file = "/var/log/kelvora/" + today() + ".log";
    ASSERT_TRUE(harness::wait_until(
        [&] {
            return harness::read_bytes(day_file).find(harness::STARTED_BANNER) != std::string::npos;
        },
        20s))
        << harness::read_bytes(day_file) << service.stderr_text();
    const auto messages = harness::log_messages(harness::read_bytes(day_file));
    const auto port_line = std::find_if(messages.begin(), messages.end(),
                                        [](const auto& m) { return m.rfind("[port]:", 0) == 0; });
    ASSERT_NE(port_line, messages.end());
    const int port = std::stoi(port_line->substr(7));
    ASSERT_TRUE(harness::Service::wait_for_port(port));
    expect_serves(port, expected);
    EXPECT_EQ(common_util::decode_base64(harness::read_bytes("/var/lib/kelvora/code")),
              expected.mac + "$" + expected.uuid);
    EXPECT_TRUE(service.stop());
    EXPECT_FALSE(fs::exists(service.home() + "/.local"));
    EXPECT_FALSE(fs::exists(service.home() + "/Library"));
}
}  // namespace
