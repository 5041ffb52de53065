/*
 * Collects the reply to a command given by the caller, line by line, and hands the lines to a
 * completion callback when the reply ends.
 */
#include "qdrmapi/parsers/ParserCustomCommand.h"

#include <utility>

namespace qdrm::api::parser {

ParserCustomCommand::ParserCustomCommand(LocalDevice& device, const char* command, Completion onFinished)
    : IDataProvider(device, command, "ParserCustomCommand", DataProviderFlags::None),
      m_onFinished(std::move(onFinished)) {
    m_acceptBlankLines = true;
}

bool ParserCustomCommand::ParseImpl(std::string_view line) {
    const std::size_t end = line.find_last_not_of(" \t\r\n\v\f");
    m_lines.emplace_back(end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1));
    return true;
}

void ParserCustomCommand::OnFinishedImpl() {
    while (!m_lines.empty() && m_lines.back().empty()) m_lines.pop_back();
    // Blank lines inside the reply stay; the loop above drops those at its end. The finished flag
    // is set last, after the callback has returned.
    if (m_onFinished) m_onFinished(m_lines);
    m_finished.store(true);
}

void ParserCustomCommand::OnCommandError(const boost::system::error_code&) { m_commandFailed.store(true); }

std::string ParserCustomCommand::GetResultString() const {
    std::string result;
    for (const std::string& line : m_lines) {
        // Blank lines ahead of the first text add no newline, as the result is still empty.
        if (!result.empty()) result += '\n';
        result += line;
    }
    return result;
}

}  // namespace qdrm::api::parser
