#pragma once
// Reads encoder output back with protoc and the schema, the way any other reader
// of the wire form would.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include "Protoc.h"

namespace qdrm::test {

inline constexpr const char* SnapshotSchema = "DataStorage_protobuf.proto";

// protoc's text of a qdrm.pbs.Device, with the m_timeStamp line (a clock reading)
// left out; `timeStamp` receives its value, 0 when there is none.
inline std::string DecodeSnapshot(std::string_view bytes, long long* timeStamp = nullptr) {
    const ProtocResult decoded = ProtocDecode("qdrm.pbs.Device", SnapshotSchema, std::string(bytes));
    EXPECT_EQ(decoded.m_exitCode, 0) << decoded.m_err;
    std::istringstream lines(decoded.m_out);
    std::string text, line;
    if (timeStamp) *timeStamp = 0;
    while (std::getline(lines, line)) {
        static constexpr std::string_view prefix = "m_timeStamp: ";
        if (line.rfind(prefix, 0) == 0) {
            if (timeStamp) *timeStamp = std::stoll(line.substr(prefix.size()));
            continue;
        }
        text += line;
        text += '\n';
    }
    return text;
}

// The bytes of a qdrm.pbs.Device written in protoc's text form.
inline std::string EncodeSnapshot(const std::string& text) {
    const ProtocResult encoded = ProtocEncode("qdrm.pbs.Device", SnapshotSchema, text);
    EXPECT_EQ(encoded.m_exitCode, 0) << encoded.m_err;
    return encoded.m_out;
}

}  // namespace qdrm::test
