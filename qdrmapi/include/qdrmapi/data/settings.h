#pragma once
// The hub's stored settings, from the reply to "settings_display".
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "qdrmapi/data/IDataInterface.h"

namespace qdrm::api::data {

class settings : public IDataInterface {
public:
    using Values = std::map<std::string, std::string>;

    // At least one setting is known.
    bool IsValid() const override;

    // Enters one setting. The map is never changed in place: a new one replaces it,
    // so copies of the record and readers holding the pointer keep what they saw.
    void Set(std::string_view name, std::string_view value);
    // Forgets every setting (a new listing follows).
    void Clear();

    std::shared_ptr<const Values> m_values;
};

}  // namespace qdrm::api::data
