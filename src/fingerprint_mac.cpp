#include "fingerprint_mac.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "files_util.h"
#include "log_util.h"
#include "md5.h"
#include "process.h"
#include "utf8.h"
#ifdef KELVORA_LINUX_EDITION
#include "fingerprint_linux.h"
#endif

namespace fingerprint_mac {
namespace {
constexpr std::size_t ADDRESS_LENGTH = 17;
constexpr std::u32string_view EXCLUDED_ADDRESSES[] = {U"00:00:00:00:00:00", U"ff:ff:ff:ff:ff:ff"};

constexpr std::u32string_view ETHER = U"ether";
constexpr std::u32string_view ETHERNET_ADDRESS_LABEL = U"Ethernet Address:";
constexpr std::u32string_view IOREG_UUID_KEY = U"\"IOPlatformUUID\"";
constexpr std::u32string_view HARDWARE_UUID_LABEL = U"Hardware UUID:";

const std::vector<std::string> IFCONFIG = {"ifconfig", "-a"};
const std::vector<std::string> NETWORKSETUP = {"networksetup", "-listallhardwareports"};
const std::vector<std::string> IOREG = {"ioreg", "-d2", "-c", "IOPlatformExpertDevice"};
const std::vector<std::string> SYSTEM_PROFILER = {"system_profiler", "SPHardwareDataType"};

constexpr std::string_view START_BANNER =
    "=========================【Fingerprint】【START】=========================";
constexpr std::string_view END_BANNER =
    "=========================【Fingerprint】【end】=========================";

bool is_line_boundary(char32_t code_point) {
    switch (code_point) {
        case U'\n':
        case U'\r':
        case U'\v':
        case U'\f':
        case U'\x1C':
        case U'\x1D':
        case U'\x1E':
        case U'\x85':
        case U'\u2028':
        case U'\u2029':
            return true;
        default:
            return false;
    }
}

std::vector<std::u32string_view> split_lines(std::u32string_view text) {
    std::vector<std::u32string_view> lines;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (!is_line_boundary(text[pos])) continue;
        lines.push_back(text.substr(start, pos - start));
        if (text[pos] == U'\r' && pos + 1 < text.size() && text[pos + 1] == U'\n') ++pos;
        start = pos + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::u32string_view trim(std::u32string_view text) {
    while (!text.empty() && _is_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && _is_white_space(text.back())) text.remove_suffix(1);
    return text;
}

std::size_t skip_white_space(std::u32string_view text, std::size_t pos) {
    while (pos < text.size() && _is_white_space(text[pos])) ++pos;
    return pos;
}

bool is_address_character(char32_t code_point) {
    return (code_point >= U'0' && code_point <= U'9') ||
           (code_point >= U'a' && code_point <= U'f') ||
           (code_point >= U'A' && code_point <= U'F') || code_point == U':';
}

// The 17 address characters at `pos`, lower-cased, when all 17 are there.
std::optional<std::u32string> address_at(std::u32string_view text, std::size_t pos) {
    if (pos > text.size() || text.size() - pos < ADDRESS_LENGTH) return std::nullopt;
    std::u32string address(text.substr(pos, ADDRESS_LENGTH));
    for (char32_t& code_point : address) {
        if (!is_address_character(code_point)) return std::nullopt;
        if (code_point >= U'A' && code_point <= U'F') code_point += U'a' - U'A';
    }
    return address;
}

bool is_excluded(std::u32string_view address) {
    return std::find(std::begin(EXCLUDED_ADDRESSES), std::end(EXCLUDED_ADDRESSES), address) !=
           std::end(EXCLUDED_ADDRESSES);
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
    std::string joined;
    for (const auto& word : words) {
        if (!joined.empty()) joined.append(separator);
        joined += word;
    }
    return joined;
}
}  // namespace

bool _is_white_space(char32_t code_point) {
    switch (code_point) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U'\x1C':
        case U'\x1D':
        case U'\x1E':
        case U'\x1F':
        case U' ':
        case U'\x85':
        case U'\xA0':
        case U'\u1680':
        case U'\u202F':
        case U'\u205F':
        case U'\u3000':
        case U'\u2028':
        case U'\u2029':
            return true;
        default:
            return code_point >= U'\u2000' && code_point <= U'\u200A';
    }
}

std::vector<std::string> _split_lines(std::string_view text) {
    const std::u32string decoded = utf8::decode_dropping(text);
    std::vector<std::string> lines;
    for (const auto line : split_lines(decoded)) lines.push_back(utf8::encode(line));
    return lines;
}

std::vector<std::string> _ifconfig_candidates(std::string_view text) {
    const std::u32string decoded = utf8::decode_dropping(text);
    std::vector<std::string> candidates;
    for (const auto untrimmed : split_lines(decoded)) {
        const std::u32string_view line = trim(untrimmed);
        if (line.substr(0, ETHER.size()) != ETHER) continue;
        const std::size_t after_space = skip_white_space(line, ETHER.size());
        if (after_space == ETHER.size()) continue;  // "ether" needs white space after it
        const auto address = address_at(line, after_space);
        if (address && !is_excluded(*address)) candidates.push_back(utf8::encode(*address));
    }
    return candidates;
}

std::string _candidates_line(const std::vector<std::string>& candidates) {
    return "[mac candidates]:" + (candidates.empty() ? std::string("none") : join(candidates, ","));
}

std::string _networksetup_mac(std::string_view text) {
    const std::u32string decoded = utf8::decode_dropping(text);
    for (std::size_t label = decoded.find(ETHERNET_ADDRESS_LABEL); label != std::u32string::npos;) {
        const std::size_t start = skip_white_space(decoded, label + ETHERNET_ADDRESS_LABEL.size());
        const auto address = address_at(decoded, start);
        if (address) {
            if (!is_excluded(*address)) return utf8::encode(*address);
            label = decoded.find(ETHERNET_ADDRESS_LABEL, start + ADDRESS_LENGTH);
        } else {
            label = decoded.find(ETHERNET_ADDRESS_LABEL, label + 1);
        }
    }
    return {};
}

std::string _ioreg_uuid(std::string_view text) {
    const std::u32string decoded = utf8::decode_dropping(text);
    for (std::size_t key = decoded.find(IOREG_UUID_KEY); key != std::u32string::npos;
         key = decoded.find(IOREG_UUID_KEY, key + 1)) {
        std::size_t pos = skip_white_space(decoded, key + IOREG_UUID_KEY.size());
        if (pos >= decoded.size() || decoded[pos] != U'=') continue;
        pos = skip_white_space(decoded, pos + 1);
        if (pos >= decoded.size() || decoded[pos] != U'"') continue;
        const std::size_t value_start = pos + 1;
        const std::size_t closing_quote = decoded.find(U'"', value_start);
        // The value is one or more characters other than a double quote, closed by one.
        if (closing_quote == std::u32string::npos || closing_quote == value_start) continue;
        return utf8::encode(
            std::u32string_view(decoded).substr(value_start, closing_quote - value_start));
    }
    return {};
}

std::string _system_profiler_uuid(std::string_view text) {
    const std::u32string decoded = utf8::decode_dropping(text);
    for (std::size_t label = decoded.find(HARDWARE_UUID_LABEL); label != std::u32string::npos;
         label = decoded.find(HARDWARE_UUID_LABEL, label + 1)) {
        const std::size_t start = skip_white_space(decoded, label + HARDWARE_UUID_LABEL.size());
        std::size_t end = start;
        while (end < decoded.size() && !_is_white_space(decoded[end])) ++end;
        if (end > start)
            return utf8::encode(std::u32string_view(decoded).substr(start, end - start));
    }
    return {};
}

std::string _json_text(std::string_view mac, std::string_view uuid) {
    std::string json = "{\"mac\": \"";
    json.append(mac).append("\", \"uuid\": \"").append(uuid).append("\"}");
    return json;
}

std::string _fingerprint_block(std::string_view mac, std::string_view uuid, std::string_view md5) {
    std::string block = "#################[Fingerprint]:#################\r\n[mac]:";
    block.append(mac).append("\r\n[uuid]:").append(uuid).append("\r\n[md5]:").append(md5);
    return block;
}

std::string _run_cmd(const std::vector<std::string>& args) {
    try {
        return utf8::drop_invalid(process::run(args));
    } catch (const std::exception& failure) {
        log_util::log_info(std::string("[cmd Exception_]:") + failure.what());
        return {};
    }
}

std::vector<std::string> _collect_mac_addresses() {
    std::vector<std::string> candidates = _ifconfig_candidates(_run_cmd(IFCONFIG));
    log_util::log_info(_candidates_line(candidates));
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

std::string _network_adapter_mac() {
    const std::vector<std::string> candidates = _collect_mac_addresses();
    if (!candidates.empty()) return candidates.back();
    return _networksetup_mac(_run_cmd(NETWORKSETUP));
}

std::string _hardware_uuid() {
    std::string uuid = _ioreg_uuid(_run_cmd(IOREG));
    if (!uuid.empty()) return uuid;
    return _system_profiler_uuid(_run_cmd(SYSTEM_PROFILER));
}

Fingerprint* Fingerprint::_instance = nullptr;

void Fingerprint::_complete(files_util::IdentityPair pair, LogEntry log) {
    std::string json = _json_text(pair.mac, pair.uuid);
    std::string digest = md5::hex_digest(json);
    // Stored before the block is logged: a log write that fails here is that entry's
    // failure, and the fingerprint still serves.
    _mac = std::move(pair.mac);
    _uuid = std::move(pair.uuid);
    _json = std::move(json);
    _md5 = std::move(digest);
    log(_fingerprint_block(*_mac, *_uuid, *_md5));
}

Fingerprint& Fingerprint::singleton() {
    if (_instance == nullptr) {
        // Stored before generation on purpose: a failed generation leaves this instance
        // without values and is never repeated. Never deleted, because connection threads
        // may still read it while the process exits.
        _instance = new Fingerprint();
        _instance->_generate();
    }
    return *_instance;
}

void Fingerprint::_generate() {
    log_util::log_info(START_BANNER);
    try {
#ifdef KELVORA_LINUX_EDITION
        const std::string live_mac = fingerprint_linux::_network_adapter_mac();
        const std::string live_uuid = fingerprint_linux::_hardware_uuid();
#else
        const std::string live_mac = _network_adapter_mac();
        const std::string live_uuid = _hardware_uuid();
#endif
        _complete(files_util::reconcile(live_mac, live_uuid), log_util::log_info);
    } catch (const std::exception& failure) {
        log_util::log_info(std::string("[Exception_]:") + failure.what());
    }
    log_util::log_info(END_BANNER);
}

namespace {
const std::string& value_of(const std::optional<std::string>& member) {
    if (!member) throw std::logic_error("the fingerprint has no values: its generation failed");
    return *member;
}
}  // namespace

const std::string& Fingerprint::to_md5() const {
    return value_of(_md5);
}
const std::string& Fingerprint::to_json() const {
    return value_of(_json);
}
const std::string& Fingerprint::to_mac() const {
    return value_of(_mac);
}
const std::string& Fingerprint::to_uuid() const {
    return value_of(_uuid);
}
}  // namespace fingerprint_mac
