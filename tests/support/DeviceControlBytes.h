#pragma once
// A device that names itself with terminal escapes, line breaks, a C1 control and a byte
// that is no UTF-8, and how the service's outputs show those names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qdrm::test {

// A title change, a clear screen, a colour and a byte that is no UTF-8 (in the rack's
// escapes), and the text shown for it: the service reads such a byte as Windows-1252, as
// it keeps a device's text.
constexpr const char* kEvilProduct = R"(\e]2;PWNED\a\e[2J\e[31mEVIL\xff)";
constexpr const char* kShownProduct = R"(\e]2;PWNED\x07\e[2J\e[31mEVIL)" "\xc3\xbf";
// Line breaks and a C1 control, in the rack's escapes, as bytes, and as shown.
constexpr const char* kEvilSerial = R"(EVIL\r\n\xc2\x9b1)";
constexpr const char* kEvilSerialBytes = "EVIL\r\n\xc2\x9b" "1";
constexpr const char* kShownSerial = R"(EVIL\r\n\x9B1)";

// None of the device's own bytes reached the output.
inline void ExpectNoDeviceBytes(const std::string& output) {
    for (const char* raw : {"\x1b]2;", "PWNED\x07", "\x1b[2J", "\x1b[31m", "EVIL\r", "\xc2\x9b"}) {
        const std::size_t at = output.find(raw);
        const std::string around =
            at == std::string::npos ? "" : output.substr(at - std::min<std::size_t>(at, 300), 400);
        EXPECT_EQ(at, std::string::npos) << testing::PrintToString(std::string(raw)) << " in "
                                         << testing::PrintToString(around);
    }
}

}  // namespace qdrm::test
