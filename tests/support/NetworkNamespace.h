#pragma once
// For probe programs that test the network inside namespaces of their own: runs `ip`,
// and makes the interface d0 (a dummy, or one end of a veth pair where dummies are not
// available). What a probe sets up goes away with its process.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "ChildProcess.h"

namespace qdrm::test {

inline std::string IpProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

// Runs `ip` with the arguments; true when it exits 0. Its output goes to `output`; a
// failure is shown on standard error unless it is `expected`.
inline bool Ip(const std::vector<std::string>& args, std::string* output = nullptr, bool expected = false) {
    std::vector<std::string> argv{IpProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess ip(argv);
    const int status = ip.Wait(std::chrono::seconds(10));
    if (output) *output = ip.Output();
    if (status != 0 && !expected) {
        std::string line;
        for (const std::string& a : argv) line += " " + a;
        std::fprintf(stderr, "failed:%s: %s\n", line.c_str(), ip.Output().c_str());
    }
    return status == 0;
}

// Prints the "SKIP:" line the test looks for, with the reason and errno's text; returns 77.
inline int SkipProbe(const char* what) {
    std::printf("SKIP: %s: %s\n", what, std::strerror(errno));
    return 77;
}

// Adds d0 and returns its kind ("dummy" or "veth"); null when neither can be made.
inline const char* AddTestLink() {
    if (Ip({"link", "add", "d0", "type", "dummy"}, nullptr, true)) return "dummy";
    if (Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"})) return "veth";
    return nullptr;
}

}  // namespace qdrm::test
