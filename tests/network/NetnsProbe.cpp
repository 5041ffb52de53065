// Usage: netns-probe RESOLV_CONF EMPTY_FOLDER
// In new network, mount and host-name namespaces: brings up lo, adds d0 (a dummy
// interface, or one end of a veth pair where dummies are not available) with IPv4,
// labelled IPv4, global IPv6 and link-local IPv6 addresses, and a tun device t0; then
// prints one ENTRY line per address the network tools find and `ip -d -j addr`'s
// report as the IPJSON line. Everything goes away with the process.
// Exit 77 with a "SKIP:" line when the namespaces cannot be made.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "PrivateNetwork.h"
#include "qdrmlib/network/NetworkTools.h"
#include "qdrmplatform/network/LinuxNetworkConfiguration.h"

namespace {

using qdrm::test::Ip;
using qdrm::test::IpProgram;

int Skip(const char* what) { return qdrm::test::SkipProbe(what); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: netns-probe RESOLV_CONF EMPTY_FOLDER\n");
        return 2;
    }
    const std::string resolvConf = argv[1];
    const std::string sysfs = argv[2];
    if (IpProgram().empty()) {
        errno = ENOENT;
        return Skip("no ip program");
    }

    if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0) return Skip("cannot make network namespaces");
    // Our mounts stay in our namespace; a fresh sysfs shows this namespace's interfaces.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Skip("cannot make mounts private");
    if (::mount("sysfs", sysfs.c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return Skip("cannot mount sysfs");
    const char host[] = "hubpc.example.net";
    if (::sethostname(host, sizeof host - 1) != 0) return Skip("cannot set the host name");

    if (!Ip({"link", "set", "lo", "up"})) return 1;
    const char* kind = qdrm::test::AddTestInterface();
    if (!kind) {
        errno = EOPNOTSUPP;
        return Skip("neither dummy nor veth interfaces can be made");
    }
    const bool setUp = Ip({"link", "set", "d0", "addrgenmode", "none"}) &&
                       Ip({"addr", "add", "192.0.2.1/24", "dev", "d0"}) &&
                       Ip({"addr", "add", "192.0.2.7/24", "dev", "d0", "label", "d0:7"}) &&
                       Ip({"addr", "add", "2001:db8::1/64", "dev", "d0", "nodad"}) &&
                       Ip({"addr", "add", "fe80::1/64", "dev", "d0", "nodad"}) && Ip({"link", "set", "d0", "up"});
    if (!setUp) return 1;
    const bool tun = Ip({"tuntap", "add", "dev", "t0", "mode", "tun"}) &&
                     Ip({"addr", "add", "198.51.100.1/24", "dev", "t0"});
    std::printf("LINK\td0\t%s\ttun=%d\n", kind, tun ? 1 : 0);

    qdrm::lib::IPConfigMap found;
    qdrm::lib::GetLocalIPAddresses(found,
                                   qdrm::platform::LinuxNetworkConfigurationSource(sysfs + "/class/net", resolvConf));
    for (const auto& [address, config] : found) {
        // Plain address text and numeric scope, as ip prints them.
        const std::string text =
            address.is_v6() ? boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string() : address.to_string();
        std::printf("ENTRY\t%s\t%u\t%s\t%s\t%s\t%s\t%s\t%s\n", text.c_str(),
                    address.is_v6() ? static_cast<unsigned>(address.to_v6().scope_id()) : 0u,
                    config.m_interfaceName.c_str(), qdrm::lib::GetNetworkAdapterTypeString(config.m_adapterType),
                    config.m_dnsServer.to_string().c_str(), config.m_hostName.c_str(), config.m_domainName.c_str(),
                    config.m_serviceId.c_str());
    }

    std::string json;
    if (!Ip({"-d", "-j", "addr"}, &json)) return 1;
    while (!json.empty() && (json.back() == '\n' || json.back() == '\r')) json.pop_back();
    std::printf("IPJSON\t%s\n", json.c_str());
    return 0;
}
