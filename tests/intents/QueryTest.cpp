// The hub and device queries over scripted hub and device lists: identifiers, predicates
// in both modes, stable sorting by several criteria, and the ignored limit.
#include <gtest/gtest.h>

#include "HeldPort.h"
#include "ScriptedApi.h"
#include "qdrmintents/queries/USBDeviceEntityQuery.h"
#include "qdrmintents/queries/USBHubEntityQuery.h"

namespace qdrm::intents {
namespace {

using test::Reply;
using test::ScriptedApi;

// Builds one member of the hub map, with the serial number as both its key and its SerialNumber.
// The arguments are pasted in unescaped, so they must not hold quotes or backslashes. The caller
// adds the outer braces and the commas.
std::string Hub(const std::string& serial, const std::string& hardware, int ports) {
    return "\"" + serial + R"(": {"Status": "active", "Manufacturer": "q", "Firmware": "1.79", "Bootloader": "0.12",
        "SerialNumber": ")" + serial + R"(", "Group": "-", "FormFactor": "un", "PanelID": 0, "Hardware": ")" + hardware +
           R"(", "LocationID": 1, "HostPortLocationID": 2, "RootLocationIDs": [], "nrOfPorts": )" + std::to_string(ports) +
           R"(, "ExtPSU": false, "Uptime_sec": 1, "Rebooted": false, "HardwareFlags": "", "Devices": {}})";
}

// Listed out of order, so that a sorted answer cannot come from the order of the reply. The values
// are chosen for ties: H0 and H2 have 15 ports, H1 and H3 have 8, and H0 and H1 share their
// hardware name.
const std::string kFourHubs = Reply("{" + Hub("H2", "hub-b", 15) + ", " + Hub("H1", "HUB-A", 8) + ", " +
                                Hub("H3", "HUB-C", 8) + ", " + Hub("H0", "HUB-A", 15) + "}");

struct DeviceRow {
    const char* serial;
    const char* type;  // null: none
    int vid;
    // Pasted without quotes, so "7" becomes the JSON number 7.
    const char* ecid;  // null: none
    int port;
};

// Writes the rows as a map keyed by serial number, in the order given. Each entry wraps its device
// in the same host fields, and just the port differs.
std::string Devices(const std::vector<DeviceRow>& rows) {
    std::string result;
    for (const DeviceRow& row : rows) {
        std::string device = R"({"VID": )" + std::to_string(row.vid) + R"(, "PID": 1, "SerialNumber": ")" + row.serial +
                             R"(", "Description": "d", "LocationID": 5, "USBVersion": 2)";
        // A null pointer leaves the member out altogether instead of writing a JSON null.
        if (row.type) device += R"(, "DeviceType": ")" + std::string(row.type) + "\"";
        if (row.ecid) device += R"(, "PhoneECID": )" + std::string(row.ecid);
        device += "}";
        // The parentheses around the right-hand part make it a std::string first; without them two
        // character pointers would be added, which does not compile.
        result += (result.empty() ? "" : ", ") + ("\"" + std::string(row.serial) + R"(": {"HostPort": )" +
                                                  std::to_string(row.port) + R"(, "HostDevice": "H1", "HostSerial": "s",
            "HostDescription": "HUB-A", "Device": )" + device + "}");
    }
    return Reply("{" + result + "}");
}

// The serial numbers of a list, in order.
template <typename Entity>
std::string Ids(const std::vector<Entity>& list) {
    // Joined by single spaces, so one comparison checks content, order and duplicates together. An
    // empty list gives "".
    std::string ids;
    for (const Entity& entity : list) ids += (ids.empty() ? "" : " ") + entity.id;
    return ids;
}

// Builds a predicate the way a caller would, by looking up the property name and comparator kind
// in the declared properties. The value must be one the comparator accepts, because the result of
// make is unwrapped without a check.
template <typename Entity>
Predicate<Entity> Made(const std::vector<QueryProperty<Entity>>& properties, const std::string& name,
                       Comparator kind, const std::string& value) {
    for (const QueryProperty<Entity>& property : properties)
        if (property.name == name)
            for (const PropertyComparator<Entity>& comparator : property.comparators)
                if (comparator.kind == kind) return comparator.make(value).value();
    // Reached when either the name or the kind is not found. ADD_FAILURE marks the test as failed
    // but lets it go on, so something still has to be returned.
    ADD_FAILURE() << name << " has no such comparator";
    return {};
}

TEST(HubQuery, ResolvesSearchesAndSortsTheListedHubs) {
    ScriptedApi api({{"qdrm_discover", {200, kFourHubs}}});
    const JsonRpcClient client = api.Client();
    const USBHubEntityQuery query(client);

    // The map of the reply is ordered by serial number.
    EXPECT_EQ(Ids(query.suggestedEntities()), "H0 H1 H2 H3");
    // The answer follows the list and not the request: H9 is not listed and drops out, and H3,
    // asked for twice, appears once.
    EXPECT_EQ(Ids(query.entities(std::vector<std::string>{"H3", "H9", "H1", "H3"})), "H1 H3");

    const auto& properties = USBHubEntityQuery::properties();
    const auto contains = Made<USBHubEntity>(properties, "hardware", Comparator::Contains, "hub");
    const auto equal = Made<USBHubEntity>(properties, "serialNumber", Comparator::EqualTo, "H3");
    using Mode = ComparatorMode;
    // With no predicates, And holds for every hub and Or for none.
    EXPECT_EQ(Ids(query.entities({}, Mode::And, {})), "H0 H1 H2 H3");
    EXPECT_EQ(Ids(query.entities({}, Mode::Or, {})), "");
    // Letter case counts: "hub" is only in hub-b.
    EXPECT_EQ(Ids(query.entities({contains}, Mode::And, {})), "H2");
    // The first predicate matches H2 alone and the second H3 alone, so And leaves nothing and Or
    // gives both.
    EXPECT_EQ(Ids(query.entities({contains, equal}, Mode::And, {})), "");
    EXPECT_EQ(Ids(query.entities({contains, equal}, Mode::Or, {})), "H2 H3");

    // More ports first, equal counts in list order; then by serial number within a count.
    EXPECT_EQ(Ids(query.entities({}, Mode::And, {{"ports", false}})), "H0 H2 H1 H3");
    // Capitals sort before small letters, so hub-b comes after HUB-C. The second criterion only
    // decides within HUB-A, where descending order puts H1 before H0.
    EXPECT_EQ(Ids(query.entities({}, Mode::And, {{"hardware", true}, {"serialNumber", false}})), "H1 H0 H3 H2");
    // A property that is not sortable is skipped, and the limit is not applied.
    EXPECT_EQ(Ids(query.entities({}, Mode::And, {{"usbVersion", true}, {"ports", true}}, 1)), "H1 H3 H0 H2");
    // One request for each of the ten queries above: no list is kept between calls, and even the
    // empty Or asks the service.
    EXPECT_EQ(api.Requests().size(), 10u);
}

TEST(DeviceQuery, AsksForEveryDeviceWithAValidExpressionAndSortsByTheDeclaredRules) {
    // Rows are out of serial order and cover the special cases: no type, an unknown type, no chip
    // id, and a chip id of 0.
    ScriptedApi api({{"qdrm_find", {200, Devices({{"S5", "Apple", 2, "7", 1},
                                                  {"S1", "Android", 1, nullptr, 2},
                                                  {"S2", "MassStorage", 1, "0", 3},
                                                  {"S4", nullptr, 2, nullptr, 4},
                                                  {"S3", "Android", 1, "12", 5},
                                                  {"s6", "Unknown", 1, nullptr, 6}})}},
                     {"qdrm_discover", {200, kFourHubs}}});
    const JsonRpcClient client = api.Client();
    const USBDeviceEntityQuery query(client);

    EXPECT_EQ(Ids(query.suggestedEntities()), "S1 S2 S3 S4 S5 s6");
    // Stops the test here if nothing was sent, before the first request is indexed.
    ASSERT_GE(api.Requests().size(), 1u);
    EXPECT_EQ(api.Requests()[0], R"({"jsonrpc":"2.0","id":1,"method":"qdrm_find","params":[".*"]})");
    EXPECT_EQ(Ids(query.entities(std::vector<std::string>{"S4", "GONE", "S1"})), "S1 S4");

    using Mode = ComparatorMode;
    // Android, FlashDrive, Other, iPhone by the raw values; equal types keep list order.
    EXPECT_EQ(Ids(query.entities({}, Mode::And, {{"deviceType", true}})), "S1 S3 S2 S4 s6 S5");
    // Not the ascending answer reversed: S4 still precedes s6 and S1 precedes S3, because ties
    // keep list order in both directions.
    EXPECT_EQ(Ids(query.entities({}, Mode::And, {{"deviceType", false}})), "S5 S4 s6 S2 S1 S3");
    // A missing chip id counts as 0.
    EXPECT_EQ(Ids(query.entities({}, Mode::And, {{"phoneECID", true}})), "S1 S2 S4 s6 S5 S3");
    EXPECT_EQ(Ids(query.entities({}, Mode::And, {{"vid", true}, {"serialNumber", true}})), "S1 S2 S3 s6 S4 S5");
    EXPECT_EQ(Ids(query.entities({}, Mode::And, {{"portNumber", false}}, 1)), "s6 S3 S4 S2 S1 S5");

    const auto& properties = USBDeviceEntityQuery::properties();
    const auto android = Made<USBDeviceEntity>(properties, "deviceType", Comparator::EqualTo, "Android");
    // Filtering tells a missing chip id from 0, although sorting treats them alike: "none" matches
    // S1, S4 and s6, while "0" matches only S2.
    const auto noChip = Made<USBDeviceEntity>(properties, "phoneECID", Comparator::EqualTo, "none");
    const auto chipZero = Made<USBDeviceEntity>(properties, "phoneECID", Comparator::EqualTo, "0");
    const auto lower = Made<USBDeviceEntity>(properties, "serialNumber", Comparator::Contains, "s");
    // Hexadecimal input is accepted: 0x4 is port 4, which is S4.
    const auto port = Made<USBDeviceEntity>(properties, "portNumber", Comparator::EqualTo, "0x4");
    EXPECT_EQ(Ids(query.entities({android}, Mode::And, {})), "S1 S3");
    EXPECT_EQ(Ids(query.entities({android, noChip}, Mode::And, {})), "S1");
    EXPECT_EQ(Ids(query.entities({chipZero}, Mode::And, {})), "S2");
    EXPECT_EQ(Ids(query.entities({lower}, Mode::And, {})), "s6");
    EXPECT_EQ(Ids(query.entities({lower, port}, Mode::Or, {{"serialNumber", true}})), "S4 s6");
    // Values of the wrong type make no predicate.
    for (const auto& property : properties) {
        if (std::string(property.name) == "deviceType" || std::string(property.name) == "vid") {
            // The device type must match in letter case too, and "iphone" is no number for vid.
            EXPECT_FALSE(property.comparators[0].make("iphone")) << property.name;
        }
    }
}

TEST(Queries, WithTheServiceStoppedEveryOperationIsEmpty) {
    // Stays in scope for the whole test, so the port is held while the queries run.
    const qdrm::test::HeldPort closed;
    ClientOptions options;
    options.port = closed.Port();
    const JsonRpcClient client(options);
    const USBHubEntityQuery hubs(client);
    const USBDeviceEntityQuery devices(client);
    EXPECT_TRUE(hubs.suggestedEntities().empty());
    EXPECT_TRUE(hubs.entities(std::vector<std::string>{"H1"}).empty());
    // Against a reachable service this query would list every hub, so the empty list comes from
    // the failed request. Callers get no exception and cannot tell this from a service without
    // hubs.
    EXPECT_TRUE(hubs.entities({}, ComparatorMode::And, {}).empty());
    EXPECT_TRUE(devices.suggestedEntities().empty());
    EXPECT_TRUE(devices.entities(std::vector<std::string>{"S1"}).empty());
    EXPECT_TRUE(devices.entities({}, ComparatorMode::And, {}).empty());
}

}  // namespace
}  // namespace qdrm::intents
