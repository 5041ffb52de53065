#pragma once
// Reads the reply to "limits": the allowed ranges of the 5 V and 12 V (or input) rails
// and the highest allowed temperature. Every value must be a number.
#include "qdrmapi/data/limits.h"
#include "qdrmapi/parsers/RecordParser.h"

namespace qdrm::api::parser {

class Parser_limits : public RecordParser<data::limits> {
public:
    explicit Parser_limits(LocalDevice& device);
    bool ParseImpl(std::string_view line) override;
    void OnFinishedImpl() override;
};

}  // namespace qdrm::api::parser
