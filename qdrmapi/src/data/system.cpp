/*
 * Checks and compares system records: a valid one needs a name, and equality looks at the contents
 * but not at the valid flag.
 */
#include "qdrmapi/data/system.h"

#include <tuple>

namespace qdrm::api::data {

bool system::IsValid() const { return m_valid && !m_name.empty(); }

bool operator==(const system& a, const system& b) {
    auto fields = [](const system& r) {
        return std::tie(r.m_fullName, r.m_name, r.m_localName, r.m_firmware, r.m_compiled, r.m_panelID, r.m_group,
                        r.m_lcdSupported, r.m_hasProxyBoard);
    };
    return fields(a) == fields(b);
}

}  // namespace qdrm::api::data
