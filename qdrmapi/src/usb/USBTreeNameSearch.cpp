// Devices found by a client's regular expression over their names. The texts are
// copied under the tree lock and matched outside it, with an engine that gives up on
// runaway patterns, so no pattern can hold the tree or an API thread for long.
#include <boost/regex.hpp>

#include <chrono>

#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"

namespace qdrm::api {

namespace {

// All matching of one search together stops after this.
constexpr auto kSearchBudget = std::chrono::seconds(1);

struct Candidate {
    LocationID m_location;
    std::string m_text;  // manufacturer, product, serial number and path, joined by 0x1D
    std::string m_serialNumber;
};

void CollectCandidates(std::vector<Candidate>& out, const USBTree::NodeList& nodes) {
    for (const auto& node : nodes) {
        if (HasFirstHop(node->m_locationID) && !node->m_isHub &&
            !(node->m_manufacturer.empty() && node->m_description.empty() && node->m_serialNumber.empty())) {
            Candidate candidate{node->m_locationID, {}, node->m_serialNumber};
            for (const std::string* part :
                 {&node->m_manufacturer, &node->m_description, &node->m_serialNumber, &node->m_devicePath}) {
                if (part->empty()) continue;
                if (!candidate.m_text.empty()) candidate.m_text += '\x1D';
                candidate.m_text += *part;
            }
            out.push_back(std::move(candidate));
        }
        CollectCandidates(out, node->m_children);
    }
}

}  // namespace

std::size_t USBTree::GetNodesByName(LocationIDList& list, std::string_view pattern, std::string& error) const {
    std::vector<Candidate> candidates;
    {
        std::lock_guard lock(m_treeMutex);
        if (!m_tree) return 0;
        CollectCandidates(candidates, m_tree->m_rootNodes);
    }
    list.clear();
    if (pattern.size() > kMaxNamePatternLength) {
        error = "The regular expression is longer than " + std::to_string(kMaxNamePatternLength) + " characters";
        return 0;
    }
    try {
        const boost::regex expression(pattern.begin(), pattern.end(),
                                      boost::regex::ECMAScript | boost::regex::icase | boost::regex::nosubs |
                                          boost::regex::optimize | boost::regex::collate);
        const auto matches = [&expression](const std::string& text) {
            return !text.empty() && boost::regex_search(text, expression);
        };
        const auto battery = IBatteryRecords::Current();
        const auto deadline = std::chrono::steady_clock::now() + kSearchBudget;
        for (const Candidate& candidate : candidates) {
            if (std::chrono::steady_clock::now() > deadline) {
                list.clear();
                error = "The regular expression took too long to search the USB devices";
                return 0;
            }
            bool found = matches(candidate.m_text);
            // A phone may be found by its own serial number or name.
            if (!found && !candidate.m_serialNumber.empty() && battery) {
                if (const auto record = battery->GetBatteryData(candidate.m_serialNumber, false)) {
                    const BatteryValues phone = record->Values();
                    found = matches(phone.m_phoneSerialNumber) || matches(phone.m_phoneIdentity);
                }
            }
            if (found) list.push_back(candidate.m_location);
        }
    } catch (const boost::regex_error& e) {
        // An invalid pattern, or one whose search grew too costly.
        list.clear();
        error = e.what();
        return 0;
    }
    return list.size();
}

}  // namespace qdrm::api
