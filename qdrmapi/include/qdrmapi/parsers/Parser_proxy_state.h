#pragma once
// Reads the reply to "proxy state" on hubs with a proxy board: one line per port gate
// with its motor current, its letters and the duration and current of its last movement.
#include <set>

#include "qdrmapi/data/proxy_state.h"
#include "qdrmapi/parsers/RecordParser.h"

namespace qdrm::api::parser {

class Parser_proxy_state : public RecordParser<data::proxy_state> {
public:
    explicit Parser_proxy_state(LocalDevice& device);

    // At least ">> proxy state".
    bool IsLeadingLine(std::string_view line) const override;
    bool ParseImpl(std::string_view line) override;
    void OnStartImpl() override;
    // A reply that lacks a gate of the hub (an empty one included) refreshed only part of
    // them: it is rejected, and counts as a failed reply.
    void OnFinishedImpl() override;
    // Gates the hub no longer reports (replies that keep failing, a refusal) are dropped,
    // never served as current.
    void OnWithdrawn() override;

    // The gate letters; unknown characters are logged and skipped.
    static void ParseSlotFlags(data::GateData& gate, std::string_view field);

private:
    // The gates the hub's board has (its port count), taken from the board description
    // when the record has none yet; 0 while the board is not known.
    std::size_t ExpectedGates();
    // The gates listed by the reply being read; the serial worker's only.
    std::set<std::size_t> m_gatesInReply;
};

}  // namespace qdrm::api::parser
