#pragma once
// Byte texts written as hexadecimal, and a capture of the protobuf runtime's log.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace qdrm::test {

inline std::string Bytes(std::initializer_list<std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// "08 01" for the bytes 0x08 0x01: failures then show the wire form readably.
inline std::string Hex(const std::string& bytes) {
    std::string out;
    char digits[4];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, out.empty() ? "%02X" : " %02X", c);
        out += digits;
    }
    return out;
}

// Collects what the protobuf runtime logs while it lives (one at a time).
class LogCapture {
public:
    LogCapture() { m_previous = google::protobuf::SetLogHandler(&LogCapture::Handle); }
    ~LogCapture() {
        google::protobuf::SetLogHandler(m_previous);
        Lines().clear();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }

private:
    static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
        Lines().push_back(message);
    }
    google::protobuf::LogHandler* m_previous = nullptr;
};

}  // namespace qdrm::test
