#pragma once
// Reads the reply to "system": the hub's full name (the line without a colon), hardware
// name, local name, firmware build and compile time, group letter, panel id, LCD and the
// board on its I2C bus.
#include "qdrmapi/data/system.h"
#include "qdrmapi/parsers/RecordParser.h"

namespace qdrm::api::parser {

class Parser_system : public RecordParser<data::system> {
public:
    explicit Parser_system(LocalDevice& device);
    bool ParseImpl(std::string_view line) override;
    void OnFinishedImpl() override;
};

}  // namespace qdrm::api::parser
