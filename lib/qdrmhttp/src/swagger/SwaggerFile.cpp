#include "qdrmhttp/swagger/SwaggerFile.h"

namespace qdrm::swagger {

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

}  // namespace qdrm::swagger
