#include "qdrmapi/parsers/Parser_settings.h"

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/ReplyFields.h"

namespace qdrm::api::parser {

namespace {
constexpr std::string_view kSetCommand = "settings_set";

// The line that starts the list ("Current settings:"): a header cut on its way lost its end.
bool IsHeader(std::string_view line) {
    line = TrimReplyField(line);
    return line.starts_with("Current") && line.ends_with(':');
}
}  // namespace

Parser_settings::Parser_settings(LocalDevice& device)
    : RecordParser(device, device.GetDeviceData().m_settings, "settings_display", "Parser_settings",
                   DataProviderFlags::None) {
    MarkOptional();
}

void Parser_settings::OnStartImpl() {
    m_header = false;
    m_listed.clear();
}

bool Parser_settings::ParseImpl(std::string_view line) {
    if (IsHeader(line)) {
        m_header = true;
        m_listed.clear();
        return true;
    }
    if (line.size() < 12 || !line.starts_with(kSetCommand) || line.size() <= kSetCommand.size() + 1) return true;
    // The character after the command word is its separating space.
    const std::string_view setting = line.substr(kSetCommand.size() + 1);
    const std::size_t space = setting.find(' ');
    if (space == std::string_view::npos) return true;
    m_listed[std::string(setting.substr(0, space))] = std::string(TrimReplyField(setting.substr(space + 1)));
    return true;
}

void Parser_settings::OnFinishedImpl() {
    if (!m_enabled.load()) return;
    bool whole = m_header;
    if (whole) {
        std::lock_guard lock(m_givenMutex);
        for (const std::string& name : m_given)
            if (!m_listed.contains(name)) whole = false;
        if (whole)
            for (const auto& [name, value] : m_listed) m_given.insert(name);
    }
    if (!whole) {
        // What the hub holds now is not all known: the record stays as it was, not current.
        m_listed.clear();
        RejectReply("The settings reply lacks its header or settings the hub listed in this session");
        return;
    }
    IDataAccessorInstance<data::settings> record(m_record);
    record->m_values = std::make_shared<const data::settings::Values>(std::move(m_listed));
    m_listed.clear();
    record->m_valid = true;
}

void Parser_settings::OnSessionStart() {
    std::lock_guard lock(m_givenMutex);
    m_given.clear();
}

}  // namespace qdrm::api::parser
