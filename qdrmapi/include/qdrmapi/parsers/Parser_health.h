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
    void OnFinishedImpl() override;
    // Readings the hub no longer gives are dropped, never served as current.
    void OnWithdrawn() override;
};

// The fan drive ("PWM %"): a number, or a reading beyond the scale such as ">99" (100).
bool ReadPulseWidthModulation(std::string_view value, float& percent);
// "System up for": "<n> seconds" as the steady-clock time the board started.
bool ReadUpSince(std::string_view value, std::int64_t& upSince);

}  // namespace qdrm::api::parser
