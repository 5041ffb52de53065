/*
 * Looks up compressed documents by name in a table built into the program and inflates them on
 * request. The index is built once, on first use, and holds views into the table, which must
 * therefore outlive it.
 */
#include "qdrmhttp/swagger/EmbeddedDocuments.h"

#include "qdrmlib/ZLibOps.h"

namespace qdrm::swagger {

const std::map<std::string_view, std::string_view>& EmbeddedDocuments::Map() const {
    std::call_once(m_built, [this] {
        for (std::size_t i = 0; i < m_count; ++i)
            m_map.emplace(m_table[i].name,
                          std::string_view(reinterpret_cast<const char*>(m_table[i].data), m_table[i].size));
    });
    return m_map;
}

bool EmbeddedDocuments::Has(std::string_view name) const { return Map().contains(name); }

bool EmbeddedDocuments::Get(std::string& text, std::string_view name) const {
    const auto found = Map().find(name);
    if (found == Map().end()) return false;
    zip::InflateStream stream;
    std::string inflated;
    // Inflating goes into a local string, so the caller's text is untouched when the name is
    // unknown or the data is bad.
    if (!zip::detail::ZLibOps_<false>::process(stream, inflated, found->second)) return false;
    text = std::move(inflated);
    return true;
}

}  // namespace qdrm::swagger
