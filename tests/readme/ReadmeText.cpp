/*
 * Reads a Markdown file into raw text, lines, headings and fenced blocks, then turns the blocks
 * into commands that keep their line number in the file. The constructor does all the parsing, and
 * Commands works from the stored blocks. Blocks tagged "sh" go through ShellCommands, which joins
 * continued lines and here-documents into one command; for other tags, each non-blank line is a
 * command of its own.
 */
#include "ReadmeText.h"

#include <fstream>
#include <sstream>

namespace qdrm::test {

namespace {

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// The delimiter of a here-document the line opens ("<<'EOF'" or "<<EOF"); empty for none.
std::string HereDocumentEnd(const std::string& line) {
    const std::size_t at = line.find("<<");
    if (at == std::string::npos) return {};
    std::string word = Trimmed(line.substr(at + 2));
    // With no separator after the word, find_first_of gives npos and substr keeps it whole. "cat
    // <<'EOF' > f" yields 'EOF' here and EOF once the quotes are off.
    word = word.substr(0, word.find_first_of(" \t;|&>"));
    if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"') && word.back() == word.front())
        word = word.substr(1, word.size() - 2);
    return word;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// Cuts a shell comment and trailing blanks but keeps the indentation. A # counts only outside
// quotes and at the line start or after a blank, so "a#b" stays whole. Quote state starts afresh
// on each call.
std::string WithoutComment(const std::string& line) {
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
        } else if (quote == '"') {
            // Inside double quotes a backslash hides the next character, so \" does not end the
            // string; single quotes have no escapes.
            if (c == '\\') ++i;
            else if (c == '"') quote = 0;
        } else if (c == '\\') {
            ++i;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            // The empty check comes first because i - 1 would wrap around when # is at index 0.
            return Trimmed(line.substr(0, i)).empty() ? std::string() : line.substr(0, line.find_last_not_of(" \t", i - 1) + 1);
        }
    }
    // On a blank line npos + 1 wraps to 0, which gives an empty string.
    return line.substr(0, line.find_last_not_of(" \t") + 1);
}

std::vector<CommandLine> ShellCommands(const FencedBlock& block) {
    std::vector<CommandLine> commands;
    CommandLine current;
    bool open = false;
    std::string hereEnd;
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
        const std::string& raw = block.lines[i];
        const int number = block.firstLine + static_cast<int>(i);
        // Here-document lines are taken raw, before comment stripping, so # and blank lines in the
        // body survive. The closing delimiter must match the whole line and stays in the text.
        if (!hereEnd.empty()) {
            current.text += "\n" + raw;
            if (raw == hereEnd) {
                hereEnd.clear();
                commands.push_back(current);
                open = false;
            }
            continue;
        }
        std::string line = WithoutComment(raw);
        if (!open) {
            if (Trimmed(line).empty()) continue;
            // A joined command reports the line it starts on.
            current = {line, number};
        } else {
            current.text += " " + Trimmed(line);
        }
        open = true;
        if (EndsWith(current.text, "\\")) {
            current.text.pop_back();
            // Blanks before the backslash go too, so "make \" followed by "  all" becomes "make
            // all".
            current.text = current.text.substr(0, current.text.find_last_not_of(" \t") + 1);
            continue;
        }
        // The "|" test also covers a trailing "||".
        if (EndsWith(current.text, "|") || EndsWith(current.text, "&&")) continue;
        hereEnd = HereDocumentEnd(line);
        if (!hereEnd.empty()) continue;
        commands.push_back(current);
        open = false;
    }
    // A block that ends in mid-continuation or inside a here-document still yields what was
    // gathered.
    if (open) commands.push_back(current);
    return commands;
}

ReadmeText::ReadmeText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    m_text = content.str();
    std::istringstream lines(m_text);
    for (std::string line; std::getline(lines, line);) m_lines.push_back(line);

    FencedBlock* block = nullptr;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        const std::string& line = m_lines[i];
        if (line.rfind("```", 0) == 0) {
            if (block) {
                block = nullptr;
            } else {
                m_blocks.push_back({Trimmed(line.substr(3)), {}, static_cast<int>(i) + 2});
                // The pointer stays valid because m_blocks grows only while no block is open.
                block = &m_blocks.back();
            }
            continue;
        }
        if (block) {
            block->lines.push_back(line);
        } else if (line.rfind("#", 0) == 0) {
            const std::size_t text = line.find_first_not_of('#');
            // A space must follow the # run, so "#tag" is no heading; the level is not kept.
            if (text != std::string::npos && line[text] == ' ') m_headings.push_back(Trimmed(line.substr(text)));
        }
    }
}

std::vector<CommandLine> ReadmeText::Commands(const std::string& info) const {
    std::vector<CommandLine> commands;
    for (const FencedBlock& block : m_blocks) {
        if (block.info != info) continue;
        if (info == "sh") {
            for (CommandLine& command : ShellCommands(block)) commands.push_back(std::move(command));
            continue;
        }
        for (std::size_t i = 0; i < block.lines.size(); ++i)
            if (!Trimmed(block.lines[i]).empty())
                commands.push_back({Trimmed(block.lines[i]), block.firstLine + static_cast<int>(i)});
    }
    return commands;
}

}  // namespace qdrm::test
