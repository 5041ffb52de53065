#include "qdrmapi/parsers/Parser_settings.h"

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/ReplyFields.h"

namespace qdrm::api::parser {

namespace {
constexpr std::string_view kSetCommand = "settings_set";
}  // namespace

Parser_settings::Parser_settings(LocalDevice& device)
    : RecordParser(device, device.GetDeviceData().m_settings, "settings_display", "Parser_settings",
                   DataProviderFlags::None) {
    MarkOptional();
}

bool Parser_settings::ParseImpl(std::string_view line) {
    if (line.starts_with("Current")) {
        IDataAccessorInstance<data::settings> record(m_record);
        record->Clear();
        return true;
    }
    if (line.size() < 12 || !line.starts_with(kSetCommand) || line.size() <= kSetCommand.size() + 1) return true;
    // The character after the command word is its separating space.
    const std::string_view setting = line.substr(kSetCommand.size() + 1);
    const std::size_t space = setting.find(' ');
    if (space == std::string_view::npos) return true;
    IDataAccessorInstance<data::settings> record(m_record);
    record->Set(setting.substr(0, space), TrimReplyField(setting.substr(space + 1)));
    return true;
}

void Parser_settings::OnFinishedImpl() {
    if (!m_enabled.load()) return;
    IDataAccessorInstance<data::settings> record(m_record);
    record->m_valid = true;
}

}  // namespace qdrm::api::parser
