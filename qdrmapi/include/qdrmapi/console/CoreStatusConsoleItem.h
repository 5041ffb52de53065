#pragma once
// One section of the status page: a header line and, while expanded, content lines. A
// content line may carry a serial number as its key; the serial number under the cursor
// is highlighted in every section that shows it.
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmlib/console/StatusConsoleSession.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::api {

class CoreStatusConsole;

class CoreStatusConsoleItem {
public:
    using Line = FixedString<64>;
    using Lines = boost::container::small_vector<Line, 4>;

    // Bright yellow around a highlighted serial number.
    static constexpr const char* kHighlightOn = "\033[93m";
    static constexpr const char* kHighlightOff = "\033[39m";

    // `autoClear`: the page empties the lines before each update.
    explicit CoreStatusConsoleItem(CoreStatusConsole& console, bool autoClear = true);
    virtual ~CoreStatusConsoleItem();
    CoreStatusConsoleItem(const CoreStatusConsoleItem&) = delete;
    CoreStatusConsoleItem& operator=(const CoreStatusConsoleItem&) = delete;

    virtual bool IsExpandable() const = 0;
    // The selected line can take over the whole terminal.
    virtual bool IsExclusiveCapable() const { return false; }
    virtual void EnableExclusive();
    virtual void DisableExclusive();
    virtual void OnReceived(std::string_view /*text*/) {}
    virtual void OnKeyFunction(lib::FunctionKey /*key*/) {}
    // Writes the header line and, while expanded, the content lines.
    virtual void UpdateContent() = 0;

    void Toggle();
    void Collapse();
    // The cursor is on line `row` of the section (0 the header).
    void DoOnItemSelected(int row);
    bool IsHighlightedSerialNumber(std::string_view serialNumber) const;
    const char* HighlightOn(std::string_view serialNumber) const {
        return IsHighlightedSerialNumber(serialNumber) ? kHighlightOn : "";
    }
    const char* HighlightOff(std::string_view serialNumber) const {
        return IsHighlightedSerialNumber(serialNumber) ? kHighlightOff : "";
    }
    void ClearLines();
    // Whether the line the section adds next lands in the page's window; a section may add
    // an empty line in its place without building its text.
    bool IsNextLineShown() const;

    CoreStatusConsole* m_console;
    Lines m_lines;
    // For content line j (from 1), entry j - 1: the serial number on it, or empty.
    std::vector<std::string> m_lineKeys;
    // What the page passes to the terminal while the section has it to itself.
    std::string m_exclusiveOutput;
    bool m_expanded = false;
    int m_exclusiveRow = -1;
    bool m_autoClear;
    int m_selectedRow = -1;
    // Where the section's header is on the page this pass.
    int m_pageOffset = 0;
    // When the page last asked the section for its lines, and whether it was expanded then.
    std::chrono::steady_clock::time_point m_updatedAt{};
    bool m_updatedExpanded = false;

protected:
    // The header (the first line added) and the content lines, printf-style.
    void AddHeader(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AddLine(std::string_view key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A content line as it is.
    void AddText(std::string_view key, std::string_view text);

private:
    void AddFormatted(const char* format, va_list args);
};

}  // namespace qdrm::api
