/*
 * Plays USB attach, detach and serial-port events against an in-memory registry and passes them to
 * a USBTree the way device notifications would. RunSteps reads a JSON array and hands each step to
 * PublishNode, TerminateNode or PublishSerialPort, which change the registry before they tell the
 * tree. Publishing and terminating also adjust the tree's expected nodes and trigger discovery,
 * while a serial port is set directly on its node. Start reports what the registry already holds,
 * and the restart handler repeats that report after a reset.
 */
#include "qdrmapi/usb/USBTreeScenario.h"

#include <optional>

#include "RegistryRead.h"
#include "qdrmapi/usb/RegistryFixture.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

namespace {

using platform::RegistryEntryPtr;
using registry::Read;

// A USB device entry, as the device notifications match them: its location, or none.
std::optional<LocationID> USBDeviceLocation(const RegistryEntryPtr& entry) {
    // Class, vendor and product are read only to prove that the properties exist. An entry lacking
    // any one of the four gives nullopt, even when it has a locationID.
    std::uint32_t location = 0;
    std::uint8_t deviceClass = 0;
    std::uint32_t vendorID = 0;
    std::uint32_t productID = 0;
    if (Read(location, entry, "locationID") && Read(deviceClass, entry, "bDeviceClass") &&
        Read(vendorID, entry, "idVendor") && Read(productID, entry, "idProduct"))
        return location;
    return std::nullopt;
}

// The Fresco Logic controller inside a Brisolt hub, counted from its PCI notification.
std::optional<LocationID> BrisoltControllerLocation(const RegistryEntryPtr& entry) {
    // Both ids must match before the location is looked up, so Search runs only for entries
    // already known to be this controller.
    std::uint32_t vendorID = 0;
    std::uint32_t productID = 0;
    std::uint32_t location = 0;
    if (Read(vendorID, entry, "vendor-id") && Read(productID, entry, "device-id") && vendorID == 0x1B73 &&
        productID == 0x1100 && registry::Search(location, entry, "locationID"))
        return location;
    return std::nullopt;
}

// Visits a parent before its children, depth first, so one call covers an entry and everything
// below it in the service plane.
template <typename Visit>
void PreOrder(const RegistryEntryPtr& entry, const Visit& visit) {
    visit(entry);
    for (const RegistryEntryPtr& child : entry->Children(registry::kServicePlane)) PreOrder(child, visit);
}

}  // namespace

USBTreeScenario::USBTreeScenario(USBTree& tree, std::shared_ptr<platform::InMemoryRegistry> registry,
                                 std::filesystem::path baseFolder)
    : m_tree(tree), m_registry(std::move(registry)), m_baseFolder(std::move(baseFolder)) {
    // The handler captures this, so it must not stay installed once the scenario is gone; the
    // destructor clears it.
    m_tree.SetRestartNotificationHandler([this] { RestartNotifications(); });
}

USBTreeScenario::~USBTreeScenario() { m_tree.SetRestartNotificationHandler(nullptr); }

// Reports the whole subtree, so publishing a hub with devices already below it registers those
// devices too.
void USBTreeScenario::ReportPresent(const RegistryEntryPtr& entry) {
    PreOrder(entry, [this](const RegistryEntryPtr& each) {
        if (const auto location = USBDeviceLocation(each)) m_tree.AddExpectedNode(*location);
        if (const auto location = BrisoltControllerLocation(each)) m_tree.AddExpectedNode(*location);
    });
}

void USBTreeScenario::Start() {
    ReportPresent(m_registry->GetRoot());
    m_tree.TriggerDiscover();
}

void USBTreeScenario::RestartNotifications() {
    // Without the reset, devices reported earlier would be added a second time by the walk from
    // the root.
    m_tree.ResetExpectedNodes();
    ReportPresent(m_registry->GetRoot());
}

bool USBTreeScenario::PublishNode(std::string_view parentPath, std::shared_ptr<platform::InMemoryRegistryEntry> entry,
                                  std::string& error) {
    const auto parent = m_registry->FindEntry(parentPath);
    if (!parent) {
        error = "no registry entry at " + std::string(parentPath);
        return false;
    }
    parent->AddChild(platform::kServicePlane, entry);
    // Only the new subtree is reported, because the rest of the registry was reported before. This
    // comes before the trigger, as in Start.
    ReportPresent(entry);
    m_tree.TriggerDiscover();
    return true;
}

bool USBTreeScenario::TerminateNode(std::string_view path, std::string& error) {
    const auto entry = m_registry->FindEntry(path);
    const auto parent = entry ? std::static_pointer_cast<platform::InMemoryRegistryEntry>(
                                    entry->Parent(platform::kServicePlane))
                              : nullptr;
    // An unknown path and the root end up here alike: the first has no entry, the second no parent
    // to be removed from.
    if (!parent) {
        error = "no registry entry below the root at " + std::string(path);
        return false;
    }
    parent->RemoveChild(platform::kServicePlane, entry);
    // The local shared pointer keeps the detached entry alive, so its subtree can still be read
    // after RemoveChild. Discovery is triggered once for each entry with a location, and not at
    // all if there is none.
    PreOrder(entry, [this](const RegistryEntryPtr& each) {
        std::optional<LocationID> location = USBDeviceLocation(each);
        if (!location) location = BrisoltControllerLocation(each);
        if (!location) return;
        m_tree.RemoveExpectedNode(*location);
        m_tree.RemoveNodeByLocationID(*location);
        m_tree.TriggerDiscover();
    });
    return true;
}

bool USBTreeScenario::PublishSerialPort(std::string_view devicePath, const std::string& port, std::string& error) {
    const auto device = m_registry->FindEntry(devicePath);
    const auto location = device ? USBDeviceLocation(device) : std::nullopt;
    if (!location) {
        error = "no USB device at " + std::string(devicePath);
        return false;
    }
    auto client = platform::InMemoryRegistryEntry::Create("IOSerialBSDClient");
    client->SetProperty("IODialinDevice", port);
    device->AddChild(platform::kServicePlane, client);
    m_tree.SetNodeSerialPortByLocationId(*location, port);
    return true;
}

// Stops at the first step that fails. Steps before it stay applied, since nothing is rolled back.
bool USBTreeScenario::RunSteps(std::string_view text, std::string& error) {
    rapidjson::Document document;
    if (const rapidjson::ParseResult parsed = json::ParseJSONText(document, text); !parsed) {
        error = "steps: offset " + std::to_string(parsed.Offset()) + ": " +
                json::GetRapidJsonParseErrorString(parsed.Code());
        return false;
    }
    if (!document.IsArray()) {
        error = "steps: must be an array";
        return false;
    }
    // A value that is not a string becomes empty text, so a wrongly typed path or port is passed
    // on as an empty one.
    const auto text_of = [](const rapidjson::Value& value) {
        return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
    };
    for (rapidjson::SizeType i = 0; i < document.Size(); ++i) {
        const rapidjson::Value& step = document[i];
        const std::string where = "steps[" + std::to_string(i) + "]";
        if (!step.IsObject() || step.MemberCount() != 1) {
            error = where + ": a step is an object with one member";
            return false;
        }
        const std::string kind = step.MemberBegin()->name.GetString();
        const rapidjson::Value& body = step.MemberBegin()->value;
        bool done = false;
        if (kind == "publish" && body.IsObject() && body.HasMember("parent") && body.HasMember("entry")) {
            // MakeRegistryEntry takes text, so the nested object is written out as JSON again
            // before it is built into an entry.
            const std::string entryText = json::ToString(body["entry"], false);
            auto entry = MakeRegistryEntry(entryText, m_baseFolder, error);
            done = entry && PublishNode(text_of(body["parent"]), std::move(entry), error);
        } else if (kind == "terminate" && body.IsString()) {
            done = TerminateNode(text_of(body), error);
        } else if (kind == "serial" && body.IsObject() && body.HasMember("device") && body.HasMember("port")) {
            done = PublishSerialPort(text_of(body["device"]), text_of(body["port"]), error);
        } else {
            error = "unknown step or missing members";
        }
        if (!done) {
            // Puts the position in front of the reason; a failing third step reads "steps[2]: no
            // USB device at ...".
            error = where + ": " + error;
            return false;
        }
    }
    return true;
}

}  // namespace qdrm::api
