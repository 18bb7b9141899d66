#include "fingerprint_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "fingerprint_mac.h"
#include "log_util.h"
#include "posix_io.h"

namespace fingerprint_linux {
namespace {
constexpr std::string_view EXCLUDED_ADDRESSES[] = {"00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff"};
constexpr std::string_view ETHERNET_TYPE = "1";         // ARPHRD_ETHER, Wi-Fi's too
constexpr std::string_view PERMANENT_ASSIGNMENT = "0";  // NET_ADDR_PERM
constexpr std::size_t MAC_BYTES = 6;
constexpr std::size_t ADDRESS_ROOM = 32;  // the kernel's MAX_ADDR_LEN, the longest address

const std::string NET_CLASS = "/sys/class/net";
const std::string PRODUCT_UUID = "/sys/class/dmi/id/product_uuid";
const std::string MACHINE_ID = "/etc/machine-id";

bool is_hex_digit(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
           (character >= 'A' && character <= 'F');
}

char upper(char character) {
    return character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A')
                                                : character;
}

char lower(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                : character;
}

std::string_view without_newline(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// The whole file at `path`. Throws std::system_error naming the path.
std::string read_file(const std::string& path) {
    const descriptor::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) posix_io::throw_errno(path);
    return posix_io::read_all(file.get(), path);
}

// The file at `path`, or nullopt when it does not exist (an interface that went away while
// we read it, an attribute this kernel does not have). Throws other failures.
std::optional<std::string> read_if_present(const std::string& path) {
    try {
        return read_file(path);
    } catch (const std::system_error& failure) {
        if (failure.code() == std::errc::no_such_file_or_directory ||
            failure.code() == std::errc::not_a_directory)
            return std::nullopt;
        throw;
    }
}

bool exists(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    posix_io::throw_errno(path);
}

// The names in directory `path` but "." and "..", in name order.
std::vector<std::string> directory_names(const std::string& path) {
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path.c_str()), ::closedir);
    if (!directory) posix_io::throw_errno(path);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0) posix_io::throw_errno(path);
    std::sort(names.begin(), names.end());
    return names;
}

int interface_index(const std::string& path, std::string_view text) {
    text = without_newline(text);
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::runtime_error(path + ": not an interface index");
    int index = 0;
    for (const char digit : text) index = index * 10 + (digit - '0');
    return index;
}

// The candidate address of the interface in directory `path` named `name`, if it has one.
std::optional<std::string> candidate_of(const std::string& path, const std::string& name,
                                        const Machine& machine) {
    const auto type = read_if_present(path + "/type");
    if (!type || without_newline(*type) != ETHERNET_TYPE) return std::nullopt;
    if (!exists(path + "/device")) return std::nullopt;  // loopback, bridge, veth, tunnel, ...
    std::optional<std::string> address;
    const auto assignment = read_if_present(path + "/addr_assign_type");
    if (assignment && without_newline(*assignment) == PERMANENT_ASSIGNMENT) {
        const auto text = read_if_present(path + "/address");
        if (text) address = _mac_text(*text);
    } else {
        // A random, stolen or set address is not the hardware's: we take the permanent one
        // when the kernel knows it and skip the interface when it does not.
        const auto index_text = read_if_present(path + "/ifindex");
        if (!index_text) return std::nullopt;
        const int index = interface_index(path + "/ifindex", *index_text);
        const auto permanent = machine.permanent_address ? machine.permanent_address(name, index)
                                                         : _ethtool_permanent_address(name, index);
        if (permanent) address = _mac_text(*permanent);
    }
    if (!address || std::find(std::begin(EXCLUDED_ADDRESSES), std::end(EXCLUDED_ADDRESSES),
                              *address) != std::end(EXCLUDED_ADDRESSES))
        return std::nullopt;
    return address;
}

void log_through(const Machine& machine, std::string_view message) {
    if (machine.log)
        machine.log(message);
    else
        log_util::log_info(message);
}

void log_failure(const Machine& machine, const std::exception& failure) {
    log_through(machine, std::string("[cmd Exception_]:") + failure.what());
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" of 32 hex digits.
std::string uuid_of_digits(std::string_view digits) {
    std::string uuid;
    for (std::size_t at = 0; at < digits.size(); ++at) {
        if (at == 8 || at == 12 || at == 16 || at == 20) uuid += '-';
        uuid += upper(digits[at]);
    }
    return uuid;
}
}  // namespace

std::optional<std::string> _mac_text(std::string_view text) {
    text = without_newline(text);
    if (text.size() != MAC_BYTES * 3 - 1) return std::nullopt;
    std::string address;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool separator = at % 3 == 2;
        if (separator ? text[at] != ':' : !is_hex_digit(text[at])) return std::nullopt;
        address += lower(text[at]);
    }
    return address;
}

std::optional<std::string> _uuid_of_machine_id(std::string_view text) {
    text = without_newline(text);
    if (text.size() != 32 || !std::all_of(text.begin(), text.end(), is_hex_digit) ||
        text.find_first_not_of('0') == std::string_view::npos)
        return std::nullopt;
    return uuid_of_digits(text);
}

std::optional<std::string> _uuid_of_product_uuid(std::string_view text) {
    text = without_newline(text);
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool separator = at == 8 || at == 13 || at == 18 || at == 23;
        if (separator ? text[at] != '-' : !is_hex_digit(text[at])) return std::nullopt;
        if (!separator) digits += upper(text[at]);
    }
    // Firmware without a UUID writes all zeros ("not set") or all F ("not present").
    if (digits.find_first_not_of('0') == std::string::npos ||
        digits.find_first_not_of('F') == std::string::npos)
        return std::nullopt;
    return uuid_of_digits(digits);
}

std::optional<std::string> _ethtool_permanent_address(const std::string& name, int index) {
    // Every failure here means "no permanent address we can trust": the interface is skipped,
    // silently on purpose, as a command that lists no address is on the Mac.
    if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
    const descriptor::Descriptor control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control) return std::nullopt;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(control.get(), SIOCGIFINDEX, &request) == -1 || request.ifr_ifindex != index)
        return std::nullopt;
    // struct ethtool_perm_addr ends in a flexible array: we give it room for any address.
    alignas(ethtool_perm_addr) unsigned char buffer[sizeof(ethtool_perm_addr) + ADDRESS_ROOM]{};
    const __u32 command = ETHTOOL_GPERMADDR;
    __u32 size = ADDRESS_ROOM;
    std::memcpy(buffer + offsetof(ethtool_perm_addr, cmd), &command, sizeof command);
    std::memcpy(buffer + offsetof(ethtool_perm_addr, size), &size, sizeof size);
    request.ifr_data = reinterpret_cast<char*>(buffer);
    if (::ioctl(control.get(), SIOCETHTOOL, &request) == -1) return std::nullopt;
    std::memcpy(&size, buffer + offsetof(ethtool_perm_addr, size), sizeof size);
    if (size != MAC_BYTES) return std::nullopt;
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string address;
    for (std::size_t at = 0; at < MAC_BYTES; ++at) {
        const unsigned char byte = buffer[offsetof(ethtool_perm_addr, data) + at];
        if (at > 0) address += ':';
        address += DIGITS[byte >> 4];
        address += DIGITS[byte & 0xF];
    }
    return address;
}

std::vector<std::string> _collect_mac_addresses(const Machine& machine) {
    std::vector<std::string> candidates;
    try {
        const std::string net = machine.root + NET_CLASS;
        for (const std::string& name : directory_names(net)) {
            if (auto address = candidate_of(net + "/" + name, name, machine))
                candidates.push_back(std::move(*address));
        }
    } catch (const std::exception& failure) {
        // Like a failed ifconfig: no candidates rather than a list that may miss the greatest.
        log_failure(machine, failure);
        candidates.clear();
    }
    log_through(machine, fingerprint_mac::_candidates_line(candidates));
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

std::string _network_adapter_mac(const Machine& machine) {
    const std::vector<std::string> candidates = _collect_mac_addresses(machine);
    return candidates.empty() ? std::string() : candidates.back();
}

std::string _hardware_uuid(const Machine& machine) {
    const std::string product_uuid = machine.root + PRODUCT_UUID;
    try {
        const std::string text = read_file(product_uuid);
        if (auto uuid = _uuid_of_product_uuid(text)) return *uuid;
        throw std::runtime_error(product_uuid + ": not a system UUID");
    } catch (const std::system_error& failure) {
        // Absent without DMI, and readable by root only: the machine id is the usual source
        // then, so these two are not failures worth a line.
        if (failure.code() != std::errc::no_such_file_or_directory &&
            failure.code() != std::errc::not_a_directory &&
            failure.code() != std::errc::permission_denied &&
            failure.code() != std::errc::operation_not_permitted)
            log_failure(machine, failure);
    } catch (const std::exception& failure) {
        log_failure(machine, failure);
    }
    const std::string machine_id = machine.root + MACHINE_ID;
    try {
        if (auto uuid = _uuid_of_machine_id(read_file(machine_id))) return *uuid;
        throw std::runtime_error(machine_id + ": not a machine id");
    } catch (const std::exception& failure) {
        log_failure(machine, failure);
    }
    return {};
}
}  // namespace fingerprint_linux
