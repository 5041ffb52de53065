// The status page: its header, the window over the sections' lines, the cursor and
// the keys.
#include "qdrmapi/console/CoreStatusConsole.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>

#include "qdrmapi/console/CoreStatusConsoleCloudItems.h"
#include "qdrmapi/console/CoreStatusConsoleItemDiscoveredHubs.h"
#include "qdrmapi/console/CoreStatusConsoleMachineItems.h"
#include "qdrmcommon/APIVersion.h"
#include "qdrmlib/CPUInfo.h"
#include "qdrmlib/OSVersion.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

// Rows above the sections: three header rows and an empty one.
constexpr int kHeaderRows = 4;
// The columns of the tree marks before each line.
constexpr int kPrefixColumns = 2;
constexpr auto kBelowWindowRefresh = std::chrono::seconds(1);
constexpr std::size_t kMaxVersionLength = 127;
// Far beyond any page, and far inside an int whatever keys a read holds.
constexpr long long kMaxLineMove = 1 << 24;

// The machine's names as the header draws them: escaped, as a name a network handed out
// may hold anything.
const std::string& HostName() {
    static const std::string name = [] {
        char host[257] = {};
        if (::gethostname(host, sizeof host - 1) != 0) return std::string();
        return PrintableText(host);
    }();
    return name;
}

const std::string& ProcessorDescription() {
    static const std::string description = PrintableText(lib::CPUInfo::Description());
    return description;
}

const std::string& SystemVersion() {
    static const std::string version = PrintableText(lib::OSVersion::Version());
    return version;
}

// `line` moved by `by` lines, bounded: the page clamps it once it has counted its lines.
int Moved(int line, int by) {
    return static_cast<int>(std::clamp(static_cast<long long>(line) + by, -kMaxLineMove, kMaxLineMove));
}

// The columns a character takes: two for the wide East Asian scripts and the emoji a
// terminal draws wide, one for any other (escaped text holds no control characters). A
// range may hold a few narrow characters: a line cut a column early never wraps.
int ColumnsOf(char32_t point) {
    static constexpr std::pair<char32_t, char32_t> kWide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23F3},   {0x25FD, 0x25FE},
        {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
        {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
        {0x26EA, 0x26EA},   {0x26F2, 0x26F5},   {0x26FA, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
        {0x2728, 0x2728},   {0x274C, 0x274E},   {0x2753, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},
        {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
        {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
        {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6},   {0x16FE0, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
        {0x1F191, 0x1F19A}, {0x1F1E6, 0x1F2FF}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
        {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x3FFFD}};
    for (const auto& [first, last] : kWide)
        if (point >= first && point <= last) return 2;
    return 1;
}

// The lines a section shows: only its header while collapsed.
std::size_t ShownLines(const CoreStatusConsoleItem& item) {
    return item.m_expanded ? item.m_lines.size() : std::min<std::size_t>(item.m_lines.size(), 1);
}

}  // namespace

CoreStatusConsole::CoreStatusConsole(int socket, lib::StatusConsoleServer& server, const ItemFactory& items)
    : StatusConsoleSession(socket, server) {
    m_items = items ? items(*this) : InitialisePage(*this);
}

CoreStatusConsole::~CoreStatusConsole() = default;

CoreStatusConsole::Items CoreStatusConsole::InitialisePage(CoreStatusConsole& console) {
    Items items;
    items.push_back(std::make_unique<CoreStatusConsoleItemDiscoveredHubs>(console));
    items.push_back(std::make_unique<CoreStatusConsoleItemAPIConnections>(console));
    items.push_back(std::make_unique<CoreStatusConsoleItemAPIHubHandles>(console));
    items.push_back(std::make_unique<CoreStatusConsoleItemHubHandles>(console));
    items.push_back(std::make_unique<CoreStatusConsoleItemUSBTree>(console));
    items.push_back(std::make_unique<CoreStatusConsoleItemBatteries>(console));
    if (auto cloud = CloudConsoleSource::Current()) {
        items.push_back(std::make_unique<CoreStatusConsoleCloudPending>(console, cloud));
        items.push_back(std::make_unique<CoreStatusConsoleCloudStatus>(console, cloud));
    }
    items.push_back(std::make_unique<CoreStatusConsoleItemTimers>(console));
    items.push_back(std::make_unique<CoreStatusConsoleItemTasks>(console));
    return items;
}

std::string CoreStatusConsole::ColourVersion(std::string_view version) {
    std::string text(version.substr(0, kMaxVersionLength));
    if (const auto dash = text.find('-'); dash != std::string::npos) text.insert(dash, "\033[33m");
    if (const auto plus = text.find('+'); plus != std::string::npos) text.insert(plus, "\033[93m");
    return text;
}

std::string CoreStatusConsole::FitToColumns(std::string_view line, int columns) {
    std::string out;
    out.reserve(line.size());
    int used = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte == 0x1B) {
            // A CSI sequence (ESC, '[', parameters, a final byte) takes no column.
            std::size_t end = i + 1;
            if (end < line.size() && line[end] == '[') {
                ++end;
                while (end < line.size() && (static_cast<unsigned char>(line[end]) < 0x40 ||
                                             static_cast<unsigned char>(line[end]) > 0x7E))
                    ++end;
            }
            end = std::min(end + 1, line.size());
            out.append(line.substr(i, end - i));
            i = end;
            continue;
        }
        // One character: its lead byte and the continuation bytes after it.
        std::size_t length = 1;
        char32_t point = byte;
        if (byte >= 0xC0) {
            length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            point = byte & (0x3F >> (length - 1));
            for (std::size_t k = 1; k < length && i + k < line.size(); ++k)
                point = (point << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        }
        length = std::min(length, line.size() - i);
        const int width = ColumnsOf(point);
        if (used + width <= columns) {
            out.append(line.substr(i, length));
            used += width;
        }
        i += length;
    }
    return out;
}

void CoreStatusConsole::Update() {
    if (m_exclusiveItem) {
        if (m_exclusiveItem->m_autoClear) m_exclusiveItem->ClearLines();
        m_exclusiveItem->UpdateContent();
        Append(m_exclusiveItem->m_exclusiveOutput);
        m_exclusiveItem->m_exclusiveOutput.clear();
        return;
    }
    DrawHeader();
    // The sections write out only what lands in last pass's window. Should the window move
    // (a key, a shorter page), they write again for the new one; the third time, all of it.
    // End counts every section afresh, so that it lands on the last line there is.
    const bool everySection = m_linesAboveEnd.has_value();
    for (int attempt = 0;; ++attempt) {
        const int first = attempt < 2 ? m_firstVisibleLine : 0;
        const int last = attempt < 2 ? m_firstVisibleLine + m_windowHeight - kHeaderRows - 1 : INT_MAX;
        UpdateSections(first, last, everySection);
        if (m_linesAboveEnd) m_cursorLine = m_lineCount - 1 - *m_linesAboveEnd;
        PlaceWindow();
        if (m_firstVisibleLine >= first && m_lastVisibleLine <= last) break;
    }
    m_linesAboveEnd.reset();
    DrawSections();
}

void CoreStatusConsole::UpdateSections(int first, int last, bool everySection) {
    m_shownFirst = first;
    m_shownLast = last;
    m_lineCount = 0;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& item : m_items) {
        item->m_pageOffset = m_lineCount;
        // A section wholly below the window is seen only in the page's length: it is asked
        // again once a second, or as soon as it is expanded or collapsed.
        const bool below = !everySection && m_lineCount > last;
        if (!below || now - item->m_updatedAt >= kBelowWindowRefresh || item->m_updatedExpanded != item->m_expanded) {
            if (item->m_autoClear) item->ClearLines();
            item->UpdateContent();
            item->m_updatedAt = now;
            item->m_updatedExpanded = item->m_expanded;
        }
        m_lineCount += static_cast<int>(ShownLines(*item));
    }
}

void CoreStatusConsole::DrawHeader() {
    static const std::string version = ColourVersion(APIVersion::GetSemanticVersion());
    WriteAt(1, 1, "\033[27mQuendarium Hub API \033[92m%s%s\033[39m on \033[96m%s\033[39m\033[0K", version.c_str(), "",
            HostName().c_str());
    WriteAt(1, 2, "OS \033[92m%s\033[39m\033[0K", SystemVersion().c_str());
    WriteAt(1, 3, "CPU \033[92m%s\033[39m (%u cores)\033[0K", ProcessorDescription().c_str(),
            std::thread::hardware_concurrency());
    MoveCursor(1, 4);
    Write("\033[2K");
    // The row stays empty unless changes of the settings wait in memory for a file that
    // can take them.
    const lib::Settings* settings = lib::Settings::Instance();
    const lib::Settings::Unsaved unsaved = settings ? settings->HeldInMemory() : lib::Settings::Unsaved{};
    if (unsaved.keys.empty()) return;
    Append(FitToColumns("\033[93mSettings not saved: " + PrintableText(unsaved.reason) + "\033[39m", m_windowWidth));
}

void CoreStatusConsole::PlaceWindow() {
    m_pageHeight = m_windowHeight - kHeaderRows;
    m_cursorLine = m_lineCount == 0 ? 0 : std::clamp(m_cursorLine, 0, m_lineCount - 1);
    int start = m_firstVisibleLine;
    if (start + m_pageHeight > m_lineCount) start = m_lineCount - m_pageHeight;
    if (m_cursorLine > start + m_pageHeight - 1) start = m_cursorLine - m_pageHeight + 1;
    if (m_cursorLine < start) start = m_cursorLine;
    if (start < 0) start = 0;
    m_firstVisibleLine = start;
    m_lastVisibleLine = start + m_pageHeight - 1;
}

void CoreStatusConsole::DrawSections() {
    CoreStatusConsoleItem* const previous = m_selectedItem;
    m_selectedItem = nullptr;
    m_nextRow = kHeaderRows + 1;
    int index = 0;
    for (const auto& item : m_items) {
        const std::size_t shown = ShownLines(*item);
        for (std::size_t j = 0; j < shown; ++j, ++index) {
            // After a collapse the cursor goes to the header of the section it was in,
            // wherever that header is now.
            if (j == 0 && m_reselectAfterCollapse) {
                m_selectedSerialNumber.clear();
                if (item.get() == previous) {
                    m_reselectAfterCollapse = false;
                    m_cursorLine = index;
                }
            }
            if (index < m_firstVisibleLine || index > m_lastVisibleLine) continue;
            const char* prefix = "  ";
            if (j != 0)
                prefix = j + 1 == item->m_lines.size() ? "└ " : "│ ";
            else if (item->IsExpandable())
                prefix = item->m_expanded ? "▼ " : "► ";
            if (index == m_cursorLine) {
                SetColour(lib::StatusConsoleColour::Reverse);
                m_selectedItem = item.get();
                item->DoOnItemSelected(static_cast<int>(j));
            } else {
                SetColour(lib::StatusConsoleColour::ReverseOff);
            }
            SetColour(j == 0 ? lib::StatusConsoleColour::BrightWhite : lib::StatusConsoleColour::DefaultForeground);
            MoveCursor(1, static_cast<std::size_t>(m_nextRow++));
            Append(prefix);
            Append(FitToColumns(item->m_lines[j].view(), m_windowWidth - kPrefixColumns));
            Append("\033[0K");
        }
    }
    SetColour(lib::StatusConsoleColour::ReverseOff);
    // Lines of an earlier, longer page go.
    if (m_nextRow <= m_windowHeight) {
        MoveCursor(1, static_cast<std::size_t>(m_nextRow));
        Append("\033[0J");
    }
}

void CoreStatusConsole::ClearAllSelectedSerialNumbers() {
    m_selectedSerialNumber.clear();
    for (const auto& item : m_items) item->m_selectedRow = -1;
}

void CoreStatusConsole::OnReceived(std::string_view text) {
    if (m_exclusiveItem) {
        if (text == "\033") {
            m_exclusiveItem->DisableExclusive();
            m_exclusiveItem = nullptr;
        } else {
            m_exclusiveItem->OnReceived(text);
        }
        return;
    }
    if (!m_selectedItem) return;
    if (text == " ") {
        if (m_selectedItem->IsExpandable()) m_selectedItem->Toggle();
    } else if (text == "\r") {
        if (m_selectedItem->IsExclusiveCapable()) {
            m_exclusiveItem = m_selectedItem;
            m_exclusiveItem->EnableExclusive();
        }
    } else {
        m_selectedItem->OnReceived(text);
    }
}

void CoreStatusConsole::OnKeyFunction(lib::FunctionKey key) {
    if (!m_exclusiveItem && m_selectedItem) m_selectedItem->OnKeyFunction(key);
}

void CoreStatusConsole::OnKeyUp(bool ss3) {
    if (ss3) return;
    if (m_linesAboveEnd) {
        m_linesAboveEnd = Moved(*m_linesAboveEnd, 1);
    } else {
        if (m_cursorLine <= 0) return;
        --m_cursorLine;
    }
    ClearAllSelectedSerialNumbers();
}

void CoreStatusConsole::OnKeyDown(bool ss3) {
    if (ss3) return;
    if (m_linesAboveEnd) {
        if (*m_linesAboveEnd == 0) return;
        --*m_linesAboveEnd;
    } else {
        if (m_cursorLine >= m_lineCount - 1) return;
        ++m_cursorLine;
    }
    ClearAllSelectedSerialNumbers();
}

void CoreStatusConsole::OnKeyLeft(bool ss3) {
    if (!ss3) {
        if (m_selectedItem) m_selectedItem->Collapse();
        return;
    }
    for (const auto& item : m_items) item->m_expanded = false;
    m_reselectAfterCollapse = true;
}

void CoreStatusConsole::OnKeyRight(bool ss3) {
    if (!ss3) {
        if (m_selectedItem && m_selectedItem->IsExpandable()) m_selectedItem->m_expanded = true;
        return;
    }
    for (const auto& item : m_items) item->m_expanded = true;
}

void CoreStatusConsole::OnKeyHome() {
    m_cursorLine = 0;
    m_linesAboveEnd.reset();
}

// The page's last line once this pass has counted them.
void CoreStatusConsole::OnKeyEnd() { m_linesAboveEnd = 0; }

void CoreStatusConsole::OnKeyPgUp() {
    m_firstVisibleLine = Moved(m_firstVisibleLine, -m_pageHeight);
    m_lastVisibleLine = Moved(m_lastVisibleLine, -m_pageHeight);
    if (m_linesAboveEnd)
        m_linesAboveEnd = Moved(*m_linesAboveEnd, m_pageHeight);
    else
        m_cursorLine = Moved(m_cursorLine, -m_pageHeight);
}

void CoreStatusConsole::OnKeyPgDown() {
    m_firstVisibleLine = Moved(m_firstVisibleLine, m_pageHeight);
    m_lastVisibleLine = Moved(m_lastVisibleLine, m_pageHeight);
    if (m_linesAboveEnd)
        m_linesAboveEnd = std::max(0, Moved(*m_linesAboveEnd, -m_pageHeight));
    else
        m_cursorLine = Moved(m_cursorLine, m_pageHeight);
}

}  // namespace qdrm::api
