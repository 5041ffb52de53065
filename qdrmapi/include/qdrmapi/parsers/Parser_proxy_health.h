#pragma once
// Reads the reply to "proxy health" on hubs with a proxy board: its 3.3 V rail,
// temperature, fan drive and up-time.
#include "qdrmapi/data/proxy_health.h"
#include "qdrmapi/parsers/RecordParser.h"

namespace qdrm::api::parser {

class Parser_proxy_health : public RecordParser<data::proxy_health> {
public:
    explicit Parser_proxy_health(LocalDevice& device);
    // At least ">> proxy health".
    bool IsLeadingLine(std::string_view line) const override;
    bool ParseImpl(std::string_view line) override;
    void OnFinishedImpl() override;
};

}  // namespace qdrm::api::parser
