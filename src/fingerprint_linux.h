// The Linux edition's hardware probes: the MAC address and the machine's UUID read from the
// kernel's /sys and from /etc, where the Mac edition asks its commands.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fingerprint_linux {
// The kernel's permanent hardware address of the network interface `name` whose index is
// `index`, lower-case "xx:xx:xx:xx:xx:xx"; nullopt when the kernel knows none, or no
// interface of that name and index is in this process's network namespace.
using PermanentAddress =
    std::function<std::optional<std::string>(const std::string& name, int index)>;

// A log operation: log_util::log_info, or a stand-in of a test.
using LogEntry = std::function<void(std::string_view message)>;

// Where the probes read and what they report through.
struct Machine {
    // Prefix of /sys and /etc: "" for this machine, a made-up tree's directory in tests.
    std::string root;
    PermanentAddress permanent_address;  // empty: the SIOCETHTOOL query below
    LogEntry log;                        // empty: log_util::log_info
};

// The probes. Main thread, during start-up; each throws only what the log operation throws.
// A source that cannot be read is logged as "[cmd Exception_]:" and its message, as a failed
// command is on the Mac, and gives nothing.

// The greatest candidate of _collect_mac_addresses, or the empty text when there is none.
std::string _network_adapter_mac(const Machine& machine = {});

// The SMBIOS system UUID of ROOT/sys/class/dmi/id/product_uuid when it can be read (root
// only, and absent without DMI), else the machine id of ROOT/etc/machine-id, both written as
// an upper-case 8-4-4-4-12 UUID; the empty text when neither gives one. An absent or
// forbidden product_uuid is the usual case and is not logged.
std::string _hardware_uuid(const Machine& machine = {});

// Internal, reachable for tests.

// The MAC candidates under ROOT/sys/class/net, in interface name order, sorted ascending
// afterwards; logs "[mac candidates]:" and the candidates in name order joined by ",", or
// "none". A candidate is the permanent address of an Ethernet-type interface (type 1, which
// Wi-Fi is too) backed by a device (a `device` entry: not loopback, a bridge, a veth, a tunnel
// or a container's interface): its `address` when addr_assign_type is 0 (permanent), else
// what `permanent_address` says; never 00:00:00:00:00:00 or ff:ff:ff:ff:ff:ff.
std::vector<std::string> _collect_mac_addresses(const Machine& machine);

// The permanent address through ioctl(SIOCETHTOOL, ETHTOOL_GPERMADDR), after checking that
// the interface of that name has that index here (sysfs may show another network namespace
// than the process's).
std::optional<std::string> _ethtool_permanent_address(const std::string& name, int index);

// A MAC address text as the kernel writes it (one optional trailing newline), lower-cased;
// nullopt unless it is six two-digit hex bytes separated by ':'.
std::optional<std::string> _mac_text(std::string_view text);

// The UUID of a machine-id text: 32 hex digits (one optional trailing newline), not all
// zero, as upper-case 8-4-4-4-12; nullopt otherwise.
std::optional<std::string> _uuid_of_machine_id(std::string_view text);

// The UUID of a product_uuid text: 8-4-4-4-12 hex digits (one optional trailing newline),
// upper-cased; nullopt for any other text and for the all-zero and all-F values firmware
// writes when it has no UUID.
std::optional<std::string> _uuid_of_product_uuid(std::string_view text);
}  // namespace fingerprint_linux
