#pragma once
// Collects the reply of a free-text command as lines, for a caller that waits for it.
// The lines are complete once m_finished is set; an error line sets m_commandFailed
// and is then in GetErrorText.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "qdrmapi/parsers/IDataProvider.h"

namespace qdrm::api::parser {

class ParserCustomCommand : public IDataProvider {
public:
    // Called on the serial worker thread, once, when the reply has ended.
    using Completion = std::function<void(const std::vector<std::string>& lines)>;

    ParserCustomCommand(LocalDevice& device, const char* command, Completion onFinished = {});

    // Keeps the line without its trailing white space.
    bool ParseImpl(std::string_view line) override;
    // Drops empty lines at the end, calls the completion, then sets m_finished.
    void OnFinishedImpl() override;
    void OnCommandError(const boost::system::error_code& error) override;

    // The lines joined by "\n"; leading empty lines leave no trace.
    std::string GetResultString() const;

    std::vector<std::string> m_lines;
    Completion m_onFinished;
    std::atomic<bool> m_commandFailed{false};
    std::atomic<bool> m_finished{false};
};

}  // namespace qdrm::api::parser
