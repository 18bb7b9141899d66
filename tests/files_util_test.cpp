#include "files_util.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common_util.h"
#include "test_support.h"

namespace {
namespace fs = std::filesystem;
using files_util::IdentityPair;

const IdentityPair LAPTOP{"bc:d0:74:1a:5e:93", "6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13"};

using test_support::read_bytes;
using test_support::TemporaryDirectory;

void write_bytes(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(files_util, code_file_content_is_base64_of_the_joined_pair) {
    EXPECT_EQ(files_util::_code_file_content(LAPTOP.mac, LAPTOP.uuid),
              "YmM6ZDA6NzQ6MWE6NWU6OTMkNkYyQjlDMUUtNEE3RC01RTNGLThCMjEtMEM5RDRFNkE3RjEz");
    EXPECT_EQ(files_util::_code_file_content("", ""), "JA==");
}

TEST(files_util, stored_pair_exists_only_for_exactly_two_pieces) {
    struct Case {
        std::string_view decoded;
        std::optional<IdentityPair> pair;
    };
    const Case cases[] = {
        {"a$b", IdentityPair{"a", "b"}},
        {"$", IdentityPair{"", ""}},
        {"$uuid", IdentityPair{"", "uuid"}},
        {"", std::nullopt},
        {"no separator", std::nullopt},
        {"a$b$c", std::nullopt},
        {"$$", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(files_util::_split_pair(c.decoded), c.pair) << c.decoded;
}

TEST(files_util, stored_pair_is_taken_unless_every_value_read_differs) {
    struct Case {
        IdentityPair live, stored;
        bool taken;
    };
    const Case cases[] = {
        {LAPTOP, LAPTOP, true},
        {{"02:11:22:33:44:55", LAPTOP.uuid}, LAPTOP, true},         // MAC changed
        {{LAPTOP.mac, "OTHER"}, LAPTOP, true},                      // UUID changed
        {{"02:11:22:33:44:55", "OTHER"}, LAPTOP, false},            // both changed
        {{"BC:D0:74:1A:5E:93", LAPTOP.uuid + " "}, LAPTOP, false},  // no case folding, no trim
        // A failed probe gives an empty value, which is unknown rather than changed.
        {{"", ""}, LAPTOP, true},                       // both probes failed
        {{"", LAPTOP.uuid}, LAPTOP, true},              // MAC probe failed, UUID matches
        {{"", "OTHER"}, LAPTOP, true},                  // MAC probe failed, UUID changed
        {{"02:11:22:33:44:55", ""}, LAPTOP, true},      // UUID probe failed, MAC changed
        {{"", "x"}, {"", ""}, true},                    // empty MAC matches empty MAC
        {{"02:11:22:33:44:55", "x"}, {"", ""}, false},  // an empty stored pair is replaced
    };
    for (const auto& c : cases)
        EXPECT_EQ(files_util::_takes_stored_pair(c.live, c.stored), c.taken)
            << "live " << c.live.mac << '$' << c.live.uuid << ", stored " << c.stored.mac << '$'
            << c.stored.uuid;
}

TEST(files_util, writes_the_code_file_creating_missing_directories) {
    TemporaryDirectory temporary;
    const std::string dir = temporary.path() + "/Library/Application Support/Kelvora";
    files_util::_write_code_file(dir, LAPTOP.mac, LAPTOP.uuid);
    EXPECT_EQ(read_bytes(dir + "/code"),
              "YmM6ZDA6NzQ6MWE6NWU6OTMkNkYyQjlDMUUtNEE3RC01RTNGLThCMjEtMEM5RDRFNkE3RjEz");
    EXPECT_EQ(files_util::_read_code_file(dir + "/code"), LAPTOP);

    files_util::_write_code_file(dir, "", "");
    EXPECT_EQ(read_bytes(dir + "/code"), "JA==");
    EXPECT_EQ(files_util::_read_code_file(dir + "/code"), (IdentityPair{"", ""}));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u) << "nothing but the code file is left behind";
}

// The names in `dir`, sorted.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(files_util, rewrite_leaves_what_stands_beside_the_code_file_alone) {
    TemporaryDirectory temporary;
    const std::string dir = temporary.path();
    files_util::_write_code_file(dir, LAPTOP.mac, LAPTOP.uuid);
    // What a crash in the middle of an older rewrite may leave (a partial, unreadable
    // temporary file), and names that merely look like one: none of them is ours to touch,
    // and none may block a rewrite.
    write_bytes(dir + "/code.tmp", "WW1NNlpE");
    fs::permissions(dir + "/code.tmp", fs::perms::none);
    fs::create_directory(dir + "/code.XXXXXX");
    EXPECT_EQ(files_util::_read_code_file(dir + "/code"), LAPTOP);

    files_util::_write_code_file(dir, "02:11:22:33:44:55", "NEW");
    files_util::_write_code_file(dir, "02:11:22:33:44:66", "NEWER");
    EXPECT_EQ(files_util::_read_code_file(dir + "/code"),
              (IdentityPair{"02:11:22:33:44:66", "NEWER"}));
    EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"code", "code.XXXXXX", "code.tmp"}));
    fs::permissions(dir + "/code.tmp", fs::perms::owner_read);
    EXPECT_EQ(read_bytes(dir + "/code.tmp"), "WW1NNlpE");

    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(dir + "/code").permissions()), 0666 & ~mask)
        << "the code file keeps the mode of a plain creation";
}

TEST(files_util, leftover_temporaries_are_removed_and_nothing_else) {
    TemporaryDirectory temporary;
    const std::string dir = temporary.path();
    files_util::_write_code_file(dir, LAPTOP.mac, LAPTOP.uuid);
    // What writes killed before their rename leave: regular files of mkstemp's names.
    for (const char* leftover : {"code.a1B2c3", "code.ZZZZZZ", "code.000000"})
        write_bytes(dir + "/" + leftover, "WW1NNlpE");
    fs::permissions(dir + "/code.000000", fs::perms::none);
    // Everything else stays: other names, and what is not a regular file.
    for (const char* other : {"code.tmp", "code.a1B2c", "code.a1B2c3d", "code.a1-2c3",
                              "code-a1B2c3", "Code.a1B2c3", "code.a1B2c3.bak", "notes"})
        write_bytes(dir + "/" + other, "kept");
    fs::create_directory(dir + "/code.Dir123");
    fs::create_symlink(dir + "/notes", dir + "/code.Link12");
    fs::create_symlink(dir + "/missing", dir + "/code.Gone12");

    files_util::_remove_leftover_temporaries(dir);
    EXPECT_EQ(entries_of(dir),
              (std::vector<std::string>{"Code.a1B2c3", "code", "code-a1B2c3", "code.Dir123",
                                        "code.Gone12", "code.Link12", "code.a1-2c3", "code.a1B2c",
                                        "code.a1B2c3.bak", "code.a1B2c3d", "code.tmp", "notes"}));
    EXPECT_EQ(files_util::_read_code_file(dir + "/code"), LAPTOP);
    EXPECT_EQ(read_bytes(dir + "/notes"), "kept");

    // A directory that is missing, or that may be written but not listed, is left alone.
    files_util::_remove_leftover_temporaries(dir + "/missing");
    write_bytes(dir + "/code.abcdef", "x");
    fs::permissions(dir, fs::perms::owner_write | fs::perms::owner_exec);
    files_util::_remove_leftover_temporaries(dir);
    fs::permissions(dir, fs::perms::owner_all);
    if (::geteuid() != 0) {
        EXPECT_EQ(read_bytes(dir + "/code.abcdef"), "x");
    }
}

TEST(files_util, write_fails_when_a_directory_stands_at_the_code_files_path) {
    TemporaryDirectory temporary;
    const std::string dir = temporary.path();
    fs::create_directory(dir + "/code");
    try {
        files_util::_write_code_file(dir, LAPTOP.mac, LAPTOP.uuid);
        ADD_FAILURE() << "no failure";
    } catch (const std::system_error& failure) {
        EXPECT_NE(std::string(failure.what()).find(dir + "/code"), std::string::npos)
            << "the message names the code file: " << failure.what();
    }
    EXPECT_TRUE(fs::is_directory(dir + "/code"));
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{"code"})
        << "the failed write cleans up after itself";

    write_bytes(dir + "/file", "");
    EXPECT_THROW(files_util::_write_code_file(dir + "/file/sub", "", ""), std::system_error)
        << "a regular file in the way of the directory";
}

TEST(files_util, reads_code_files_tolerantly) {
    const std::string laptop = files_util::_code_file_content(LAPTOP.mac, LAPTOP.uuid);
    const std::string other = files_util::_code_file_content("02:11:22:33:44:55", "OTHER");
    struct Case {
        std::string content;
        std::optional<IdentityPair> pair;
        std::string_view what;
    };
    const Case cases[] = {
        {laptop, LAPTOP, "as written"},
        {"\xEF\xBB\xBF\r\n " + laptop.substr(0, 10) + "\n" + laptop.substr(10) + "\r\n", LAPTOP,
         "byte-order mark, blanks and line breaks"},
        {"JA==" + laptop, IdentityPair{"", ""}, "text after the closing \"=\""},
        {"", std::nullopt, "empty file"},
        {files_util::_code_file_content("a$b", "c"), std::nullopt, "three pieces"},
        {"YWJj", std::nullopt, "no \"$\""},
        {laptop + other, std::nullopt, "two texts run together without a closing \"=\""},
    };
    TemporaryDirectory temporary;
    const std::string path = temporary.path() + "/code";
    for (const auto& c : cases) {
        write_bytes(path, c.content);
        EXPECT_EQ(files_util::_read_code_file(path), c.pair) << c.what;
    }
    EXPECT_EQ(files_util::_read_code_file(temporary.path() + "/missing"), std::nullopt);
    EXPECT_EQ(files_util::_read_code_file(temporary.path() + "/no/such/dir/code"), std::nullopt);
}

TEST(files_util, reading_fails_on_undecodable_or_unreadable_files) {
    struct Case {
        std::string content;
        std::string_view what;
    };
    const Case cases[] = {
        {"JA", "closing \"=\" missing"},
        {"JA\xFF==", "bytes that are not UTF-8"},
        {"/w==", "decoded bytes that are not UTF-8"},
    };
    TemporaryDirectory temporary;
    const std::string path = temporary.path() + "/code";
    for (const auto& c : cases) {
        write_bytes(path, c.content);
        EXPECT_THROW(files_util::_read_code_file(path), std::runtime_error) << c.what;
    }
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_THROW(files_util::_read_code_file(path), std::system_error) << "a directory";
}
}  // namespace
