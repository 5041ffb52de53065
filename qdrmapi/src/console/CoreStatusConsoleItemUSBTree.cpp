/*
 * Shows the USB tree as a section of the status console and lets F5 ask for a new discovery. Each
 * update writes the header from the live tree state, then splits a cached text of the tree into
 * lines. The text and the identifiers of its lines are made together and stay valid as a pair.
 */
#include <string_view>

#include "qdrmapi/console/CoreStatusConsole.h"
#include "qdrmapi/console/CoreStatusConsoleMachineItems.h"
#include "qdrmapi/usb/USBTree.h"

namespace qdrm::api {

namespace {
// Turns the tree's colours on when no line is selected; it matches no line.
constexpr std::string_view kNoHighlight = "dummy-serial-so-we-still-get-highlights";
}  // namespace

void CoreStatusConsoleItemUSBTree::OnKeyFunction(lib::FunctionKey key) {
    if (key != lib::FunctionKey::F5) return;
    if (auto* tree = USBTree::Instance()) tree->TriggerDiscover();
}

void CoreStatusConsoleItemUSBTree::UpdateContent() {
    ClearLines();
    const USBTree* tree = USBTree::Instance();
    const std::uint64_t hash = tree ? tree->GetTreeHash() : 0;
    AddHeader("       USB Tree: \033[92m%llx\033[39m%s%s", static_cast<unsigned long long>(hash),
              tree && tree->IsDiscoverRunning() ? "\033[33m [UPDATING]\033[39m" : "",
              tree && tree->IsDiscoverPending() ? "\033[33m [PENDING UPDATE]\033[39m" : "");
    if (!m_expanded || !tree) return;

    const std::string& selected = m_console->m_selectedSerialNumber;
    const std::string_view highlight = selected.empty() ? kNoHighlight : std::string_view(selected);
    const auto now = std::chrono::steady_clock::now();
    // The tree is rendered again for a new hash, another selection or a text as old as
    // kRedrawTree; otherwise the cached text is used.
    if (hash != m_textHash || highlight != m_textHighlight || now - m_textTime >= kRedrawTree) {
        m_text.clear();
        m_identifiers.clear();
        tree->GetHumanReadableTree(m_text, highlight, &m_identifiers);
        m_textHash = hash;
        m_textHighlight = highlight;
        m_textTime = now;
    }
    std::string_view rest(m_text);
    // Line number and identifier index run together, and lines past the last identifier get an
    // empty one. "a\r\nb\n" gives "a" and "b": the final newline adds no empty line.
    for (std::size_t index = 0; !rest.empty(); ++index) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        AddText(index < m_identifiers.size() ? std::string_view(m_identifiers[index]) : std::string_view(), line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
}

}  // namespace qdrm::api
