// Devices found by a client's regular expression over their names. The texts are
// copied from the current tree and matched without any tree lock.
#include <stdexcept>

#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"
#include "qdrmlib/SearchExpression.h"

namespace qdrm::api {

namespace {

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
        const auto tree = CurrentTree();
        if (!tree) return 0;
        CollectCandidates(candidates, tree->m_rootNodes);
    }
    list.clear();
    lib::SearchExpression expression;
    if (!expression.Compile(pattern, error)) return 0;
    try {
        const auto matches = [&expression](const std::string& text) {
            return !text.empty() && expression.Matches(text);
        };
        const auto battery = IBatteryRecords::Current();
        for (const Candidate& candidate : candidates) {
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
    } catch (const std::runtime_error& e) {
        // A search that grew too costly, or ran out of time.
        list.clear();
        error = e.what();
        return 0;
    }
    return list.size();
}

}  // namespace qdrm::api
