/*
 * Answers entity queries about devices by asking the client for the devices on each call and
 * narrowing that list in memory. A predicate query filters first and sorts afterwards, so only
 * matching devices are compared. The predicates come from the comparators declared per property,
 * which turn the typed text into a test, or into no value when the text does not fit the property.
 * Sort names are plain strings that have to agree with KeyOf.
 */
#include "qdrmintents/queries/USBDeviceEntityQuery.h"

#include "qdrmintents/client/JsonRpcClient.h"
#include "queries/QueryWork.h"

namespace qdrm::intents {

namespace {

using Device = USBDeviceEntity;

// These getters are handed to the comparator templates as function pointers; the text ones return
// references so that fetching a value copies no string.
const std::string& SerialNumber(const Device& d) { return d.serialNumber.value; }
const std::string& Description(const Device& d) { return d.description.value; }
const std::string& Manufacturer(const Device& d) { return d.manufacturer.value; }
std::int64_t LocationID(const Device& d) { return d.locationID.value; }
std::int64_t VendorID(const Device& d) { return d.vid.value; }
std::int64_t ProductID(const Device& d) { return d.pid.value; }
std::int64_t PortNumber(const Device& d) { return d.portNumber.value; }

// Only names from sortingOptions get here, as SortStably drops the rest; the last return therefore
// stands for portNumber. A property gives the same variant alternative for each device, so like is
// compared with like.
query::SortKey KeyOf(const Device& d, const std::string& property) {
    if (property == "serialNumber") return d.serialNumber.value;
    if (property == "manufacturer") return d.manufacturer.value;
    if (property == "description") return d.description.value;
    // Types compare as their raw values: Android, FlashDrive, Other, iPhone.
    if (property == "deviceType") return std::string(RawValue(d.deviceType.value));
    if (property == "locationID") return d.locationID.value;
    // An absent chip id sorts as 0, level with a real 0, though the equality test below tells the
    // two apart.
    if (property == "phoneECID") return d.phoneECID.value.value_or(0);
    if (property == "vid") return d.vid.value;
    if (property == "pid") return d.pid.value;
    return d.portNumber.value;
}

PropertyComparator<Device> TypeEqualTo() {
    return {Comparator::EqualTo, [](std::string_view value) -> std::optional<Predicate<Device>> {
                // A text that is no raw value of DeviceType yields no predicate, rather than one
                // that matches nothing.
                const std::optional<DeviceType> wanted = FromRawValue<DeviceType>(value);
                if (!wanted) return std::nullopt;
                return [type = *wanted](const Device& d) { return d.deviceType.value == type; };
            }};
}

// An absent chip id equals only an absent one: the empty text or "none" asks for that.
PropertyComparator<Device> ChipIdEqualTo() {
    return {Comparator::EqualTo, [](std::string_view value) -> std::optional<Predicate<Device>> {
                // wanted stays empty for "none" and then equals only an empty phoneECID; "0x1A"
                // sets it to 26, and "abc" yields no predicate at all.
                std::optional<std::int64_t> wanted;
                if (!value.empty() && value != "none") {
                    wanted = query::ParseInteger(value);
                    if (!wanted) return std::nullopt;
                }
                return [wanted](const Device& d) { return d.phoneECID.value == wanted; };
            }};
}

}  // namespace

// An identifier that no listed device carries is passed over, so the result may be shorter than
// the request. Devices without a serial number share the empty id.
std::vector<USBDeviceEntity> USBDeviceEntityQuery::entities(const std::vector<std::string>& identifiers) const {
    return query::WithIdentifiers(m_client.qdrm_find(kEveryDevice), identifiers);
}

std::vector<USBDeviceEntity> USBDeviceEntityQuery::suggestedEntities() const {
    return m_client.qdrm_find(kEveryDevice);
}

std::vector<USBDeviceEntity> USBDeviceEntityQuery::entities(const std::vector<Predicate<USBDeviceEntity>>& predicates,
                                                            ComparatorMode mode,
                                                            const std::vector<SortCriterion>& sortedBy,
                                                            std::optional<long long> /*limit*/) const {
    std::vector<USBDeviceEntity> devices = query::Matching(m_client.qdrm_find(kEveryDevice), predicates, mode);
    // Devices that tie on each criterion keep the client's order.
    query::SortStably(devices, sortedBy, sortingOptions(), KeyOf);
    return devices;
}

const std::vector<QueryProperty<USBDeviceEntity>>& USBDeviceEntityQuery::properties() {
    static const std::vector<QueryProperty<Device>> declared{
        {"serialNumber", {query::TextEqualTo<Device>(SerialNumber), query::TextContains<Device>(SerialNumber)}},
        {"description", {query::TextEqualTo<Device>(Description), query::TextContains<Device>(Description)}},
        {"manufacturer", {query::TextEqualTo<Device>(Manufacturer), query::TextContains<Device>(Manufacturer)}},
        {"deviceType", {TypeEqualTo()}},
        {"locationID", {query::IntegerEqualTo<Device>(LocationID)}},
        {"phoneECID", {ChipIdEqualTo()}},
        {"vid", {query::IntegerEqualTo<Device>(VendorID)}},
        {"pid", {query::IntegerEqualTo<Device>(ProductID)}},
        {"portNumber", {query::IntegerEqualTo<Device>(PortNumber)}},
    };
    return declared;
}

// A name added here needs its own branch in KeyOf, or it would sort by port number.
const std::vector<std::string>& USBDeviceEntityQuery::sortingOptions() {
    static const std::vector<std::string> sortable{"serialNumber", "manufacturer", "description",
                                                   "deviceType",   "locationID",   "phoneECID",
                                                   "vid",          "pid",          "portNumber"};
    return sortable;
}

}  // namespace qdrm::intents
