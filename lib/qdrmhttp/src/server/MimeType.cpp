/*
 * Picks a content type from the extension at the end of a path, ignoring case. Whatever the table
 * does not know, including a path without a dot, is served as HTML. The returned views point at
 * string literals, so they outlive the path.
 */
#include "qdrmhttp/server/MimeType.h"

#include <array>
#include <utility>

#include "qdrmlib/IgnoringCase.h"

namespace qdrm::http {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".txt", "text/plain"},
    {".js", "application/javascript"},
    {".xml", "application/xml"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".gif", "image/gif"},
    {".tiff", "image/tiff"},
    {".tif", "image/tiff"},
    {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"},
    {".svgz", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
}};

}  // namespace

std::string_view mime_type(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    const std::string_view extension = path.substr(dot);
    // The dot counts: the table's shortest entry is ".js" with 3 characters, its longest have 5,
    // such as ".html". A longer extension added to the table needs this bound raised.
    if (extension.size() < 3 || extension.size() > 5) return "text/html";
    for (const auto& [known, type] : kTypes)
        if (EqualIgnoringCase(extension, known)) return type;
    return "text/html";
}

}  // namespace qdrm::http
