/*
 * Keeps one section's lines and their keys for the status page, along with its expanded, selected
 * and exclusive state. On an update the page clears the lines, if the section asks for that, and
 * the section adds its header and then its lines. Lines outside the page's window are stored
 * blank, which saves the formatting but keeps the count right.
 */
#include "qdrmapi/console/CoreStatusConsoleItem.h"

#include <cstdarg>

#include "qdrmapi/console/CoreStatusConsole.h"

namespace qdrm::api {

CoreStatusConsoleItem::CoreStatusConsoleItem(CoreStatusConsole& console, bool autoClear)
    : m_console(&console), m_autoClear(autoClear) {}

CoreStatusConsoleItem::~CoreStatusConsoleItem() = default;

void CoreStatusConsoleItem::EnableExclusive() {
    // Turns the selected row into an index among the keyed lines: row 1 gives 0, while the header
    // gives -1, the same as no exclusive row.
    if (IsExclusiveCapable()) m_exclusiveRow = m_selectedRow - 1;
}

void CoreStatusConsoleItem::DisableExclusive() { m_exclusiveRow = -1; }

void CoreStatusConsoleItem::Toggle() {
    m_expanded = !m_expanded;
    if (!m_expanded) m_console->m_reselectAfterCollapse = true;
}

void CoreStatusConsoleItem::Collapse() {
    m_expanded = false;
    m_console->m_reselectAfterCollapse = true;
}

void CoreStatusConsoleItem::DoOnItemSelected(int row) {
    if (row != m_selectedRow) m_selectedRow = row;
    // The header has no key, so row 1 takes key 0. On the header itself the selected serial number
    // is left as it was.
    if (row >= 1 && static_cast<std::size_t>(row) <= m_lineKeys.size())
        m_console->m_selectedSerialNumber = m_lineKeys[static_cast<std::size_t>(row) - 1];
}

bool CoreStatusConsoleItem::IsHighlightedSerialNumber(std::string_view serialNumber) const {
    const std::string& selected = m_console->m_selectedSerialNumber;
    return !selected.empty() && selected == serialNumber;
}

void CoreStatusConsoleItem::ClearLines() {
    m_lines.clear();
    m_lineKeys.clear();
}

bool CoreStatusConsoleItem::IsNextLineShown() const {
    return m_console->IsPageLineShown(m_pageOffset + static_cast<int>(m_lines.size()));
}

void CoreStatusConsoleItem::AddFormatted(const char* format, va_list args) {
    Line line;
    if (!IsNextLineShown()) {
        // The blank line must still go in, or later lines and sections would move up.
        m_lines.push_back(std::move(line));
        return;
    }
    line.append_vsprintf(format, args);
    m_lines.push_back(std::move(line));
}

void CoreStatusConsoleItem::AddHeader(const char* format, ...) {
    va_list args;
    va_start(args, format);
    AddFormatted(format, args);
    va_end(args);
}

void CoreStatusConsoleItem::AddLine(std::string_view key, const char* format, ...) {
    va_list args;
    va_start(args, format);
    AddFormatted(format, args);
    va_end(args);
    m_lineKeys.emplace_back(key);
}

void CoreStatusConsoleItem::AddText(std::string_view key, std::string_view text) {
    m_lines.emplace_back(text);
    m_lineKeys.emplace_back(key);
}

}  // namespace qdrm::api
