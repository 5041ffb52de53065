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
#include "PythonHttpsPeer.h"

namespace qdrm::test {

class IdentityProvider : public PythonHttpsPeer {
public:
    // Writes its authority's certificate to `folder`/ca.pem. Plain HTTP is served on a
    // port of the system's choosing, or on each of `plainPorts` (the first is Base(false)).
    explicit IdentityProvider(const std::filesystem::path& folder, const std::vector<std::string>& plainPorts = {})
        : PythonHttpsPeer("idp.py", folder, plainPorts) {}

    // The issuer the organisation's documents name.
    std::string Issuer(const std::string& organisation) const { return Base() + "/organizations/" + organisation; }

    // A token as idp.py's /mint makes it from `request` (JSON text).
    std::string Mint(const std::string& request) const {
        return ChildProcess::OutputOf({"/usr/bin/curl", "-s", "--max-time", "20", "-X", "POST", "--data-binary", request,
                                       Base(false) + "/mint"},
                                      std::chrono::seconds(30));
    }
};

}  // namespace qdrm::test
