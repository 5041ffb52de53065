#pragma once
// The hub's names, firmware build, group, panel and boards, from the reply to "system".
#include <cstdint>
#include <string>

#include "qdrmapi/data/IDataInterface.h"

namespace qdrm::api::data {

class system : public IDataInterface {
public:
    // The hardware name is known.
    bool IsValid() const override;
    friend bool operator==(const system& a, const system& b);

    std::string m_fullName;
    std::string m_name;
    std::string m_localName;
    std::string m_firmware;
    std::string m_compiled;
    std::int32_t m_panelID = -1;
    char m_group = 0;
    bool m_lcdSupported = false;
    bool m_hasProxyBoard = false;
};

}  // namespace qdrm::api::data
