// Helpers shared by the unit tests, the black-box tests and the soak run: a temporary
// directory, a file's bytes, a login payload decoded as a peer decodes it, and a response
// with its Date value replaced so it compares byte for byte.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace test_support {
// A fresh directory under the system's temporary directory, named `prefix` plus a unique
// suffix, removed with everything in it when the object goes. Throws std::system_error when
// it cannot be made.
class TemporaryDirectory {
  public:
    explicit TemporaryDirectory(std::string_view prefix = "kelvora");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return _path; }

  private:
    std::string _path;
};

// The whole content of the file at `path`; "" when it cannot be read.
std::string read_bytes(const std::string& path);

// The payload text of a login answer's body, `callback("…");`, decoded as a peer does:
// Base64, then UTF-8, then the seed (the last character's digit) added back to every other
// character. Throws std::runtime_error when the body is not that call of `callback` or its
// text does not decode.
std::string decode_payload(std::string_view body, std::string_view callback);

// The "$"-separated fields of a payload text, empty ones included.
std::vector<std::string> payload_fields(std::string_view payload);

// `response` with the value of every "\r\nDate: …\r\n" line of the IMF-fixdate form
// ("Sun, 06 Nov 1994 08:49:37 GMT") replaced by "<date>". A Date value of another form
// stays, so the comparison with an expected response shows it.
std::string with_date_placeholder(std::string_view response);
}  // namespace test_support
