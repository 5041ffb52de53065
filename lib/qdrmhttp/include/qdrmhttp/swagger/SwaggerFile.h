#pragma once
// The OpenAPI documents a service serves, and the browser page that shows them: the
// library's common documents merged with the program's own, with the placeholders
// filled at the moment they are served.
#include <functional>
#include <string>
#include <string_view>

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::swagger {

class SwaggerFile {
public:
    // True, with the document's text, when the program has a document of that name.
    using Fetcher = std::function<bool(std::string& text, std::string_view name)>;
    using Replacer = std::function<void(std::string& text)>;
    using ValueSource = std::function<std::string()>;

    // The document for a request path ("/swagger", "/help" and their "/api/v1" forms
    // name the browser page); false when there is none.
    bool Load(std::string_view path);
    // Stores the text with its placeholders filled.
    void SetContent(std::string text);
    // From the name's ending: "application/json", "text/html", "text/css",
    // "application/javascript", else "text/plain".
    const char* GetType() const;

    // Replaces every occurrence of `placeholder` in `text`. The value is asked for at the
    // first occurrence, and again at later ones only while it is empty, so a document
    // without the placeholder never computes it. An empty placeholder changes nothing.
    static void ReplaceAll(std::string& text, std::string_view placeholder, const ValueSource& value);

    // The document's name after aliasing, and its filled text.
    std::string m_name;
    std::string m_content;

    // Empty until the program's entry sets them.
    static inline Fetcher m_fetcher;
    static inline Replacer m_replacer;
};

// The library's own documents, inflated; false for a name it does not have.
bool GetSwaggerFile(std::string& text, std::string_view name);
// Deep merge: arrays are concatenated (target first), objects merged member by member,
// any other source value replaces the target.
void MergeJsonValues(rapidjson::Value& target, const rapidjson::Value& source,
                     rapidjson::Document::AllocatorType& allocator);
// The token endpoints of the organisations that can exchange tokens, as a JSON object
// keyed by organisation id, safe to place inside a script element; "{}" without any.
std::string GetAllOrganizationsForInsertion();

}  // namespace qdrm::swagger
