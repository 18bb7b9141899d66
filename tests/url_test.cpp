#include "url.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {
TEST(url, splits_path_and_query_of_targets) {
    struct Case {
        std::string_view target, path, query;
    };
    const Case cases[] = {
        {"/login/?callback=cb", "/login/", "callback=cb"},
        {"/login/", "/login/", ""},
        {"/login/?", "/login/", ""},
        {"/login/?a=1?b=2", "/login/", "a=1?b=2"},
        {"/login/?callback=cb#frag", "/login/", "callback=cb"},
        {"/login/#frag?callback=cb", "/login/", ""},
        {"/login/;x?callback=cb", "/login/", "callback=cb"},
        {"/login;x/y;z", "/login;x/y", ""},
        {"/a;b", "/a", ""},
        {"http://example.test:55550/login/?callback=cb", "/login/", "callback=cb"},
        {"HTTP://example.test/login?callback=cb", "/login", "callback=cb"},
        {"http://[::1]:55550/login/?callback=cb", "/login/", "callback=cb"},
        {"http://example.test?callback=cb", "", "callback=cb"},
        {"http://example.test", "", ""},
        {"http:/login/?callback=cb", "/login/", "callback=cb"},
        {"/login:x/?q", "/login:x/", "q"},
        {"1http://h/login/", "1http://h/login/", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const url::Target parts = url::split_target(c.target);
        EXPECT_EQ(parts.path, c.path) << "target: " << c.target;
        EXPECT_EQ(parts.query, c.query) << "target: " << c.target;
    }
}

TEST(url, rejects_unbalanced_brackets_in_the_host) {
    for (const std::string_view target :
         {"http://[::1/login/?callback=cb", "http://::1]/login/", "http://[/"}) {
        EXPECT_THROW(url::split_target(target), std::invalid_argument) << "target: " << target;
    }
    // Brackets after the host are path or query, not host.
    EXPECT_EQ(url::split_target("http://h/[x?y=]").path, "/[x");
}

TEST(url, form_decodes_names_and_values) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"cb", "cb"},
        {"a+b", "a b"},
        {"%63b", "cb"},
        {"%2B", "+"},
        {"%2b%2F", "+/"},
        {"%", "%"},
        {"%6", "%6"},
        {"%zz", "%zz"},
        {"%+1", "% 1"},
        {"100%", "100%"},
        {"%C3%A9", "\xC3\xA9"},
        {"%E9", "\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
        {"a%FF%FEb",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
        {"%00", std::string_view("\0", 1)},
    };
    for (const auto& c : cases) EXPECT_EQ(url::unquote_plus(c.in), c.out) << "input: " << c.in;
}

TEST(url, takes_the_first_non_empty_value_of_a_parameter) {
    struct Case {
        std::string_view query;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"callback=cb", "cb"},
        {"", std::nullopt},
        {"callback=", std::nullopt},
        {"callback", std::nullopt},
        {"Callback=cb", std::nullopt},
        {"callback=&callback=cb", "cb"},
        {"callback&callback=cb", "cb"},
        {"callback=cb&callback=other", "cb"},
        {"x=1&&callback=cb&", "cb"},
        {"%63allback=cb", "cb"},
        {"call+back=cb", std::nullopt},
        {"callback=%63b", "cb"},
        {"callback=a+b", "a b"},
        {"callback==", "="},
        {"callback=a=b", "a=b"},
        {"callback=+", " "},
        {"callback=%", "%"},
        {"callback;x=1", std::nullopt},
        {"a=1;callback=cb", std::nullopt},  // only "&" separates pieces
    };
    for (const auto& c : cases)
        EXPECT_EQ(url::first_query_value(c.query, "callback"), c.value) << "query: " << c.query;
}
}  // namespace
