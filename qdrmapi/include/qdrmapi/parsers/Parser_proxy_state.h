#pragma once
// Reads the reply to "proxy state" on hubs with a proxy board: one line per port gate
// with its motor current, its letters and the duration and current of its last movement.
#include "qdrmapi/data/proxy_state.h"
#include "qdrmapi/parsers/RecordParser.h"

namespace qdrm::api::parser {

class Parser_proxy_state : public RecordParser<data::proxy_state> {
public:
    explicit Parser_proxy_state(LocalDevice& device);

    // At least ">> proxy state".
    bool IsLeadingLine(std::string_view line) const override;
    bool ParseImpl(std::string_view line) override;
    void OnFinishedImpl() override;
    // Gates the hub no longer reports (replies that keep failing, a refusal) are dropped,
    // never served as current.
    void OnWithdrawn() override;
    // Gates read before the hub was closed are not current until read again.
    void OnHubClosed() override;

    // The gate letters; unknown characters are logged and skipped.
    static void ParseSlotFlags(data::GateData& gate, std::string_view field);
};

}  // namespace qdrm::api::parser
