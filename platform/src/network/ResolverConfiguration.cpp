/*
 * Reads the system's resolver file whole and parses it line by line into name servers, a domain
 * and search domains. Reading and parsing are apart, so the parser works on any text, and the
 * caller's result changes only once the file has been read to its end. A separate function picks
 * which file to read.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "qdrmplatform/network/LinuxNetworkConfiguration.h"

namespace qdrm::platform {

namespace {
// The words are views into the line, so they hold only as long as its text does.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (true) {
        pos = line.find_first_not_of(" \t\r", pos);
        if (pos == std::string_view::npos) break;
        const std::size_t end = line.find_first_of(" \t\r", pos);
        words.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos) break;
        pos = end;
    }
    return words;
}
}  // namespace

ResolverConfiguration ParseResolverConfiguration(std::string_view text) {
    ResolverConfiguration config;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Without a final newline the rest becomes empty here, which ends the loop after the last
        // line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        const std::vector<std::string_view> words = Words(line);
        if (words.empty() || words[0][0] == '#' || words[0][0] == ';') continue;
        if (words[0] == "nameserver" && words.size() >= 2) {
            config.m_nameServers.emplace_back(words[1]);
        } else if (words[0] == "domain" && words.size() >= 2) {
            // A later line replaces an earlier one, while name servers add up.
            config.m_domain = words[1];
        } else if (words[0] == "search") {
            // Also replaces: after "search a b" and "search c" only c is left, and a bare "search"
            // empties the list.
            config.m_searchDomains.assign(words.begin() + 1, words.end());
        }
    }
    return config;
}

bool ReadResolverConfiguration(const std::string& path, ResolverConfiguration& out, boost::system::error_code& ec) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, boost::system::generic_category());
        return false;
    }
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal may interrupt the read before any data arrives; it is tried again.
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            ec.assign(errno, boost::system::generic_category());
            ::close(fd);
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out = ParseResolverConfiguration(text);
    ec.clear();
    return true;
}

std::string DefaultResolverConfigurationPath() {
    // With systemd-resolved, /etc/resolv.conf names only its local stub.
    static constexpr const char* kResolved = "/run/systemd/resolve/resolv.conf";
    std::error_code ignored;
    return std::filesystem::exists(kResolved, ignored) ? kResolved : "/etc/resolv.conf";
}

}  // namespace qdrm::platform
