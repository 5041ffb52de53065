#pragma once
// Reads the reply to "settings_display": a "Current ..." line that starts the list,
// then one "settings_set <name> <value>" line per stored setting.
#include "qdrmapi/data/settings.h"
#include "qdrmapi/parsers/RecordParser.h"

namespace qdrm::api::parser {

class Parser_settings : public RecordParser<data::settings> {
public:
    explicit Parser_settings(LocalDevice& device);
    bool ParseImpl(std::string_view line) override;
    void OnFinishedImpl() override;
};

}  // namespace qdrm::api::parser
