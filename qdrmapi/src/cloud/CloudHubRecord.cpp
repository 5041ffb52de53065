// The cloud record of a hub, and the hub-product definitions that give it its product id.
#include "CloudRequests.h"
#include "qdrmapi/cloud/CloudNotificationService.h"
#include "qdrmapi/cloud/CloudSchema.h"
#include "qdrmapi/cloud/OrganisationPass.h"
#include "qdrmapi/data/id.h"
#include "qdrmapi/data/settings.h"
#include "qdrmapi/device/Device.h"
#include "qdrmapi/device/DynamicDevice.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmhttp/cloud/CloudConfiguration.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/MachineGUID.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api {

using namespace cloudsync;
namespace bhttp = boost::beast::http;

namespace {

// Fills one entry of the record's additional hardware from a board's identity block, in the same
// firmware and bootloader layout as the hub's own part of the record.
void WriteBoard(json::ValueReference element, const data::id& block, const std::string& hubSerial) {
    // A board whose block carries no serial number is reported under the hub's, so that the entry
    // can still be tied to the hub it sits on.
    element["serialNumber"] = block.m_serialNumber.empty() ? hubSerial : block.m_serialNumber;
    element["manufacturer"] = block.m_manufacturer;
    element["description"] = block.m_model;
    element["firmware"]["version"] = block.m_firmwareRevision;
    element["firmware"]["type"] = block.m_formFactor;
    element["bootloader"]["version"] = block.m_bootloaderRevision;
    element["group"] = block.m_group;
}

}  // namespace

// Replaces whatever the document held with a new object built from the data the hub holds now. The
// model and form factor read first steer two later steps: the model picks the product id, and the
// form factor decides which boards count as additional.
void CloudNotificationService::CreateJsonForHub(json::DocumentCreator& document, Device& hub) const {
    document.GetDocument().SetObject();
    const json::ValueReference record(document);
    const common::ConnectionDescriptor descriptor = hub.CopyDescriptor();
    const std::string& serial = descriptor.GetSerialNumber();
    std::string name;
    std::string formFactor;
    {
        // The identity handle ends with this block, so the two strings needed further down are
        // copied out of it.
        const auto identity = hub.GetData_id();
        record["serialNumber"] = serial;
        record["firmware"]["version"] = identity->m_firmwareRevision;
        record["firmware"]["type"] = identity->m_formFactor;
        record["bootloader"]["version"] = identity->m_bootloaderRevision;
        record["name"] = identity->m_model;
        name = identity->m_model;
        formFactor = identity->m_formFactor;
    }

    // The hub that owns the USB connection: the hub itself, or a composite's first
    // connected member.
    const Device* local = nullptr;
    // Declared outside the branches because local is a plain pointer taken from this handle and is
    // still read for the location id near the end.
    LocalDeviceHandle member;
    if (hub.GetHubType() == HubType::Local) {
        local = &hub;
    } else if (const auto* composite = dynamic_cast<const DynamicDevice*>(&hub)) {
        member = composite->GetFirstConnectedMember();
        local = member.get();
    }
    // local may be null here, for instance for a hub that is neither local nor a composite.
    CloudSchemaPopulateHostFromLocalDevice(record, local);

    {
        // Held until the id has been taken, since definition refers into the shared document that
        // UpdateHubDefinitions may be filling for another organisation.
        std::lock_guard lock(m_hubDefinitionsMutex);
        // The model name is the key, matching the "name" under which UpdateHubDefinitions stores
        // each definition.
        const json::ConstValueReference definition = json::ConstValueReference(m_hubDefinitions)[name];
        if (definition->IsNull())
            QDRM_LOG_WARN("No Cloud GUID definition for %s (%s)", PrintableText(name).c_str(),
                          PrintableText(serial).c_str());
        else if (!definition["id"]->IsNull())
            record["product"]["id"] = definition["id"];
    }

    // The settings as the hub holds them now: none while they are not current.
    std::shared_ptr<const data::settings::Values> settings;
    // m_values is shared, so the settings stay readable after the block's handle is gone.
    if (hub.IsReadingCurrent(HeldReading::Settings)) {
        const auto block = hub.GetData_settings();
        settings = block->m_values;
    }
    // The record's settings member is touched only when there is a value to put in it.
    if (settings && !settings->empty()) {
        json::ValueReference values = record["settings"];
        for (const auto& [key, value] : *settings) values[key] = value;
    }

    // Removal from the USB tree outranks a connection error: a hub that was unplugged and also has
    // an error code is "disconnected", not "unresponsive".
    const char* status = "connected";
    if (hub.WasRemovedFromUSBTree())
        status = "disconnected";
    else if (hub.GetConnectionErrorCode())
        status = "unresponsive";
    record["serialPort"]["status"] = status;
    record["serialPort"]["location"]["computerId"] = lib::GetMachineGUID();
    if (local) record["serialPort"]["location"]["locationId"] = static_cast<std::uint32_t>(local->GetRootLocationID());
    record["serialPort"]["connection"] = descriptor.GetAddress();

    // The required firmware types without the hub's own form factor leave the extra boards. With
    // form factor "A" and requirements "A" and "B", only "B" is kept.
    std::vector<std::string> boards;
    for (std::string& type : hub.GetFirmwareRequirements(false))
        if (type != formFactor) boards.push_back(std::move(type));
    // Leaves before additionalHardware is touched, so a hub with no extra board has no such member
    // written here.
    if (boards.empty()) return;
    json::ValueReference additional = record["additionalHardware"];
    // All three handles stay in scope for the loop, because block may refer to data that one of
    // them holds.
    const auto own = hub.GetData_id();
    const auto display = hub.GetData_display_id();
    const auto proxy = hub.GetData_proxy_id();
    for (const std::string& type : boards) {
        const data::id& block = data::BoardIdentity(type, *own, *display, *proxy);
        WriteBoard(additional.push_back(), block, serial);
    }
}

// Fetches the hub products until one fetch succeeds; after that the flag answers for every
// organisation without a request. False means that this call brought no definitions, and a later
// call tries again.
bool CloudNotificationService::UpdateHubDefinitions(const OrganisationPass& pass) {
    if (m_stopping.load()) return false;
    if (m_hubDefinitionsLoaded.load()) return true;
    const std::string& organisation = pass.Organisation();
    const auto token = pass.Token(http::cloud::CloudConfiguration::AUDIENCE_HARDWARE, "Organization.Hub.Read");
    if (!token.IsValid()) {
        LogOrganizationError(organisation, "Could not get read token for org %s : %s", organisation.c_str(),
                             token.m_error.c_str());
        // Without a token nothing more can be done for the organisation, so it is blacklisted and
        // its pending devices are dropped. The failures after this point concern the definitions
        // alone and do neither.
        BlackListOrganization(organisation, token.m_error);
        EraseAllPendingDevicesForOrg(organisation);
        return false;
    }
    const http::HttpResult answer = token.SendRequest(bhttp::verb::get, "/api/hardware/v1/hub-products", std::string());
    if (!Succeeded(answer.status)) {
        LogOrganizationError(organisation, "Could not GET /api/hardware/v1/hub-products : %u : %s",
                             static_cast<unsigned>(answer.status), Trimmed(answer.body).c_str());
        return false;
    }
    rapidjson::Document products;
    if (!json::ParseJSONText(products, answer.body)) {
        LogOrganizationError(organisation, "Could not parse hub definitions : %s", answer.body.c_str());
        return false;
    }
    if (!products.IsObject()) {
        LogOrganizationError(organisation, "Hub definitions not an object : %s", answer.body.c_str());
        return false;
    }
    const json::ConstValueReference result = json::ConstValueReference(products)["result"];
    // The loaded flag stays unset here, so the next call asks again.
    if (result->IsNull()) return false;
    std::lock_guard lock(m_hubDefinitionsMutex);
    const json::ValueReference definitions(m_hubDefinitions);
    // Merged by name, so a repeated name takes the later item. The flag is set only after the
    // loop, so that a caller who finds it set also finds the definitions in place.
    for (const auto& item : result) definitions[TextOf(item.value["name"])] = item.value;
    m_hubDefinitionsLoaded.store(true);
    return true;
}

// Copies with the receiving document's own allocator, under the lock, so that a later merge into
// the held definitions does not change what the caller reads.
void CloudNotificationService::GetHubDefinitions(json::DocumentCreator& out) const {
    std::lock_guard lock(m_hubDefinitionsMutex);
    out.GetDocument().CopyFrom(m_hubDefinitions.GetDocument(), out.GetDocument().GetAllocator());
}

// The lookup CreateJsonForHub makes, for an entry the caller is building. An unknown model leaves
// the entry as it was, without a warning.
void CloudNotificationService::WriteHubProductId(json::ValueReference entry, const std::string& model) const {
    std::lock_guard lock(m_hubDefinitionsMutex);
    const json::ConstValueReference definition = json::ConstValueReference(m_hubDefinitions)[model];
    if (definition->IsNull()) return;
    // A member of a definition that is no object reads as null.
    entry["product"]["id"] = definition["id"];
}

}  // namespace qdrm::api
