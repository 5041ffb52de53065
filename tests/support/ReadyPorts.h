#pragma once
// The ports a test peer (idp.py, testcloud.py) announces when it is ready, on its line
// "READY {"https": <port>, "http": <port>}".
#include <chrono>
#include <string>

#include "ChildProcess.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::test {

struct ReadyPorts {
    unsigned https = 0;  // 0: the peer did not say within the minute
    unsigned http = 0;
};

inline ReadyPorts WaitForReadyPorts(ChildProcess& process) {
    ReadyPorts ports;
    if (!process.WaitForOutput("}\n", std::chrono::seconds(60))) return ports;
    const std::string& out = process.Output();
    const auto start = out.find("READY ");
    rapidjson::Document line;
    if (start == std::string::npos ||
        !json::ParseJSONText(line, out.substr(start + 6, out.find('\n', start) - start - 6)) || !line.IsObject() ||
        !line.HasMember("https") || !line["https"].IsUint() || !line.HasMember("http") || !line["http"].IsUint())
        return ports;
    ports.https = line["https"].GetUint();
    ports.http = line["http"].GetUint();
    return ports;
}

}  // namespace qdrm::test
