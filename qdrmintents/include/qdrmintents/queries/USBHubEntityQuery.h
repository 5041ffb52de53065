#pragma once
// The default query of the hub entity: it resolves stored hub serial numbers, suggests
// hubs and runs property searches, each time over the hub list the service gives now.
// Failures of the service give empty lists.
#include <optional>
#include <string>
#include <vector>

#include "qdrmintents/entities/USBHubEntity.h"
#include "qdrmintents/queries/EntityQuery.h"

namespace qdrm::intents {

class JsonRpcClient;

class USBHubEntityQuery {
public:
    explicit USBHubEntityQuery(const JsonRpcClient& client) : m_client(client) {}

    // The listed hubs whose serial numbers are among `identifiers`, in list order, each once.
    std::vector<USBHubEntity> entities(const std::vector<std::string>& identifiers) const;
    std::vector<USBHubEntity> suggestedEntities() const;
    // The hubs that pass the predicates (all of them, or any one), sorted stably by the
    // criteria (texts by byte, the port count as a number); the limit is accepted and
    // not applied.
    std::vector<USBHubEntity> entities(const std::vector<Predicate<USBHubEntity>>& predicates, ComparatorMode mode,
                                       const std::vector<SortCriterion>& sortedBy,
                                       std::optional<long long> limit = std::nullopt) const;

    // serialNumber and hardware, each equal-to and contains.
    static const std::vector<QueryProperty<USBHubEntity>>& properties();
    // serialNumber, hardware, ports, serialPort, firmware, formFactor.
    static const std::vector<std::string>& sortingOptions();

private:
    const JsonRpcClient& m_client;
};

}  // namespace qdrm::intents
