#pragma once
// A python3 script of tests/support/python as a child process that serves HTTPS and plain
// HTTP on 127.0.0.1, writes its authority's certificate to `folder`/ca.pem and says its
// ports when ready. Needs QDRM_PYTHON_SUPPORT defined as the folder of the scripts.
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ReadyPorts.h"

namespace qdrm::test {

class PythonHttpsPeer {
public:
    bool Ready() const { return m_httpsPort != 0; }
    const std::string& Output() const { return m_process.Output(); }
    std::string CaFile() const { return (m_folder / "ca.pem").string(); }
    std::string Base(bool tls = true) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? m_httpsPort : m_httpPort);
    }
    std::string OpenIdUrl(const std::string& organisation, bool tls = true) const {
        return Base(tls) + "/organizations/" + organisation + "/.well-known/openid-configuration";
    }

protected:
    // Runs `script` with the folder and `arguments`.
    PythonHttpsPeer(const char* script, const std::filesystem::path& folder, const std::vector<std::string>& arguments = {})
        : m_folder(folder), m_process(Command(script, folder, arguments)) {
        const ReadyPorts ports = WaitForReadyPorts(m_process);
        m_httpsPort = ports.https;
        m_httpPort = ports.http;
    }

private:
    static std::vector<std::string> Command(const char* script, const std::filesystem::path& folder,
                                            const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(QDRM_PYTHON_SUPPORT) + "/" + script, folder.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    std::filesystem::path m_folder;
    ChildProcess m_process;
    unsigned m_httpsPort = 0;
    unsigned m_httpPort = 0;
};

}  // namespace qdrm::test
