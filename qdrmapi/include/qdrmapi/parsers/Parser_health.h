#pragma once
// Reads the reply to "health": key:value lines of the 5 V rails, the 12 V (or input)
// rail, the board temperature, the fan drive, the reboot flag and the up-time.
#include "qdrmapi/data/health.h"
#include "qdrmapi/parsers/RecordParser.h"

namespace qdrm::api::parser {

class Parser_health : public RecordParser<data::health> {
public:
    explicit Parser_health(LocalDevice& device);
    bool ParseImpl(std::string_view line) override;
    void OnStartImpl() override;
    // A reply that lacks a reading the hub gave in this session is a missed refresh; the
    // readings a reply gives are the hub's from then on (data::health::m_given). A reply
    // that shows a reboot since the last one (the up-time started again, or the reboot
    // flag rose) makes the hub ask again what it refused before.
    void OnFinishedImpl() override;
    // What the hub gives is learnt anew in each session: a reading it no longer gives
    // (other firmware) is then none.
    void OnSessionStart() override;
    // Readings the hub no longer gives are dropped, never served as current.
    void OnWithdrawn() override;

private:
    // `read` as it is; a reading read counts as given by this reply.
    bool Took(std::uint32_t reading, bool read);

    // The readings this reply gave so far (data::health_field bits), on the serial worker only.
    std::uint32_t m_inReply = 0;
    // The last reading's start and reboot flag, on the serial worker only; 0: none.
    std::int64_t m_upSinceBefore = 0;
    bool m_rebootedBefore = false;
};

// The fan drive ("PWM %"): a number, or a reading beyond the scale such as ">99" (100).
bool ReadPulseWidthModulation(std::string_view value, float& percent);
// "System up for": "<n> seconds" as the steady-clock time the board started.
bool ReadUpSince(std::string_view value, std::int64_t& upSince);

}  // namespace qdrm::api::parser
