#pragma once
// The default query of the USB device entity: it resolves stored device serial numbers,
// suggests devices and runs the searches of "Find USB Devices", each time over every
// device the service finds now. Failures of the service give empty lists.
#include <optional>
#include <string>
#include <vector>

#include "qdrmintents/entities/USBDeviceEntity.h"
#include "qdrmintents/queries/EntityQuery.h"

namespace qdrm::intents {

class JsonRpcClient;

// The search text that finds every device: the service reads it as a regular expression.
inline constexpr const char* kEveryDevice = ".*";

class USBDeviceEntityQuery {
public:
    explicit USBDeviceEntityQuery(const JsonRpcClient& client) : m_client(client) {}

    // The found devices whose serial numbers are among `identifiers`, in list order, each once.
    std::vector<USBDeviceEntity> entities(const std::vector<std::string>& identifiers) const;
    std::vector<USBDeviceEntity> suggestedEntities() const;
    // The devices that pass the predicates (all of them, or any one), sorted stably by the
    // criteria (texts by byte, the type by its raw value, numbers as numbers, a missing
    // chip id as 0); the limit is accepted and not applied.
    std::vector<USBDeviceEntity> entities(const std::vector<Predicate<USBDeviceEntity>>& predicates,
                                          ComparatorMode mode, const std::vector<SortCriterion>& sortedBy,
                                          std::optional<long long> limit = std::nullopt) const;

    // serialNumber, description, manufacturer (equal-to, contains); deviceType, locationID,
    // phoneECID, vid, pid, portNumber (equal-to).
    static const std::vector<QueryProperty<USBDeviceEntity>>& properties();
    // serialNumber, manufacturer, description, deviceType, locationID, phoneECID, vid, pid, portNumber.
    static const std::vector<std::string>& sortingOptions();
    static constexpr const char* findIntentDescription = "Find USB Devices";

private:
    const JsonRpcClient& m_client;
};

}  // namespace qdrm::intents
