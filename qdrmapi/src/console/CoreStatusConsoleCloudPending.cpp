/*
 * Draws the section of USB devices waiting to be posted to the cloud, and holds the word wrap that
 * the posted-status section uses for error texts. Each pass takes a fresh copy of the pending map,
 * totals it for the header and, when expanded, lists the nodes under their organisation.
 */
#include "qdrmapi/console/CoreStatusConsoleCloudItems.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

std::vector<std::string_view> WrapOnBlanks(std::string_view text, std::size_t width) {
    std::vector<std::string_view> pieces;
    // A zero width would cut nothing off a text without blanks, and the loop would not end.
    width = std::max<std::size_t>(width, 1);
    while (text.size() > width) {
        // The search includes position width itself, so a piece may fill the width exactly: "aaa
        // bbb ccc" at 7 gives "aaa bbb" and "ccc".
        std::size_t cut = text.rfind(' ', width);
        // A cut at 0 would give an empty piece, so the next blank at or after the width is taken
        // instead, leaving a long word whole.
        if (cut == std::string_view::npos || cut == 0) cut = text.find(' ', width);
        if (cut == std::string_view::npos) cut = width;
        pieces.push_back(text.substr(0, cut));
        text.remove_prefix(cut);
        if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    }
    // The rest always goes in, so even an empty text yields one piece. The pieces are views into
    // the caller's text, which must outlive them.
    pieces.push_back(text);
    return pieces;
}

void CoreStatusConsoleCloudPending::UpdateContent() {
    const auto pending = m_source->GetPendingUSBDevices();
    std::size_t total = 0;
    for (const auto& [organisation, nodes] : pending) total += nodes.size();
    AddHeader("  Pending Cloud: \033[92m%zu\033[39m", total);
    if (!m_expanded) return;
    for (const auto& [organisation, nodes] : pending) {
        const std::string organisationText = PrintableText(organisation);
        AddLine({}, "Organization: %s", organisationText.c_str());
        for (const auto& [key, node] : nodes) {
            if (!node) continue;
            // A device that left its hub is to be removed from the cloud. A device that
            // leaves keeps its port number but is marked as off the port.
            const USBNode::HubPortAssignment place = node->GetHubPortAssignment();
            const bool gone = !place.m_onHubPort || place.m_hubPort == -1;
            AddLine(node->m_serialNumber, "  %s: %s %s %s %s%s\033[39m", organisationText.c_str(),
                    PrintableText(node->m_manufacturer).c_str(), PrintableText(node->m_description).c_str(),
                    PrintableText(node->m_serialNumber).c_str(), gone ? "\033[91m" : "\033[92m",
                    gone ? "Remove" : "Update");
        }
    }
}

}  // namespace qdrm::api
