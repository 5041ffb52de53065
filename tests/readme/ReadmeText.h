#pragma once
// The README as its examples' test reads it: its headings, its fenced blocks, and the
// command lines of the blocks a user types ("sh" into a shell, "rack" into the simulated
// rack's terminal).
#include <filesystem>
#include <string>
#include <vector>

namespace qdrm::test {

struct FencedBlock {
    std::string info;  // the word after the opening fence: "sh", "rack", "text", ...
    std::vector<std::string> lines;
    int firstLine = 0;  // of the first line inside the fence, counting from 1
};

// One command as a shell reads it: the lines a backslash, a trailing "|" or "&&" join (the
// next line's indentation dropped), comments gone, and a here-document's lines kept with
// their line ends.
struct CommandLine {
    std::string text;
    int line = 0;
};

class ReadmeText {
public:
    explicit ReadmeText(const std::filesystem::path& file);

    const std::string& Text() const { return m_text; }
    const std::vector<std::string>& Lines() const { return m_lines; }
    // "## Quick start" gives "Quick start".
    const std::vector<std::string>& Headings() const { return m_headings; }
    const std::vector<FencedBlock>& Blocks() const { return m_blocks; }
    // The commands of every block with this info word, in order.
    std::vector<CommandLine> Commands(const std::string& info) const;

private:
    std::string m_text;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_headings;
    std::vector<FencedBlock> m_blocks;
};

// The shell commands of a block's lines.
std::vector<CommandLine> ShellCommands(const FencedBlock& block);
// The line without a comment that starts outside quotes; trailing blanks removed.
std::string WithoutComment(const std::string& line);

}  // namespace qdrm::test
