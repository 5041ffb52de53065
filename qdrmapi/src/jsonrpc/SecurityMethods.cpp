// qdrm_certificate and qdrm_authentication: the server certificate and the organisations
// whose tokens are accepted, managed through the API itself.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/organisation/MaskedSecret.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmhttp/uri/Loopback.h"
#include "qdrmlib/Exception.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::api {

using http::JsonConnectionCertificate;
using http::JsonRpcApiErrorCodes;

namespace {

namespace fs = std::filesystem;

// Reads and changes the server certificate and the token organisations on request. Both methods
// take their command from Command and further arguments partly through Second; these helpers write
// the error themselves, so a caller that gets nothing back just returns. Loading and storing is
// left to JsonConnectionCertificate and OrganizationConfig, and their exceptions are caught and
// turned into text in the reply. Access differs: qdrm_certificate checks the caller for set and
// remove, after parsing, while qdrm_authentication turns away callers that are not on loopback
// before it parses anything.
constexpr const char* kCertificateUsage =
    "params should be: ['get'], ['remove'] or ['set', {'private-key': <filename>, 'certificate': <filename>, "
    "'password': <optional>}]";
constexpr const char* kAuthenticationUsage =
    "params should be: ['add', <organisation id>, {'jwks_uri': <uri>} | <open-id uri>}] or ['remove', <organisation "
    "id>] or ['get']";

// The command of "params" after the checks both methods share; none, with the error
// written, when they fail.
std::optional<std::string> Command(json::ValueReference reply, json::ConstValueReference request, const char* usage) {
    const json::ConstValueReference params = request["params"];
    if (!params->IsArray()) {
        JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", usage);
    } else if (params->Empty()) {
        JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s : Not enough arguments", usage);
    } else if (!(*params)[0].IsString()) {
        // Arguments are counted from 0 in these messages: the command is argument 0, the element
        // Second checks is argument 1.
        JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s : Argument %d incorrect", usage, 0);
    } else {
        return std::string((*params)[0].GetString());
    }
    return std::nullopt;
}

// The second element of "params", of the type `is` tests; null with the error written otherwise.
template <typename Test>
const rapidjson::Value* Second(json::ValueReference reply, json::ConstValueReference request, const char* usage, Test is) {
    // Command must have succeeded first: it has checked that "params" is an array, which
    // RapidJSON's Size and index operator require.
    const rapidjson::Value& params = *request["params"];
    if (params.Size() < 2) {
        JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s : Not enough arguments", usage);
        return nullptr;
    }
    if (!is(params[1])) {
        JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s : Argument %d incorrect", usage, 1);
        return nullptr;
    }
    // Points into the request, so it is valid only while the request's document lives unchanged.
    return &params[1];
}

// Second calls its test as is(value), which a pointer to the member function Value::IsString would
// not allow; hence these two free functions.
bool IsText(const rapidjson::Value& value) { return value.IsString(); }
bool IsObject(const rapidjson::Value& value) { return value.IsObject(); }

// A client that could read and write the service's files anyway: a local one, or one
// whose token grants administration.
bool MayManageSecurity(http::CommonApiInterface& connection) {
    // A loopback caller passes without a token, as the scope is looked up only when the address
    // test fails.
    return http::IsLoopbackAddress(connection.GetRemoteEndpointAddress()) ||
           connection.HasAuthorisedScope(JsonHelpers::SCOPE_API_ADMIN, true);
}

// Keys and certificates come as PEM text, or as the name of a file in the settings
// folder's "certificates" folder: a client chooses no other file of this machine, and
// one answer for every file that will not do tells nothing about the others.
std::string PemOrCertificateFile(std::string_view given) {
    // The marker must be the very first characters; text with a blank line before it is taken as a
    // file name. The PEM itself is not parsed here.
    if (given.starts_with("-----BEGIN ")) return std::string(given);
    const char* refusal = "the certificate and the key must be PEM texts or readable files of the certificates folder";
    std::error_code ec;
    // The folder is resolved too, so that both paths are compared in the same form, without links
    // or dots. It must exist, or the call sets ec.
    const fs::path folder = fs::canonical(lib::Settings::m_settingsPath / "certificates", ec);
    if (ec) throw qdrm::exception("%s", refusal);
    // An absolute name replaces the folder in this join, and ".." or a link may lead out of it.
    // canonical resolves all of these first, so the comparison below judges the file's real place.
    const fs::path file = fs::canonical(folder / fs::path(given), ec);
    // Compares whole path components: the file lies in the folder when every component of the
    // folder was matched. "../key.pem" differs at "certificates", and a sibling folder
    // "certificates-old" does not match either, as it would in a comparison of plain text.
    const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
    // A file that does not exist sets ec. The last test refuses a name such as ".", which resolves
    // to the folder itself.
    if (ec || end != folder.end() || file == folder) throw qdrm::exception("%s", refusal);
    std::string text;
    boost::system::error_code readError;
    if (!lib::ReadFile(text, file, readError)) throw qdrm::exception("%s", refusal);
    return text;
}

}  // namespace

void JsonRpcApi::qdrm_certificate(json::ValueReference reply, json::ConstValueReference request) {
    const auto parsed = Command(reply, request, kCertificateUsage);
    if (!parsed) return;
    const std::string& command = *parsed;
    // Only the two commands that change something are checked here; an unknown command goes on to
    // the usage error at the end.
    if ((command == "set" || command == "remove") && !MayManageSecurity(m_connection))
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidRequest,
                            "You are not authorised to use this method qdrm_certificate : requires %s",
                            JsonHelpers::SCOPE_API_ADMIN.m_name.c_str());

    if (command == "get") {
        json::ValueReference result = reply["result"];
        // A failed load is reported as an "error" member inside the result, not as a JSON-RPC
        // error, unlike in set and remove.
        try {
            http::CertificateConfiguration configuration;
            JsonConnectionCertificate::LoadCertificateConfiguration(configuration);
            result["certificate"] = configuration.GetCertificateContent();
            configuration.PopulateConfigurationToJSON(result);
        } catch (const std::exception& e) {
            result["error"] = std::string("Could not load certificate : ") + e.what();
        }
    } else if (command == "set") {
        const rapidjson::Value* settings = Second(reply, request, kCertificateUsage, IsObject);
        if (!settings) return;
        const auto key = settings->FindMember("private-key");
        const auto certificate = settings->FindMember("certificate");
        // The MemberEnd tests must come before the type tests, since the end iterator may not be
        // dereferenced.
        if (key == settings->MemberEnd() || certificate == settings->MemberEnd() || !key->value.IsString() ||
            !certificate->value.IsString())
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kCertificateUsage);
        try {
            // Filled completely before it is handed over: if either the key or the certificate is
            // refused, the exception skips SetCertificateConfiguration and nothing is stored.
            http::CertificateConfiguration configuration;
            configuration.m_privateKeyContent = PemOrCertificateFile(key->value.GetString());
            configuration.m_certificateContent = PemOrCertificateFile(certificate->value.GetString());
            // Optional: a password that is absent or not a string leaves m_password as
            // constructed, without an error.
            const auto password = settings->FindMember("password");
            if (password != settings->MemberEnd() && password->value.IsString())
                configuration.m_password = password->value.GetString();
            JsonConnectionCertificate::SetCertificateConfiguration(configuration);
        } catch (const std::exception& e) {
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "Error setting certificate configuration : %s",
                                e.what());
        }
        // Reached only when nothing was thrown, as the catch returns with the error already
        // written.
        reply["result"] = true;
    } else if (command == "remove") {
        try {
            JsonConnectionCertificate::ClearCertificateConfiguration();
        } catch (const std::exception& e) {
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "Error clearing certificate configuration : %s",
                                e.what());
        }
        reply["result"] = true;
    } else {
        JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kCertificateUsage);
    }
}

void JsonRpcApi::qdrm_authentication(json::ValueReference reply, json::ConstValueReference request) {
    // Stricter than MayManageSecurity: a token with the administration scope does not help here,
    // and even get is refused to other addresses. Standing before Command, it gives such a caller
    // the same answer whatever the params are.
    if (!http::IsLoopbackAddress(m_connection.GetRemoteEndpointAddress()))
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "You may only set the JWK from localhost");
    const auto parsed = Command(reply, request, kAuthenticationUsage);
    if (!parsed) return;
    const std::string& command = *parsed;
    // Command has confirmed a non-empty array, so Size and the indexing below are valid.
    const rapidjson::Value& params = *request["params"];

    if (command == "add") {
        const rapidjson::Value* id = Second(reply, request, kAuthenticationUsage, IsText);
        if (!id) return;
        if (params.Size() < 3 || !params[2].IsString())
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kAuthenticationUsage);
        try {
            JsonConnectionCertificate::AddJWKOrganisation(id->GetString(), params[2]);
        } catch (const std::exception& e) {
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidRequest, "Could not add organisation : %s", e.what());
        }
        reply["result"] = true;
    } else if (command == "remove") {
        const rapidjson::Value* id = Second(reply, request, kAuthenticationUsage, IsText);
        if (!id) return;
        try {
            JsonConnectionCertificate::RemoveJWKOrganisation(id->GetString());
        } catch (const std::exception& e) {
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidRequest, "Could not remove organisation '%s' : %s",
                                id->GetString(), e.what());
        }
        reply["result"] = true;
    } else if (command == "get") {
        rapidjson::Document organisations;
        try {
            // A second element that is not a string is ignored, and the answer is then the whole
            // list, as if none had been given.
            if (params.Size() >= 2 && params[1].IsString()) {
                JsonConnectionCertificate::GetJWKOrganisation(organisations, params[1].GetString());
                // Masking comes before the document is put in the reply; the branch for the whole
                // file does the same with MaskSecrets.
                http::cloud::MaskSecret(organisations, organisations.GetAllocator());
            } else {
                boost::system::error_code ec;
                // The load can fail without setting ec; that case is reported as a file that is
                // not JSON.
                if (!http::cloud::OrganizationConfig::LoadOrganisationFile(organisations, ec))
                    throw qdrm::exception("Could not load organisations : %s",
                                          ec ? ec.message().c_str() : "the file is not JSON");
                // Valid JSON of another type, such as an array, is turned away before MaskSecrets
                // is called on it.
                if (!organisations.IsObject()) throw qdrm::exception("The organisation file holds no JSON object");
                http::cloud::MaskSecrets(organisations);
            }
        } catch (const std::exception& e) {
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidRequest, "Could not get organisations : %s", e.what());
        }
        // Both branches have passed their document through masking by now, and a failure in either
        // has returned from the catch.
        reply["result"] = json::ConstValueReference(organisations);
    } else {
        JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kAuthenticationUsage);
    }
}

}  // namespace qdrm::api
