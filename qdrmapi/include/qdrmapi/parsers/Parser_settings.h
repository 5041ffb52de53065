#pragma once
// Reads the reply to "settings_display": a "Current ...:" line that starts the list,
// then one "settings_set <name> <value>" line per stored setting.
#include <mutex>
#include <set>
#include <string>

#include "qdrmapi/data/settings.h"
#include "qdrmapi/parsers/RecordParser.h"

namespace qdrm::api::parser {

class Parser_settings : public RecordParser<data::settings> {
public:
    explicit Parser_settings(LocalDevice& device);
    bool ParseImpl(std::string_view line) override;
    void OnStartImpl() override;
    // The record takes the reply's list whole, or nothing of it: a reply lacking its
    // header, or a setting a whole reply of this session listed, is a missed refresh.
    void OnFinishedImpl() override;
    void OnSessionStart() override;

private:
    // The reply being read: its header came, and the settings it lists.
    bool m_header = false;
    data::settings::Values m_listed;
    // The settings the whole replies of this session listed; a session starts elsewhere.
    std::mutex m_givenMutex;
    std::set<std::string, std::less<>> m_given;
};

}  // namespace qdrm::api::parser
