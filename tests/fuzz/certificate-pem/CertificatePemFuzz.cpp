// Certificates and keys posted by clients: any text is checked, described and tried as a
// TLS pair without a crash; failures are exceptions.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "qdrmhttp/certificate/CertificateDetails.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qdrm::http::CertificateConfiguration configuration;
    configuration.m_certificateContent = text;
    configuration.m_privateKeyContent = text;
    qdrm::json::DocumentCreator document;
    qdrm::json::ValueReference root(document);
    root.GetValue().SetObject();
    configuration.PopulateConfigurationToJSON(root);
    try {
        qdrm::http::JsonConnectionCertificate::ValidateFileContents(configuration);
        qdrm::http::JsonConnectionCertificate::CreateCertificateContext(configuration);
    } catch (const std::exception&) {
    }
    // The bytes as both kinds of certificate time.
    for (const int type : {V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME}) {
        ASN1_TIME* time = ::ASN1_STRING_type_new(type);
        if (time && ::ASN1_STRING_set(time, data, static_cast<int>(size))) qdrm::http::ASN1_GetTimeT(time);
        ::ASN1_STRING_free(time);
    }
    return 0;
}
