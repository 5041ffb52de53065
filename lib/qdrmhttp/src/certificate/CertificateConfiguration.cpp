#include "qdrmhttp/certificate/CertificateConfiguration.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>
#include <vector>

#include <boost/system/system_error.hpp>

#include "OpenSslText.h"
#include "qdrmhttp/certificate/CertificateDetails.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::http {

namespace {

std::string ContentOrFile(const std::string& content, const std::filesystem::path& path) {
    if (!content.empty()) return content;
    std::string text;
    boost::system::error_code ec;
    if (!lib::ReadFile(text, path, ec) && ec) throw boost::system::system_error(ec);
    return text;
}

struct X509Free {
    void operator()(X509* certificate) const noexcept { ::X509_free(certificate); }
};

// The subject alternative names: every one of them, whichever extension holds them.
void AddAlternativeNames(json::ValueReference object, X509* certificate) {
    const int count = ::X509_get_ext_count(certificate);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = ::X509_get_ext(certificate, i);
        const int nid = ::OBJ_obj2nid(::X509_EXTENSION_get_object(extension));
        if (nid != NID_subject_alt_name) continue;
        const auto bio = detail::NewMemoryBio();
        if (!bio || ::X509V3_EXT_print(bio.get(), extension, 0, 0) != 1) return;
        std::vector<std::string> pieces;
        tokenise(pieces, detail::TakeText(bio.get()), ",");
        json::ValueReference names = object["extensions"][::OBJ_nid2sn(nid)];
        names.GetValue().SetArray();
        for (const std::string& piece : pieces) {
            std::string name = trim(piece);
            if (name.starts_with("DNS:")) name.erase(0, 4);
            names.push_back(name);
        }
        return;
    }
}

}  // namespace

std::string CertificateConfiguration::GetPrivateKeyContent() const {
    return ContentOrFile(m_privateKeyContent, m_privateKeyPath);
}

std::string CertificateConfiguration::GetCertificateContent() const {
    return ContentOrFile(m_certificateContent, m_certificatePath);
}

void CertificateConfiguration::PopulateConfigurationToJSON(json::ValueReference object) const {
    if (m_certificateContent.empty() || m_certificateContent.size() > INT_MAX) return;
    detail::BioPtr input(::BIO_new_mem_buf(m_certificateContent.data(), static_cast<int>(m_certificateContent.size())));
    if (!input) return;
    const std::unique_ptr<X509, X509Free> certificate(::PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
    if (!certificate) return;

    X509NameToJSON(object, ::X509_get_subject_name(certificate.get()), "subject");
    X509NameToJSON(object, ::X509_get_issuer_name(certificate.get()), "issuer");
    if (const auto bio = detail::NewMemoryBio()) {
        ::i2a_ASN1_INTEGER(bio.get(), ::X509_get0_serialNumber(certificate.get()));
        object["serial_number"] = detail::TakeText(bio.get());
    }
    const int algorithm = ::X509_get_signature_nid(certificate.get());
    if (const char* name = algorithm == NID_undef ? nullptr : ::OBJ_nid2ln(algorithm)) object["algorithm"] = name;
    AddAlternativeNames(object, certificate.get());
    json::ValueReference validity = object["validity"];
    validity["not_after"] = ASN1_GetTimeT(::X509_get0_notAfter(certificate.get()));
    validity["not_before"] = ASN1_GetTimeT(::X509_get0_notBefore(certificate.get()));
}

}  // namespace qdrm::http
