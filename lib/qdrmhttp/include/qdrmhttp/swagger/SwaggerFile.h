#pragma once
// The program's hooks into the OpenAPI documents it serves: its own documents, and the
// filling of placeholders of its own.
#include <functional>
#include <string>
#include <string_view>

namespace qdrm::swagger {

struct SwaggerFile {
    // True, with the document's text, when the program has a document of that name.
    using Fetcher = std::function<bool(std::string& text, std::string_view name)>;
    using Replacer = std::function<void(std::string& text)>;
    using ValueSource = std::function<std::string()>;

    // Replaces every occurrence of `placeholder` in `text`. The value is asked for at the
    // first occurrence, and again at later ones only while it is empty, so a document
    // without the placeholder never computes it. An empty placeholder changes nothing.
    static void ReplaceAll(std::string& text, std::string_view placeholder, const ValueSource& value);

    // Empty until the program's entry sets them.
    static inline Fetcher m_fetcher;
    static inline Replacer m_replacer;
};

}  // namespace qdrm::swagger
