// A hub's output cut into lines and reply blocks, each block handed to the free-text
// collector of the command named on the input's first line: any bytes, no crash, the
// collected reply keeps its promises, and a refusal line names a word of its own form.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "TestLocalDevice.h"
#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/ReplyBlock.h"
#include "qdrmapi/device/SerialLineBuffer.h"
#include "qdrmapi/parsers/ParserCustomCommand.h"

namespace {

using namespace qdrm;

// Never destroyed: the collectors refer to it until the process ends.
test::TestLocalDevice& Hub() {
    static auto* hub = new test::TestLocalDevice(
        common::ConnectionDescriptor(common::ConnectionDescriptor::Type::Serial, "/nonexistent/fuzz"));
    return *hub;
}

void HandBlock(const std::string& command, const api::ReplyBlock& block) {
    auto parser = std::make_shared<api::parser::ParserCustomCommand>(Hub(), command.c_str());
    static_cast<void>(block.LogText());
    if (!parser->IsLeadingLine(block.First())) return;
    const bool parsed = parser->Parse(block.ReplyLines());
    if (parsed != parser->m_finished.load()) __builtin_trap();
    if (!parsed) return;
    std::size_t length = 0;
    for (const std::string& line : parser->m_lines) {
        if (!line.empty() && std::string_view(" \t\r\n\v\f").find(line.back()) != std::string_view::npos)
            __builtin_trap();
        length += line.size();
    }
    if (!parser->m_lines.empty() && parser->m_lines.back().empty()) __builtin_trap();
    if (parser->GetResultString().size() > length + parser->m_lines.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\n');
    if (end == std::string_view::npos) return 0;
    const std::string command(input.substr(0, end));

    api::SerialLineBuffer lines;
    api::ReplyBlock block;
    lines.Append(input.substr(end + 1), [&](std::string_view line) {
        unsigned number = 0;
        std::string_view message;
        if (api::ReadFatalErrorLine(line, number, message)) {
            if (message.size() >= line.size()) __builtin_trap();
            block.Clear();
            return;
        }
        std::string_view word;
        if (api::ReadRefusalLine(line, word) &&
            (word.empty() || word.size() > 255 || word.find('\'') != std::string_view::npos ||
             line.find(word) != api::kRefusalStart.size()))
            __builtin_trap();
        if (api::ClassifyPromptLine(line) == api::PromptLine::None) {
            block.Add(line);
            return;
        }
        if (!block.Empty()) HandBlock(command, block);
        block.Clear();
    });
    return 0;
}
