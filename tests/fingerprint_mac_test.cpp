#include "fingerprint_mac.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "md5.h"
#include "test_support.h"

namespace {
using Strings = std::vector<std::string>;

// What a fake command prints on standard output: tests/fakes/<set>/<command>.out.
std::string fixture(const std::string& set, const std::string& command) {
    const std::string path = std::string(KELVORA_FAKES_DIR) + "/" + set + "/" + command + ".out";
    const std::string output = test_support::read_bytes(path);
    if (output.empty()) throw std::runtime_error("no output in " + path);
    return output;
}

TEST(fingerprint_mac, white_space_is_the_unicode_set) {
    const char32_t white[] = {U' ',      U'\t',     U'\n',     U'\v',     U'\f',     U'\r',
                              U'\x1C',   U'\x1D',   U'\x1E',   U'\x1F',   U'\x85',   U'\xA0',
                              U'\u1680', U'\u2000', U'\u2005', U'\u200A', U'\u2028', U'\u2029',
                              U'\u202F', U'\u205F', U'\u3000'};
    const char32_t not_white[] = {U'a',      U'\0',     U'\x1B',   U'\x7F',   U'\x84',
                                  U'\u180E', U'\u200B', U'\u2060', U'\uFEFF', U'\u3001'};
    for (const char32_t c : white)
        EXPECT_TRUE(fingerprint_mac::_is_white_space(c)) << static_cast<unsigned long>(c);
    for (const char32_t c : not_white)
        EXPECT_FALSE(fingerprint_mac::_is_white_space(c)) << static_cast<unsigned long>(c);
}

TEST(fingerprint_mac, splits_lines_at_every_line_boundary) {
    struct Case {
        std::string text;
        Strings lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\rc\n\nd", {"a", "b", "c", "", "d"}},
        {"a\vb\fc\x1C"
         "d\x1D"
         "e\x1E"
         "f\x1Fg",
         {"a", "b", "c", "d", "e", "f\x1Fg"}},
        {"a\xC2\x85"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA9"
         "d",
         {"a", "b", "c", "d"}},
        {"a\r\r\nb", {"a", "", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fingerprint_mac::_split_lines(c.text), c.lines) << '"' << c.text << '"';
}

TEST(fingerprint_mac, ifconfig_candidates_follow_the_pattern_per_trimmed_line) {
    struct Case {
        std::string text;
        Strings candidates;
    };
    const Case cases[] = {
        {"\tether 02:11:22:33:44:55\n  ether 0A:BB:CC:DD:EE:FF \n",
         {"02:11:22:33:44:55", "0a:bb:cc:dd:ee:ff"}},
        {"ether 0a:bb:cc:dd:ee:ff\nether 02:11:22:33:44:55\nether 0a:bb:cc:dd:ee:ff",
         {"0a:bb:cc:dd:ee:ff", "02:11:22:33:44:55", "0a:bb:cc:dd:ee:ff"}},
        {"ether\t \x1F 02:11:22:33:44:55", {"02:11:22:33:44:55"}},
        {"\xE3\x80\x80"
         "ether\xC2\xA0"
         "02:11:22:33:44:55\xE2\x80\x83",
         {"02:11:22:33:44:55"}},
        {"ether 0123456789abcdefABCD", {"0123456789abcdefa"}},  // first 17 of 20
        {"ether 02:11:22:33:44:55xyz", {"02:11:22:33:44:55"}},
        {"ether 02:11:22:33:44:5", {}},  // 16 characters
        {"ether 02:11:22:33:44:5g", {}},
        {"ether02:11:22:33:44:55", {}},        // no white space after ether
        {"ether\n02:11:22:33:44:55", {}},      // the line ends after ether
        {"inet ether 02:11:22:33:44:55", {}},  // not at the start
        {"Ether 02:11:22:33:44:55", {}},       // case-sensitive
        {"ethernet 02:11:22:33:44:55", {}},
        {"ether 00:00:00:00:00:00\nether FF:FF:FF:FF:FF:FF\nether ff:ff:ff:ff:ff:ff", {}},
        {"ether 02:11:22:33:44:55\xE2\x80\xA8"
         "ether 02:11:22:33:44:56",
         {"02:11:22:33:44:55", "02:11:22:33:44:56"}},
        {"ether \xFF"
         "02:11:22:33:\x80"
         "44:55",
         {"02:11:22:33:44:55"}},  // invalid UTF-8 dropped
    };
    for (const auto& c : cases)
        EXPECT_EQ(fingerprint_mac::_ifconfig_candidates(c.text), c.candidates)
            << '"' << c.text << '"';
}

TEST(fingerprint_mac, candidate_line_lists_text_order_or_none) {
    EXPECT_EQ(fingerprint_mac::_candidates_line({}), "[mac candidates]:none");
    EXPECT_EQ(fingerprint_mac::_candidates_line({"0a:bb:cc:dd:ee:ff", "02:11:22:33:44:55"}),
              "[mac candidates]:0a:bb:cc:dd:ee:ff,02:11:22:33:44:55");
}

TEST(fingerprint_mac, networksetup_fallback_takes_the_first_acceptable_address) {
    struct Case {
        std::string text;
        std::string mac;
    };
    const Case cases[] = {
        {"Ethernet Address: 02:11:22:33:44:55\nEthernet Address: 0a:bb:cc:dd:ee:ff",
         "02:11:22:33:44:55"},
        {"Ethernet Address:0A:BB:CC:DD:EE:FF", "0a:bb:cc:dd:ee:ff"},
        {"Ethernet Address: 00:00:00:00:00:00\nEthernet Address: 02:11:22:33:44:55\n"
         "Ethernet Address: fe:ff:ff:ff:ff:ff",
         "02:11:22:33:44:55"},
        {"Ethernet Address: FF:FF:FF:FF:FF:FF", ""},
        {"Ethernet Address:\n\n   02:11:22:33:44:55", "02:11:22:33:44:55"},
        {"Device: en0 Ethernet Address: 02:11:22:33:44:55 (Wi-Fi)", "02:11:22:33:44:55"},
        {"Ethernet Address: N/A\nEthernet Address: 02:11:22:33:44:55", "02:11:22:33:44:55"},
        {"ethernet address: 02:11:22:33:44:55", ""},
        {"Ethernet Address 02:11:22:33:44:55", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fingerprint_mac::_networksetup_mac(c.text), c.mac) << '"' << c.text << '"';
}

TEST(fingerprint_mac, ioreg_uuid_is_the_first_quoted_value) {
    struct Case {
        std::string text;
        std::string uuid;
    };
    const Case cases[] = {
        {"  \"IOPlatformUUID\" = \"6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13\"\n",
         "6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13"},
        {"\"IOPlatformUUID\"=\"first\"\n\"IOPlatformUUID\" = \"second\"", "first"},
        {"\"IOPlatformUUID\" = \"\"\n\"IOPlatformUUID\" = \"later\"", "later"},
        {"\"IOPlatformUUID\"\n=\n\"a b\ncd\"", "a b\ncd"},
        {"\"IOPlatformUUID\" = \" lower-case uuid \"", " lower-case uuid "},
        {"\"IOPlatformUUID\" = \"unterminated", ""},
        {"\"IOPlatformUUID\" = <\"6F2B9C1E\">", ""},
        {"IOPlatformUUID = \"6F2B9C1E\"", ""},
        {"\"IOPlatformUUID\" = \"caf\xC3\xA9\xFF\"", "caf\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fingerprint_mac::_ioreg_uuid(c.text), c.uuid) << '"' << c.text << '"';
}

TEST(fingerprint_mac, system_profiler_uuid_is_the_run_after_the_label) {
    struct Case {
        std::string text;
        std::string uuid;
    };
    const Case cases[] = {
        {"      Hardware UUID: 8A4C0E12-3B7F-5D29-9E61-F4C2B8D03A57\n",
         "8A4C0E12-3B7F-5D29-9E61-F4C2B8D03A57"},
        {"Hardware UUID:\n\n  next-line value", "next-line"},
        {"Hardware UUID:abc\xC2\xA0"
         "def",
         "abc"},
        {"Hardware UUID:   \n\t", ""},
        {"hardware uuid: abc", ""},
        {"Hardware UUID: \"quoted\"\\x", "\"quoted\"\\x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fingerprint_mac::_system_profiler_uuid(c.text), c.uuid) << '"' << c.text << '"';
}

TEST(fingerprint_mac, fixtures_give_the_machines_identity) {
    struct Case {
        std::string set;
        Strings candidates;
        std::string networksetup_mac, ioreg_uuid, profiler_uuid;
    };
    const Case cases[] = {
        {"laptop",
         {"3e:a2:1b:7c:90:4d", "3e:a2:1b:7c:90:4e", "3e:a2:1b:7c:90:2d", "3e:a2:1b:7c:90:2e",
          "36:1f:c4:a0:58:40", "36:1f:c4:a0:58:44", "9e:3e:53:a1:c7:12", "bc:d0:74:1a:5e:93",
          "36:1f:c4:a0:58:00", "7a:61:8e:0f:c3:b6", "7a:61:8e:0f:c3:b6"},
         "3e:a2:1b:7c:90:2d",
         "6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13",
         "6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13"},
        {"desktop",
         {"38:f9:d3:2a:11:07", "8c:85:90:4b:7e:3a", "82:1a:6b:3c:d0:01", "82:1a:6b:3c:d0:00",
          "82:1a:6b:3c:d0:01", "0e:85:90:4b:7e:3a", "f2:8d:c1:55:0a:93", "f2:8d:c1:55:0a:93"},
         "38:f9:d3:2a:11:07",
         "8A4C0E12-3B7F-5D29-9E61-F4C2B8D03A57",
         "8A4C0E12-3B7F-5D29-9E61-F4C2B8D03A57"},
        {"ifconfig_fails", {"f4:d4:88:61:2c:9e"}, "f4:d4:88:61:2c:9e", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fingerprint_mac::_ifconfig_candidates(fixture(c.set, "ifconfig")), c.candidates)
            << c.set;
        EXPECT_EQ(fingerprint_mac::_networksetup_mac(fixture(c.set, "networksetup")),
                  c.networksetup_mac)
            << c.set;
        if (c.set == "ifconfig_fails") continue;  // its ioreg prints nothing on standard output
        EXPECT_EQ(fingerprint_mac::_ioreg_uuid(fixture(c.set, "ioreg")), c.ioreg_uuid) << c.set;
        EXPECT_EQ(fingerprint_mac::_system_profiler_uuid(fixture(c.set, "system_profiler")),
                  c.profiler_uuid)
            << c.set;
    }
    EXPECT_EQ(fingerprint_mac::_system_profiler_uuid(fixture("ifconfig_fails", "system_profiler")),
              "2D0C7B6A-91E4-5F38-A2C5-7E14B9F0D683");
}

TEST(fingerprint_mac, run_cmd_returns_output_and_diagnostics_of_a_successful_command) {
    EXPECT_EQ(fingerprint_mac::_run_cmd(
                  {"sh", "-c", "printf 'Hardware UUID: \\377A\\200B\\n'; printf diag >&2"}),
              "Hardware UUID: AB\ndiag");
    EXPECT_EQ(fingerprint_mac::_run_cmd({"true"}), "");
}

TEST(fingerprint_mac, json_text_inserts_values_verbatim) {
    struct Case {
        std::string mac, uuid, json, md5;
    };
    const Case cases[] = {
        {"", "", R"({"mac": "", "uuid": ""})", "caa4cb290a20cb536c247db4338b32a7"},
        {"bc:d0:74:1a:5e:93", "6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13",
         R"({"mac": "bc:d0:74:1a:5e:93", "uuid": "6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13"})",
         "72a935223377c1ac3cb28f52ec590f1a"},
        {"a\\\"\xC3\xA9", "", "{\"mac\": \"a\\\"\xC3\xA9\", \"uuid\": \"\"}",
         "929437fad2367e32da24ac892cf77d3b"},
    };
    for (const auto& c : cases) {
        const std::string json = fingerprint_mac::_json_text(c.mac, c.uuid);
        EXPECT_EQ(json, c.json);
        EXPECT_EQ(json.size(), 23 + c.mac.size() + c.uuid.size());
        EXPECT_EQ(md5::hex_digest(json), c.md5) << json;
    }
}

TEST(fingerprint_mac, fingerprint_block_has_its_exact_form) {
    EXPECT_EQ(fingerprint_mac::_fingerprint_block("m", "u", "d41d8cd98f00b204e9800998ecf8427e"),
              "#################[Fingerprint]:#################\r\n[mac]:m\r\n[uuid]:u\r\n"
              "[md5]:d41d8cd98f00b204e9800998ecf8427e");
}

TEST(fingerprint_mac, values_stay_stored_when_the_block_cannot_be_logged) {
    // A log write that fails once at the block (a full disk, say) must not leave the whole
    // run without a fingerprint.
    static std::vector<std::string> attempted;
    attempted.clear();
    auto fingerprint = fingerprint_mac::Fingerprint::_unregistered();
    EXPECT_THROW(fingerprint._complete({"bc:d0:74:1a:5e:93", "UUID-1"},
                                       [](std::string_view message) {
                                           attempted.emplace_back(message);
                                           throw std::system_error(ENOSPC, std::generic_category(),
                                                                   "log");
                                       }),
                 std::system_error);
    ASSERT_EQ(attempted.size(), 1u);
    EXPECT_EQ(attempted[0], fingerprint_mac::_fingerprint_block("bc:d0:74:1a:5e:93", "UUID-1",
                                                                fingerprint.to_md5()));
    EXPECT_EQ(fingerprint.to_mac(), "bc:d0:74:1a:5e:93");
    EXPECT_EQ(fingerprint.to_uuid(), "UUID-1");
    EXPECT_EQ(fingerprint.to_json(), fingerprint_mac::_json_text("bc:d0:74:1a:5e:93", "UUID-1"));
    EXPECT_EQ(fingerprint.to_md5(), md5::hex_digest(fingerprint.to_json()));
}

TEST(fingerprint_mac, accessors_fail_without_values) {
    const auto fingerprint = fingerprint_mac::Fingerprint::_unregistered();
    EXPECT_THROW(fingerprint.to_md5(), std::logic_error);
    EXPECT_THROW(fingerprint.to_mac(), std::logic_error);
}
}  // namespace
