/*
 * Produces the texts of the API browser: its page, its assets and the JSON documents. Load settles
 * the name, takes the library's embedded text and the program's own from m_fetcher, and merges the
 * two when both are JSON objects. The result passes through SetContent, which fills in the
 * placeholders and lets m_replacer have the last word. GetType then derives the content type from
 * the name that Load stored, so Load must come first.
 */
#include "qdrmhttp/swagger/SwaggerFile.h"

#include <array>

#include "SwaggerAssets.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmhttp/page/ProgramAgentName.h"
#include "qdrmhttp/swagger/EmbeddedDocuments.h"
#include "qdrmlib/ApplicationVersion.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/StringMember.h"

namespace qdrm::swagger {

// The build's table of the library's documents.
extern const EmbeddedDocument kCommonDocuments[];
extern const std::size_t kCommonDocumentsCount;

namespace {

constexpr std::string_view kPage = "/swagger.html";
constexpr std::array<std::string_view, 4> kPageAliases = {"/swagger", "/api/v1/swagger", "/help", "/api/v1/help"};
constexpr std::string_view kOpenIdDocument = ".well-known/openid-configuration";

const EmbeddedDocuments& CommonDocuments() {
    // Built on the first call, which the language makes safe between threads, and shared by all
    // later lookups.
    static const EmbeddedDocuments documents(kCommonDocuments, kCommonDocumentsCount);
    return documents;
}

// The browser page runs only with every script and style sheet it loads from here.
bool HasPageAssets() {
    for (const std::string_view asset : kSwaggerPageAssets)
        if (!CommonDocuments().Has(asset)) return false;
    return true;
}

// Stands in for the browser page. Its placeholders are still unfilled here; Load passes it through
// SetContent like other texts.
std::string MissingAssetsPage() {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n<title>${SERVICE_NAME}</title>\n"
           "<link rel=\"stylesheet\" href=\"/styles.css\">\n</head>\n<body>\n<div class=\"content\">\n"
           "<h1>${SERVICE_NAME}</h1>\n<p id=\"swagger-assets-missing\">The API browser is not part of this build: the "
           "Swagger UI and pako scripts it runs could not be fetched when the program was built.</p>\n"
           "<p>The OpenAPI description of the API is at <a href=\"/openapi.json\">/openapi.json</a>.</p>\n"
           "</div>\n</body>\n</html>\n";
}

bool EndsWith(std::string_view text, std::string_view end) { return text.ends_with(end); }

// Parses an object; false for text that is no JSON object.
bool ParseObject(rapidjson::Document& document, const std::string& text) {
    document.Parse<json::kParseFlags>(text.data(), text.size());
    return !document.HasParseError() && document.IsObject();
}

// "<" and ">" and "&" as JSON escapes, so that the text cannot end a script element.
std::string ForScriptElement(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    // In JSON these three characters can occur only inside strings, where the escape means the
    // same character, so a parser reads the same values from the result.
    for (const char c : json) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

using json::StringMember;

}  // namespace

// Gives the library's text as stored, with its placeholders unfilled.
bool GetSwaggerFile(std::string& text, std::string_view name) { return CommonDocuments().Get(text, name); }

// Returns false when neither the library nor the program has the document, and for "/" without
// asking either. An alias such as "/help" is stored as "/swagger.html", so the lookup and GetType
// both work on the page's real name.
bool SwaggerFile::Load(std::string_view path) {
    if (path == "/") return false;
    m_name = path;
    for (const std::string_view alias : kPageAliases)
        if (path == alias) m_name = kPage;

    std::string common;
    // Checked before the fetcher is asked, so without the assets a page of the program's own is
    // not used either.
    if (m_name == kPage && !HasPageAssets()) {
        SetContent(MissingAssetsPage());
        return true;
    }
    std::string own;
    const bool hasOwn = m_fetcher && m_fetcher(own, m_name);
    if (!GetSwaggerFile(common, m_name)) {
        if (!hasOwn) return false;
        SetContent(std::move(own));
        return true;
    }
    if (!hasOwn) {
        SetContent(std::move(common));
        return true;
    }
    rapidjson::Document base, program;
    // Text that cannot be merged, such as a script or a page, falls back to the library's version;
    // the program's is then dropped.
    if (!ParseObject(base, common) || !ParseObject(program, own)) {
        SetContent(std::move(common));
        return true;
    }
    auto& allocator = base.GetAllocator();
    for (const auto& member : program.GetObject()) {
        // New members are deep-copied with base's allocator, because the values in program go away
        // with that document. Members present in both are merged.
        const auto found = base.FindMember(member.name);
        if (found == base.MemberEnd())
            base.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator), allocator);
        else
            MergeJsonValues(found->value, member.value, allocator);
    }
    SetContent(json::ToString(base, true));
    return true;
}

// The placeholders are replaced one after another, so a value inserted by an earlier pass is still
// searched by the later ones. The replacer runs last and sees the text with these values in place.
void SwaggerFile::SetContent(std::string text) {
    m_content = std::move(text);
    ReplaceAll(m_content, "${API_VERSION}", [] {
        // Not const: g++ 12 folds a const local of a lambda that copies a static to the
        // static's initial value.
        std::string_view version = lib::version::ApplicationVersion::m_semanticVersion;
        return version.empty() ? std::string("Not configured") : std::string(version);
    });
    ReplaceAll(m_content, "${SERVICE_URI}",
               [] { return "http://localhost:" + std::to_string(lib::Settings::m_apiPort); });
    ReplaceAll(m_content, "${SERVICE_ID}", [] {
        // Without a GUID manager the placeholder becomes empty text.
        const auto* guids = lib::GUIDManager::Instance();
        return guids ? guids->GetGUIDString() : std::string();
    });
    ReplaceAll(m_content, "${SERVICE_NAME}", [] { return std::string(http::GetProgramAgentName()); });
    ReplaceAll(m_content, "${ORGANIZATIONS}", [] { return GetAllOrganizationsForInsertion(); });
    if (m_replacer) m_replacer(m_content);
}

const char* SwaggerFile::GetType() const {
    if (EndsWith(m_name, ".json")) return "application/json";
    if (EndsWith(m_name, ".html")) return "text/html";
    if (EndsWith(m_name, ".css")) return "text/css";
    if (EndsWith(m_name, ".js")) return "application/javascript";
    return "text/plain";
}

// The value is asked for only once the placeholder has been found, so a text without
// "${ORGANIZATIONS}" never causes the organisation file to be read. An empty value is asked for
// again at the next occurrence, with the same effect on the text.
void SwaggerFile::ReplaceAll(std::string& text, std::string_view placeholder, const ValueSource& value) {
    if (placeholder.empty()) return;
    std::string replacement;
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
        if (replacement.empty()) replacement = value();
        text.replace(at, placeholder.size(), replacement);
        // The search goes on right after the inserted value, which is never searched itself.
        at += replacement.size();
    }
}

// Merges source into target in depth: arrays are appended, objects are merged member by member,
// and other values are overwritten. For example, {"a":[1],"b":1} merged with {"a":[2],"b":3} gives
// {"a":[1,2],"b":3}. The allocator must be the one of target's document, which then owns the
// copies.
void MergeJsonValues(rapidjson::Value& target, const rapidjson::Value& source,
                     rapidjson::Document::AllocatorType& allocator) {
    if (source.IsArray()) {
        // When the kinds differ, source wins: the old value is discarded and an empty array takes
        // its place.
        if (!target.IsArray()) target.SetArray();
        for (const auto& element : source.GetArray()) target.PushBack(rapidjson::Value(element, allocator), allocator);
    } else if (source.IsObject()) {
        if (!target.IsObject()) target.SetObject();
        for (const auto& member : source.GetObject()) {
            const auto found = target.FindMember(member.name);
            if (found == target.MemberEnd())
                target.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator),
                                 allocator);
            else
                MergeJsonValues(found->value, member.value, allocator);
        }
    } else {
        target.CopyFrom(source, allocator);
    }
}

// Builds a JSON object from each organisation's id to its token endpoint. A file that cannot be
// loaded or is no object gives "{}", so the placeholder still becomes valid JSON.
std::string GetAllOrganizationsForInsertion() {
    rapidjson::Document file;
    boost::system::error_code ec;
    if (!http::cloud::OrganizationConfig::LoadOrganisationFile(file, ec) || !file.IsObject()) return "{}";
    rapidjson::Document endpoints(rapidjson::kObjectType);
    auto& allocator = endpoints.GetAllocator();
    for (const auto& entry : file.GetObject()) {
        if (!entry.value.IsObject()) continue;
        const rapidjson::Value* id = StringMember(entry.value, "id");
        const rapidjson::Value* uri = StringMember(entry.value, "jwks_uri");
        // An entry needs all three members to be listed. The secret is only checked for presence
        // and does not go into the result.
        if (!id || !uri || !StringMember(entry.value, "secret")) continue;
        const std::string_view address(uri->GetString(), uri->GetStringLength());
        const std::size_t at = address.find(kOpenIdDocument);
        if (at == std::string_view::npos) continue;
        // The part before the well-known name is kept with its slash, so
        // "tenant/.well-known/openid-configuration" becomes "tenant/oauth2/token".
        const std::string token = std::string(address.substr(0, at)) + "oauth2/token";
        rapidjson::Value name(*id, allocator);
        // If two entries have the same id, the later one replaces the endpoint. The lookup comes
        // before AddMember, which moves the name away.
        const auto existing = endpoints.FindMember(name);
        if (existing != endpoints.MemberEnd())
            existing->value.SetString(token.c_str(), static_cast<rapidjson::SizeType>(token.size()), allocator);
        else
            endpoints.AddMember(name, rapidjson::Value(token.c_str(), allocator), allocator);
    }
    return ForScriptElement(json::ToString(endpoints, false));
}

}  // namespace qdrm::swagger
