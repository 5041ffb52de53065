/*
 * Keeps settings in a shared map that is replaced, never edited: Set changes a copy, so holders of
 * the old map see no change.
 */
#include "qdrmapi/data/settings.h"

namespace qdrm::api::data {

bool settings::IsValid() const { return m_valid && m_values && !m_values->empty(); }

void settings::Set(std::string_view name, std::string_view value) {
    auto next = m_values ? std::make_shared<Values>(*m_values) : std::make_shared<Values>();
    (*next)[std::string(name)] = value;
    m_values = std::move(next);
}

void settings::Clear() { m_values.reset(); }

}  // namespace qdrm::api::data
