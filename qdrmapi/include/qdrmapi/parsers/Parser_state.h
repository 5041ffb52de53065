#pragma once
// Reads the reply to "state": one line of seven comma-separated fields per port, either
// in the form without Power Delivery (port, current, flags, profile, times, energy) or
// in the PD3 form (port, voltage, current, flags, times, energy). A flags field that is
// a number shows the PD3 form; from then on every line is read that way. Ports whose
// flags carry the error letter 'e' get their error breakdown from "detail", fetched
// whenever the set of such ports changes.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "qdrmapi/data/state.h"
#include "qdrmapi/parsers/RecordParser.h"
#include "qdrmapi/parsers/ReplyFields.h"

namespace qdrm::api::parser {

class Parser_state : public RecordParser<data::state> {
public:
    enum class SlotResult {
        Parsed,
        Failed,
        RetryAsPD3,  // the flags field was a number: the line is in the PD3 form
    };

    explicit Parser_state(LocalDevice& device);

    // At least ">> state".
    bool IsLeadingLine(std::string_view line) const override;
    bool ParseImpl(std::string_view line) override;
    void OnStartImpl() override;
    // A reply that lacks any port 1..N of the hub is rejected: it counts as a missed refresh.
    void OnFinishedImpl() override;

    SlotResult ParseSlot(data::SlotConnectionState& slot, const ReplyFieldList& fields);
    bool ParseSlotPD3(data::SlotConnectionState& slot, const ReplyFieldList& fields);
    // False when a token is a number of two or more characters.
    bool ParseSlotFlagsNonPD(data::SlotConnectionState& slot, std::string_view field);
    static void ParseSlotFlagsPD3(data::SlotConnectionState& slot, std::string_view field);

    // Asks the hub for "detail"; its reply is applied when it arrives.
    void FetchPortErrorDetail();
    // Stores the error breakdown of a "detail" reply in the ports it names.
    void ApplyPortErrorDetail(const std::vector<std::string>& lines);

    bool IsPD3() const { return m_isPD3.load(); }

private:
    bool ParseSlotIndex(data::SlotConnectionState& slot, std::string_view field);
    // The reply being read listed every port from 1 to `ports`.
    bool ListedEveryPort(std::size_t ports) const;
    // The hub's port count, taken from the board the first time it is known; under the
    // record's lock.
    std::size_t ExpectedPorts(data::state& record);

    std::atomic<bool> m_isPD3{false};
    // Under the record's lock: the hash of the ports' error letters last acted on, and
    // the last breakdown of each port (index: port number - 1).
    std::uint64_t m_errorDetailHash = 0;
    std::vector<std::uint8_t> m_portErrorDetails;
    // The ports the reply being read listed (index: port number); the serial worker's only.
    std::vector<bool> m_portsInReply;
};

}  // namespace qdrm::api::parser
