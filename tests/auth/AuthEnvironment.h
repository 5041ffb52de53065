#pragma once
// One identity provider, settings folder and installation GUID for the whole test
// program: the client's TLS context trusts the provider's authority from its first use.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "IdentityProvider.h"
#include "TempFolder.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/Settings.h"

namespace qdrm::test {

class AuthEnvironment {
public:
    static AuthEnvironment& Get() {
        static AuthEnvironment environment;
        return environment;
    }
    const IdentityProvider& Provider() const { return m_provider; }
    std::string Guid() const { return lib::GUIDManager::Instance()->GetGUIDString(); }
    std::filesystem::path OrganisationFile() const { return m_settings / "organisation.json"; }
    // A fresh organisation file: nothing, or this text.
    void ResetOrganisations(const std::string& text = {}) const {
        std::filesystem::remove(OrganisationFile());
        if (!text.empty()) m_settings.Write("organisation.json", text);
    }

private:
    AuthEnvironment() : m_provider(m_idp.Path()) {
        lib::Settings::m_settingsPath = m_settings.Path();
        lib::GUIDManager::CreateOnce("ut-auth");
        ::setenv("SSL_CERT_FILE", m_provider.CaFile().c_str(), 1);
    }

    TempFolder m_settings;
    TempFolder m_idp;
    IdentityProvider m_provider;
};

}  // namespace qdrm::test
