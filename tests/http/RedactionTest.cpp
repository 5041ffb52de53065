#include <gtest/gtest.h>

#include "qdrmhttp/server/Redaction.h"

namespace {

using qdrm::http::QuotedForLog;
using qdrm::http::RedactSecrets;

TEST(Redaction, HidesTheValuesOfSecretsWhereverTheyStand) {
    struct Case {
        const char* text;
        const char* redacted;
    };
    for (const Case& c : {
             Case{R"({"password": "hunter2", "x": 1})", R"({"password": "********", "x": 1})"},
             Case{R"({"Secret":"a\"b","client_secret":"s3"})", R"({"Secret":"********","client_secret":"********"})"},
             Case{R"(["set", {"private-key": "-----BEGIN", "certificate": "c"}])",
                  R"(["set", {"private-key": "********", "certificate": "c"}])"},
             Case{R"({"access_token":12345,"n":2})", R"({"access_token":********,"n":2})"},
             Case{R"({"secret":{"k":["v","}"]},"n":2})", R"({"secret":********,"n":2})"},
             Case{"/x?authorization=eyJ.abc.def&y=1", "/x?authorization=********&y=1"},
             Case{"GET /?Password=p%20w HTTP/1.1", "GET /?Password=******** HTTP/1.1"},
             Case{"Authorization: Bearer abc.def\r\nHost: x", "Authorization: ********\r\nHost: x"},
             Case{"token Bearer abc.def here", "token Bearer ******** here"},
             Case{R"({"passwords": "kept", "mysecret": "kept"})", R"({"passwords": "kept", "mysecret": "kept"})"},
             Case{"no secrets at all", "no secrets at all"},
             Case{R"({"password")", R"({"password")"},
         }) {
        EXPECT_EQ(RedactSecrets(c.text), c.redacted) << c.text;
    }
}

// A peer's text quoted for the log: masked where a header's secret runs to its line's end,
// then escaped, so that a request path or body can neither forge a line nor drive a
// terminal; long texts cut as the log cuts them.
TEST(Redaction, AQuotedTextIsMaskedThenEscapedOnOneLine) {
    EXPECT_EQ(QuotedForLog("Authorization: Bearer abc\r\nHost: x"), "Authorization: ********\\r\\nHost: x");
    EXPECT_EQ(QuotedForLog("/api/v1/hubs/a\x1b]2;PWNED\a\x1b[2J\n[ERROR] forged\xC2\x9B"),
              "/api/v1/hubs/a\\e]2;PWNED\\x07\\e[2J\\n[ERROR] forged\\x9B");
    const std::string quoted = QuotedForLog(std::string(1000, '\x1b'));
    EXPECT_EQ(quoted.find('\x1b'), std::string::npos);
    EXPECT_NE(quoted.find("[1000 bytes in all]"), std::string::npos) << quoted;
}

}  // namespace

