#pragma once
// A network of the test's own: a new network namespace with lo up and an interface d0 (a
// dummy, or one end of a veth pair where dummies cannot be made) that holds addresses of
// the documentation ranges. Nothing in it reaches, or is reached from, any other network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Prints the "SKIP:" line a probe's test looks for, with the reason and errno's text;
// returns 77.
inline int SkipProbe(const char* what) {
    std::printf("SKIP: %s: %s\n", what, std::strerror(errno));
    return 77;
}

// Adds d0, a dummy interface or else one end of a veth pair; its kind, or null when
// neither can be made.
inline const char* AddTestInterface() {
    if (Ip({"link", "add", "d0", "type", "dummy"}, nullptr, true)) return "dummy";
    if (Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"})) return "veth";
    return nullptr;
}

// The address of d0 in the network of EnterPrivateNetwork.
inline constexpr const char* kPrivateAddress = "192.0.2.1";

// A TCP socket bound to `source` and connected to `port` at kPrivateAddress, as a client of
// another computer; -1 when it could not be made or connected.
inline int ConnectFrom(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to = from;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, source, &from.sin_addr) == 1 && ::inet_pton(AF_INET, kPrivateAddress, &to.sin_addr) == 1 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// Moves the calling thread, and every thread and process it starts from then on, into a
// new network with lo and d0 (192.0.2.1/24, 2001:db8::1/64) up. False with the reason
// when the system does not allow it (no root, no namespaces, no ip program).
inline bool EnterPrivateNetwork(std::string& why) {
    if (IpProgram().empty()) {
        why = "no ip program";
        return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return false;
    }
    if (!Ip({"link", "set", "lo", "up"}) || !AddTestInterface()) {
        why = "cannot set up the interfaces of the network namespace";
        return false;
    }
    if (!Ip({"addr", "add", std::string(kPrivateAddress) + "/24", "dev", "d0"}) ||
        !Ip({"addr", "add", "2001:db8::1/64", "dev", "d0", "nodad"}) || !Ip({"link", "set", "d0", "up"})) {
        why = "cannot give d0 its addresses";
        return false;
    }
    return true;
}

}  // namespace qdrm::test
