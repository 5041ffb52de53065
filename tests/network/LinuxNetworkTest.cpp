/*
 * Checks Linux network discovery at three depths: link kinds read from a folder laid out like the
 * kernel's interface tree, resolver text turned into servers and domains, and the finished address
 * list compared with the ip program's report. The first two work on files in a temporary folder.
 * The last starts a probe program that builds interfaces in namespaces of its own and prints
 * tab-separated lines, which are sorted into two sets of tuples, ours and theirs, that must be
 * equal. It is skipped without root or when the probe says it cannot set up.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ChildProcess.h"
#include "TempFolder.h"
#include "qdrmlib/json/RapidJson.h"
#include "qdrmplatform/network/LinuxNetworkConfiguration.h"

namespace {

namespace fs = std::filesystem;
using qdrm::platform::NetworkLinkKind;

using qdrm::test::TempFolder;

// Writes a whole file below a test folder, creating its folders.
void WriteText(const fs::path& path, const std::string& text) {
    // An output stream creates a file but not its folders, so they come first. The stream is a
    // temporary, closed at the end of its statement, so the next statement can read the text.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The type number alone does not settle the kind: eth0, wlan0 and tap0 all hold 1 and must come
// out as Ethernet, WiFi and VPN, so the marker entries have to outrank it. Text that is no number
// gives Other.
TEST(NetworkLinkKind, FromTheInterfaceFolder) {
    TempFolder net;
    ASSERT_FALSE(net.Path().empty());
    const struct {
        const char* name;
        const char* type;
        const char* marker;  // an extra entry in the folder, or null
        NetworkLinkKind kind;
    } cases[] = {
        {"eth0", "1\n", nullptr, NetworkLinkKind::Ethernet},
        {"wlan0", "1\n", "wireless/", NetworkLinkKind::WiFi},
        {"wlp2s0", "1\n", "phy80211", NetworkLinkKind::WiFi},
        {"tun0", "65534\n", "tun_flags", NetworkLinkKind::VPN},
        {"tap0", "1\n", "tun_flags", NetworkLinkKind::VPN},
        {"wg0", "65534\n", nullptr, NetworkLinkKind::VPN},  // WireGuard: no link-layer header, no tun_flags
        {"ppp0", "512\n", nullptr, NetworkLinkKind::PPP},
        {"lo", "772\n", nullptr, NetworkLinkKind::Loopback},
        {"sit0", "776\n", nullptr, NetworkLinkKind::Other},
        {"odd0", "garbage\n", nullptr, NetworkLinkKind::Other},
    };
    for (const auto& c : cases) {
        WriteText(net.Path() / c.name / "type", c.type);
        if (c.marker && std::string_view(c.marker).ends_with('/')) {
            fs::create_directories(net.Path() / c.name / c.marker);
        } else if (c.marker) {
            WriteText(net.Path() / c.name / c.marker, "0x1001\n");
        }
    }
    for (const auto& c : cases) EXPECT_EQ(qdrm::platform::GetNetworkLinkKind(net.Path(), c.name), c.kind) << c.name;
    EXPECT_EQ(qdrm::platform::GetNetworkLinkKind(net.Path(), "missing0"), NetworkLinkKind::Other);
    EXPECT_EQ(qdrm::platform::GetNetworkLinkKind(net.Path() / "eth0", ".."), NetworkLinkKind::Other);
    // Joined together, this folder and name reach the eth0 folder made above, whose type gives
    // Ethernet. Other is expected all the same, so a name with a slash must not be followed as a
    // path.
    EXPECT_EQ(qdrm::platform::GetNetworkLinkKind(net.Path().parent_path(), net.Path().filename().string() + "/eth0"),
              NetworkLinkKind::Other);
}

TEST(ResolverConfiguration, LastDomainAndSearchLinesCount) {
    const auto config = qdrm::platform::ParseResolverConfiguration(
        "# written by hand\n"
        "domain first.example\n"
        "nameserver 192.0.2.53\n"
        "; a comment\n"
        "nameserver\t2001:db8::53  # trailing words are ignored\n"
        "search old.example\n"
        "   search corp.example\tlab.example\r\n"
        "domain office.example\n"
        "nameserver\n"
        "options ndots:2\n"
        "nameserver 198.51.100.53");
    EXPECT_EQ(config.m_nameServers, (std::vector<std::string>{"192.0.2.53", "2001:db8::53", "198.51.100.53"}));
    // The two keywords are kept apart: a later search line does not clear the domain, and the
    // domain line after it leaves the search list alone. Within each keyword the last line
    // replaces the earlier ones, so first.example and old.example are gone.
    EXPECT_EQ(config.m_domain, "office.example");
    EXPECT_EQ(config.m_searchDomains, (std::vector<std::string>{"corp.example", "lab.example"}));

    TempFolder folder;
    WriteText(folder.Path() / "resolv.conf", "nameserver 192.0.2.1\n");
    qdrm::platform::ResolverConfiguration read;
    boost::system::error_code ec;
    EXPECT_TRUE(qdrm::platform::ReadResolverConfiguration(folder.Path() / "resolv.conf", read, ec));
    EXPECT_EQ(read.m_nameServers, (std::vector<std::string>{"192.0.2.1"}));
    EXPECT_FALSE(qdrm::platform::ReadResolverConfiguration(folder.Path() / "missing", read, ec));
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);
}

// One address as both sides report it: address text, scope id, interface, adapter type.
using Seen = std::tuple<std::string, unsigned, std::string, std::string>;

// An empty field between two tabs is kept, but one after the last tab is lost: "a\t\tb" gives
// three fields and "a\t" gives one. The field counts tested by the caller depend on this.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

// Maps ip's JSON to the same texts the probe prints, so that the tuples can be compared. The tun
// kind is tested first because a tap device reports link type "ether" and would otherwise count as
// Ethernet.
std::string AdapterTypeFromIp(const rapidjson::Value& link) {
    const std::string linkType = link["link_type"].GetString();
    if (link.HasMember("linkinfo") && link["linkinfo"].HasMember("info_kind") &&
        std::string(link["linkinfo"]["info_kind"].GetString()) == "tun")
        return "VPN";
    if (linkType == "none") return "VPN";  // layer-3 tunnels without tun_flags, WireGuard among them
    if (linkType == "loopback") return "Loopback";
    if (linkType == "ether") return "Ethernet";
    if (linkType == "ppp") return "PPP";
    return "Other";
}

TEST(LocalIPAddressesOnLinux, MatchIpInANetworkNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root (CAP_SYS_ADMIN)";
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    WriteText(folder.Path() / "resolv.conf",
              "nameserver 192.0.2.53\nnameserver 2001:db8::53\nnameserver 192.0.2.54\nsearch corp.example lab.example\n");
    fs::create_directories(folder.Path() / "sys");

    qdrm::test::ChildProcess probe(
        {QDRM_NETNS_PROBE_PATH, (folder.Path() / "resolv.conf").string(), (folder.Path() / "sys").string()});
    const int status = probe.Wait(std::chrono::seconds(60));
    const std::string& output = probe.Output();
    // Looked for before the exit status, since a skipping probe ends with a non-zero code and
    // would fail the check below. If no newline follows, the length is huge and substr stops at
    // the end of the output.
    if (const auto skip = output.find("SKIP: "); skip != std::string::npos)
        GTEST_SKIP() << output.substr(skip, output.find('\n', skip) - skip);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    std::set<Seen> ours;
    std::set<Seen> theirs;
    bool tun = false;
    bool sawLoopback = false;
    std::stringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> f = Fields(line);
        if (f.size() >= 4 && f[0] == "LINK") tun = f[3] == "tun=1";
        if (f.size() == 9 && f[0] == "ENTRY") {
            ours.emplace(f[1], static_cast<unsigned>(std::stoul(f[2])), f[3], f[4]);
            const bool v4 = f[1].find(':') == std::string::npos;
            EXPECT_EQ(f[5], v4 ? "192.0.2.54" : "2001:db8::53") << line;  // the last server of the family
            EXPECT_EQ(f[6], "hubpc") << line;
            EXPECT_EQ(f[7], "lab.example") << line;
            EXPECT_EQ(f[8], f[3]) << line;  // the service is named after its interface
        }
        if (f.size() == 2 && f[0] == "IPJSON") {
            rapidjson::Document links;
            links.Parse(f[1].c_str());
            ASSERT_TRUE(!links.HasParseError() && links.IsArray()) << f[1];
            for (const auto& link : links.GetArray()) {
                const std::string name = link["ifname"].GetString();
                const unsigned index = link["ifindex"].GetUint();
                for (const auto& info : link["addr_info"].GetArray()) {
                    const std::string family = info["family"].GetString();
                    const std::string local = info["local"].GetString();
                    // Loopback addresses stay out of theirs because the collected list must not
                    // hold them. If ours did hold one, the comparison of the two sets would fail.
                    if (local == "127.0.0.1" || local == "::1") {
                        sawLoopback = true;
                        continue;
                    }
                    if (family == "inet" && local.starts_with("127.")) continue;
                    // The JSON gives a link-local address without its scope, while the probe
                    // prints the scope as a number. On a link, that number is the interface index,
                    // so fe80::1 on index 2 becomes scope 2; other addresses get 0.
                    const unsigned scope = family == "inet6" && local.starts_with("fe80:") ? index : 0;
                    theirs.emplace(local, scope, name, AdapterTypeFromIp(link));
                }
            }
        }
    }

    EXPECT_TRUE(sawLoopback) << "lo was up with its loopback addresses, which must be left out";
    EXPECT_EQ(ours, theirs) << output;
    // What the probe set up really showed up, with the expected kinds.
    for (const char* address : {"192.0.2.1", "192.0.2.7", "2001:db8::1", "fe80::1"}) {
        // Two sets that both lack an address are still equal, so the addresses the probe added to
        // d0 are looked up one by one. Only the link-local one may carry a scope.
        const auto it = std::find_if(ours.begin(), ours.end(), [&](const Seen& s) { return std::get<0>(s) == address; });
        ASSERT_NE(it, ours.end()) << address;
        EXPECT_EQ(std::get<2>(*it), "d0");
        EXPECT_EQ(std::get<3>(*it), "Ethernet");
        EXPECT_EQ(std::get<1>(*it) != 0, std::string_view(address) == "fe80::1") << address;
    }
    if (tun) {
        EXPECT_EQ(ours.count(Seen{"198.51.100.1", 0, "t0", "VPN"}), 1u) << output;
    }
}

}  // namespace
