#pragma once
// One HTTP request as a command-line client sends it: curl with the verb, headers and
// body given, its status, content type and body returned.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace qdrm::test {

struct CurlReply {
    int status = 0;  // 0 when no answer came
    std::string type;
    std::string body;
};

// The target goes out as written ("//x" and "{x}" included). A body, when given, is sent
// as it stands; a POST without one sends an empty body.
inline CurlReply CurlRequest(std::uint16_t port, const std::string& verb, const std::string& target,
                             const std::string& body = {}, const std::vector<std::string>& headers = {}) {
    std::vector<std::string> argv{"/usr/bin/curl", "-s",       "-g",  "--path-as-is", "--max-time",
                                  "40",            "-X",       verb,  "-w",           "\n%{http_code} %{content_type}"};
    for (const std::string& header : headers) {
        argv.push_back("-H");
        argv.push_back(header);
    }
    if (!body.empty() || verb == "POST") {
        argv.push_back("--data-raw");
        argv.push_back(body);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    ChildProcess curl(argv);
    curl.Wait(std::chrono::seconds(45));
    const std::string& out = curl.Output();
    CurlReply reply;
    const std::size_t end = out.rfind('\n');
    if (end == std::string::npos) return reply;
    reply.body = out.substr(0, end);
    const std::string last = out.substr(end + 1);
    reply.status = std::atoi(last.c_str());
    const std::size_t space = last.find(' ');
    if (space != std::string::npos) reply.type = last.substr(space + 1);
    return reply;
}

}  // namespace qdrm::test
