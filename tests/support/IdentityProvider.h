#pragma once
// The test identity provider (tests/support/python/idp.py) as a child process: OpenID and
// key-set documents of the organisations "org-a" and "org-b" over HTTPS and HTTP on
// 127.0.0.1, and tokens made by PyJWT on request. Needs QDRM_PYTHON_SUPPORT defined as
// the folder of the script.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ReadyPorts.h"

namespace qdrm::test {

class IdentityProvider {
public:
    // Writes its authority's certificate to `folder`/ca.pem. Plain HTTP is served on a
    // port of the system's choosing, or on each of `plainPorts` (the first is Base(false)).
    explicit IdentityProvider(const std::filesystem::path& folder, const std::vector<std::string>& plainPorts = {})
        : m_folder(folder), m_process(Command(folder, plainPorts)) {
        const ReadyPorts ports = WaitForReadyPorts(m_process);
        m_httpsPort = ports.https;
        m_httpPort = ports.http;
    }

    bool Ready() const { return m_httpsPort != 0; }
    const std::string& Output() const { return m_process.Output(); }
    std::string CaFile() const { return (m_folder / "ca.pem").string(); }

    std::string Base(bool tls = true) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? m_httpsPort : m_httpPort);
    }
    // The issuer the organisation's documents name.
    std::string Issuer(const std::string& organisation) const { return Base() + "/organizations/" + organisation; }
    std::string OpenIdUrl(const std::string& organisation, bool tls = true) const {
        return Base(tls) + "/organizations/" + organisation + "/.well-known/openid-configuration";
    }

    // A token as idp.py's /mint makes it from `request` (JSON text).
    std::string Mint(const std::string& request) const {
        return ChildProcess::OutputOf({"/usr/bin/curl", "-s", "--max-time", "20", "-X", "POST", "--data-binary", request,
                                       Base(false) + "/mint"},
                                      std::chrono::seconds(30));
    }

private:
    static std::vector<std::string> Command(const std::filesystem::path& folder, const std::vector<std::string>& ports) {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(QDRM_PYTHON_SUPPORT) + "/idp.py", folder.string()};
        argv.insert(argv.end(), ports.begin(), ports.end());
        return argv;
    }

    std::filesystem::path m_folder;
    ChildProcess m_process;
    unsigned m_httpsPort = 0;
    unsigned m_httpPort = 0;
};

}  // namespace qdrm::test
