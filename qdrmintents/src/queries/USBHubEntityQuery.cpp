/*
 * Answers entity queries about hubs from a list requested from the client on each call, then
 * narrowed and ordered in memory. Identifier lookups and predicate queries share the helpers the
 * device query uses, and predicates are built from the comparators declared per property. More
 * properties can be sorted by than filtered on.
 */
#include "qdrmintents/queries/USBHubEntityQuery.h"

#include "qdrmintents/client/JsonRpcClient.h"
#include "queries/QueryWork.h"

namespace qdrm::intents {

namespace {

using Hub = USBHubEntity;

const std::string& HubSerialNumber(const Hub& hub) { return hub.serialNumber.value; }
const std::string& HubHardware(const Hub& hub) { return hub.hardware.value; }

// ports is compared as an integer, so 4 sorts before 16; as text it would be the other way round.
// The last return serves formFactor, the only sortable name left.
query::SortKey HubKeyOf(const Hub& hub, const std::string& property) {
    if (property == "ports") return hub.ports.value;
    if (property == "serialNumber") return hub.serialNumber.value;
    if (property == "hardware") return hub.hardware.value;
    if (property == "serialPort") return hub.serialPort.value;
    if (property == "firmware") return hub.firmware.value;
    return hub.formFactor.value;
}

}  // namespace

std::vector<USBHubEntity> USBHubEntityQuery::entities(const std::vector<std::string>& identifiers) const {
    return query::WithIdentifiers(m_client.qdrm_discover(), identifiers);
}

std::vector<USBHubEntity> USBHubEntityQuery::suggestedEntities() const { return m_client.qdrm_discover(); }

std::vector<USBHubEntity> USBHubEntityQuery::entities(const std::vector<Predicate<USBHubEntity>>& predicates,
                                                      ComparatorMode mode, const std::vector<SortCriterion>& sortedBy,
                                                      std::optional<long long> /*limit*/) const {
    // Filtering comes first, so the sort handles only the hubs that are kept.
    std::vector<USBHubEntity> hubs = query::Matching(m_client.qdrm_discover(), predicates, mode);
    query::SortStably(hubs, sortedBy, sortingOptions(), HubKeyOf);
    return hubs;
}

const std::vector<QueryProperty<USBHubEntity>>& USBHubEntityQuery::properties() {
    static const std::vector<QueryProperty<Hub>> declared{
        {"serialNumber", {query::TextEqualTo<Hub>(HubSerialNumber), query::TextContains<Hub>(HubSerialNumber)}},
        {"hardware", {query::TextEqualTo<Hub>(HubHardware), query::TextContains<Hub>(HubHardware)}},
    };
    return declared;
}

// A name added here needs a branch in HubKeyOf, or it would sort by form factor.
const std::vector<std::string>& USBHubEntityQuery::sortingOptions() {
    static const std::vector<std::string> sortable{"serialNumber", "hardware",   "ports",
                                                   "serialPort",   "firmware", "formFactor"};
    return sortable;
}

}  // namespace qdrm::intents
