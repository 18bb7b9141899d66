#include "fingerprint_linux.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <net/if.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// One network interface of a made-up /sys/class/net.
struct Interface {
    std::string name;
    std::string type = "1";  // ARPHRD_ETHER
    std::string address;
    std::string assignment = "0";  // addr_assign_type; "" leaves the file out
    bool device = true;            // backed by a device
    int index = 2;
};

// A made-up machine: a /sys and /etc tree under a temporary directory, the permanent
// addresses its kernel would report, and the log lines the probes write.
class FakeMachine {
  public:
    explicit FakeMachine(const std::vector<Interface>& interfaces) {
        fs::create_directories(root() + "/sys/class/net");
        for (const auto& interface : interfaces) {
            const std::string dir = root() + "/sys/class/net/" + interface.name;
            fs::create_directories(dir);
            write(dir + "/type", interface.type + "\n");
            write(dir + "/address", interface.address + "\n");
            write(dir + "/ifindex", std::to_string(interface.index) + "\n");
            if (!interface.assignment.empty())
                write(dir + "/addr_assign_type", interface.assignment + "\n");
            if (interface.device)
                fs::create_directory_symlink("../../../devices/x", dir + "/device");
        }
    }

    const std::string& root() const { return _dir.path(); }

    void write(const std::string& path, const std::string& text) const {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    void product_uuid(const std::string& text) const {
        write(root() + "/sys/class/dmi/id/product_uuid", text);
    }
    void machine_id(const std::string& text) const { write(root() + "/etc/machine-id", text); }

    // What the kernel knows as permanent: interface name -> its index and address.
    std::map<std::string, std::pair<int, std::string>> permanent;

    fingerprint_linux::Machine machine() {
        return {root(),
                [this](const std::string& name, int index) -> std::optional<std::string> {
                    const auto found = permanent.find(name);
                    if (found == permanent.end() || found->second.first != index)
                        return std::nullopt;
                    return found->second.second;
                },
                [this](std::string_view message) { log.emplace_back(message); }};
    }
    Strings log;

  private:
    test_support::TemporaryDirectory _dir{"kelvora-machine"};
};

TEST(fingerprint_linux, laptop_takes_the_permanent_address_of_a_randomised_wifi) {
    // NetworkManager gave the Wi-Fi a random address, greater than every hardware one.
    FakeMachine laptop({
        {.name = "lo", .type = "772", .address = "00:00:00:00:00:00", .device = false, .index = 1},
        {.name = "enp0s31f6", .address = "3c:52:82:0a:1b:2c", .index = 2},
        {.name = "wlp2s0", .address = "fa:2d:31:90:0e:77", .assignment = "3", .index = 3},
    });
    laptop.permanent["wlp2s0"] = {3, "8C:F8:C5:11:22:33"};
    laptop.product_uuid("4c4c4544-0042-3510-8052-b4c04f4e3732\n");
    laptop.machine_id("3d1219c7c4c5404aaa1f6d2a48adfda4\n");

    EXPECT_EQ(fingerprint_linux::_network_adapter_mac(laptop.machine()), "8c:f8:c5:11:22:33");
    EXPECT_EQ(fingerprint_linux::_hardware_uuid(laptop.machine()),
              "4C4C4544-0042-3510-8052-B4C04F4E3732");
    EXPECT_EQ(laptop.log, Strings{"[mac candidates]:3c:52:82:0a:1b:2c,8c:f8:c5:11:22:33"});
}

TEST(fingerprint_linux, desktop_ignores_bridges_veths_tunnels_and_unknown_permanent_addresses) {
    FakeMachine desktop({
        {.name = "br-5f0c2e", .address = "02:42:9a:00:00:01", .assignment = "3", .device = false},
        {.name = "docker0", .address = "02:42:ff:ff:ff:01", .assignment = "3", .device = false},
        {.name = "eno1", .address = "00:d8:61:a1:b2:c3", .index = 2},
        {.name = "tun0", .type = "65534", .address = "", .assignment = "", .device = false},
        // A phone's USB tethering: a device, a random address, no permanent one.
        {.name = "usb0", .address = "d2:11:aa:bb:cc:dd", .assignment = "1", .index = 9},
        {.name = "veth3a1b2c", .address = "fe:9c:10:20:30:40", .assignment = "1", .device = false},
        {.name = "virbr0", .address = "52:54:00:ff:ff:ff", .device = false},
        // A permanent address the kernel knows, but for another interface of the same name
        // in another network namespace: the index does not match.
        {.name = "wlan0", .address = "f0:00:00:00:00:01", .assignment = "3", .index = 7},
    });
    desktop.permanent["wlan0"] = {8, "f0:00:00:00:00:02"};
    desktop.product_uuid("6b8f2e40-1c3d-11ec-8000-a8a15912c0de\n");

    EXPECT_EQ(fingerprint_linux::_network_adapter_mac(desktop.machine()), "00:d8:61:a1:b2:c3");
    EXPECT_EQ(fingerprint_linux::_hardware_uuid(desktop.machine()),
              "6B8F2E40-1C3D-11EC-8000-A8A15912C0DE");
    EXPECT_EQ(desktop.log, Strings{"[mac candidates]:00:d8:61:a1:b2:c3"});
}

TEST(fingerprint_linux, virtual_machine_without_dmi_uses_the_machine_id_without_a_failure_line) {
    FakeMachine vm({
        {.name = "eth0", .address = "52:54:00:12:34:56", .index = 2},
        {.name = "lo", .type = "772", .address = "00:00:00:00:00:00", .device = false, .index = 1},
    });
    vm.machine_id("3d1219c7c4c5404aaa1f6d2a48adfda4\n");

    EXPECT_EQ(fingerprint_linux::_network_adapter_mac(vm.machine()), "52:54:00:12:34:56");
    EXPECT_EQ(fingerprint_linux::_hardware_uuid(vm.machine()),
              "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
    EXPECT_EQ(vm.log, Strings{"[mac candidates]:52:54:00:12:34:56"});
}

TEST(fingerprint_linux, machine_without_a_physical_interface_has_no_mac) {
    FakeMachine container({
        {.name = "eth0", .address = "02:42:ac:11:00:02", .assignment = "3", .device = false},
        {.name = "lo", .type = "772", .address = "00:00:00:00:00:00", .device = false},
        // Backed by a device, but with an address no hardware has.
        {.name = "eth1", .address = "00:00:00:00:00:00"},
    });
    container.permanent["eth0"] = {2, "02:42:ac:11:00:02"};  // not asked: no device
    EXPECT_EQ(fingerprint_linux::_network_adapter_mac(container.machine()), "");
    EXPECT_EQ(container.log, Strings{"[mac candidates]:none"});
}

TEST(fingerprint_linux, unreadable_sources_are_logged_and_give_empty_values) {
    FakeMachine bare({});
    fs::remove_all(bare.root() + "/sys");
    EXPECT_EQ(fingerprint_linux::_network_adapter_mac(bare.machine()), "");
    EXPECT_EQ(fingerprint_linux::_hardware_uuid(bare.machine()), "");
    EXPECT_EQ(
        bare.log,
        (Strings{
            "[cmd Exception_]:" + bare.root() + "/sys/class/net: No such file or directory",
            "[mac candidates]:none",
            "[cmd Exception_]:" + bare.root() + "/etc/machine-id: No such file or directory"}));

    // A DMI UUID the firmware never set, and a machine id systemd has not written yet.
    FakeMachine unset({});
    unset.product_uuid("00000000-0000-0000-0000-000000000000\n");
    unset.machine_id("uninitialized\n");
    EXPECT_EQ(fingerprint_linux::_hardware_uuid(unset.machine()), "");
    EXPECT_EQ(unset.log,
              (Strings{"[cmd Exception_]:" + unset.root() +
                           "/sys/class/dmi/id/product_uuid: not a system UUID",
                       "[cmd Exception_]:" + unset.root() + "/etc/machine-id: not a machine id"}));

    // An interface whose index cannot be read as one fails the whole probe, as a failed
    // ifconfig does: no candidate rather than a list that may miss the greatest.
    FakeMachine odd({{.name = "eth0", .address = "52:54:00:12:34:56"},
                     {.name = "wlan0", .address = "02:00:00:00:00:01", .assignment = "3"}});
    odd.write(odd.root() + "/sys/class/net/wlan0/ifindex", "x\n");
    EXPECT_EQ(fingerprint_linux::_network_adapter_mac(odd.machine()), "");
    EXPECT_EQ(odd.log, (Strings{"[cmd Exception_]:" + odd.root() +
                                    "/sys/class/net/wlan0/ifindex: not an interface index",
                                "[mac candidates]:none"}));
}

TEST(fingerprint_linux, texts_of_the_kernel_and_systemd_are_checked_and_normalised) {
    struct Case {
        std::string text;
        std::optional<std::string> mac, machine_id_uuid, product_uuid;
    };
    const std::nullopt_t none = std::nullopt;
    const Case cases[] = {
        {"02:FC:00:0a:Bb:01\n", "02:fc:00:0a:bb:01", none, none},
        {"02:fc:00:00:00:01\n\n", none, none, none},
        {"02:fc:00:00:00", none, none, none},
        {"02-fc-00-00-00-01", none, none, none},
        {"02:fc:00:00:00:0g", none, none, none},
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", none, "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4", none},
        {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", none, "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4", none},
        {"3d1219c7c4c5404aaa1f6d2a48adfda", none, none, none},
        {"3d1219c7c4c5404aaa1f6d2a48adfda4 ", none, none, none},
        {"00000000000000000000000000000000\n", none, none, none},
        {"", none, none, none},
        {"4c4c4544-0042-3510-8052-b4c04f4e3732\n", none, none,
         "4C4C4544-0042-3510-8052-B4C04F4E3732"},
        {"4c4c4544-0042-3510-8052b4c04f4e3732-", none, none, none},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff\n", none, none, none},
        {"00000000-0000-0000-0000-000000000000", none, none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fingerprint_linux::_mac_text(c.text), c.mac) << '"' << c.text << '"';
        EXPECT_EQ(fingerprint_linux::_uuid_of_machine_id(c.text), c.machine_id_uuid)
            << '"' << c.text << '"';
        EXPECT_EQ(fingerprint_linux::_uuid_of_product_uuid(c.text), c.product_uuid)
            << '"' << c.text << '"';
    }
}

TEST(fingerprint_linux, kernel_query_answers_only_for_the_interface_of_that_index) {
    const int loopback = static_cast<int>(::if_nametoindex("lo"));
    ASSERT_GT(loopback, 0);
    // Loopback has an address of six bytes, all zero, which the probe then excludes.
    EXPECT_EQ(fingerprint_linux::_ethtool_permanent_address("lo", loopback), "00:00:00:00:00:00");
    EXPECT_EQ(fingerprint_linux::_ethtool_permanent_address("lo", loopback + 1000), std::nullopt);
    EXPECT_EQ(fingerprint_linux::_ethtool_permanent_address("kelvora-none0", 1), std::nullopt);
    EXPECT_EQ(fingerprint_linux::_ethtool_permanent_address("", 1), std::nullopt);
}
}  // namespace
