#pragma once
// A set of documents compressed into the program at build time (gzip), found by their
// request path and inflated when asked for.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qdrm::swagger {

struct EmbeddedDocument {
    const char* name;  // the absolute request path, such as "/openapi.json"
    const unsigned char* data;
    std::size_t size;
};

class EmbeddedDocuments {
public:
    // `table` is the build's static table; it outlives the set.
    EmbeddedDocuments(const EmbeddedDocument* table, std::size_t count) : m_table(table), m_count(count) {}

    // The document's text; false for a name the set does not have (exact, case-sensitive)
    // and for data that does not inflate to its end.
    bool Get(std::string& text, std::string_view name) const;
    bool Has(std::string_view name) const;

private:
    const std::map<std::string_view, std::string_view>& Map() const;

    const EmbeddedDocument* m_table;
    std::size_t m_count;
    mutable std::once_flag m_built;
    mutable std::map<std::string_view, std::string_view> m_map;
};

}  // namespace qdrm::swagger
