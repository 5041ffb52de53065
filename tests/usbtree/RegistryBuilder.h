#pragma once
// Registry entries made in code for the cases a fixture file would only obscure.
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "qdrmapi/usb/LocationID.h"
#include "qdrmplatform/registry/InMemoryRegistry.h"
#include "qdrmplatform/usb/InMemoryUSBDevice.h"

namespace qdrm::test {

using EntryPtr = std::shared_ptr<platform::InMemoryRegistryEntry>;
using Properties = std::initializer_list<std::pair<std::string, platform::PropertyValue>>;

inline platform::PropertyValue Number(std::int64_t value) { return platform::PropertyNumber::SInt64(value); }

inline EntryPtr MakeEntry(std::string name, Properties properties = {}) {
    EntryPtr entry = platform::InMemoryRegistryEntry::Create(std::move(name));
    for (const auto& [key, value] : properties) entry->SetProperty(key, value);
    return entry;
}

// A USB device entry as the walk recognises one.
inline EntryPtr MakeDevice(std::string name, api::LocationID location, int deviceClass, int vendorID, int productID,
                        Properties more = {}) {
    EntryPtr entry = MakeEntry(std::move(name), {{"locationID", Number(location)},
                                              {"bDeviceClass", Number(deviceClass)},
                                              {"idVendor", Number(vendorID)},
                                              {"idProduct", Number(productID)}});
    for (const auto& [key, value] : more) entry->SetProperty(key, value);
    return entry;
}

inline const EntryPtr& Add(const EntryPtr& parent, const EntryPtr& child) {
    parent->AddChild(platform::kServicePlane, child);
    return child;
}

// Root -> PCI entry with ids -> USB controller at the bus location; returns the controller.
inline EntryPtr AddController(platform::InMemoryRegistry& registry, std::string name, api::LocationID bus,
                           std::string_view pciIds = "86 80 00 00|2f 9d 00 00") {
    const auto bar = pciIds.find('|');
    EntryPtr pci = MakeEntry(name + "@pci", {{"vendor-id", platform::PropertyValue::Data({})},
                                         {"device-id", platform::PropertyValue::Data({})}});
    std::vector<std::uint8_t> vendor, product;
    platform::AppendHexBytes(pciIds.substr(0, bar), vendor);
    platform::AppendHexBytes(pciIds.substr(bar + 1), product);
    pci->SetProperty("vendor-id", platform::PropertyValue(vendor));
    pci->SetProperty("device-id", platform::PropertyValue(product));
    Add(registry.GetRoot(), pci);
    return Add(pci, MakeEntry(std::move(name), {{"IOClass", "AppleUSBXHCI"}, {"locationID", Number(bus)}}));
}

// A Thunderbolt controller below `parent`, with IOPP and the inner bridge; returns the
// inner bridge.
inline EntryPtr AddThunderbolt(const EntryPtr& parent, const char* compatible, bool tunnel = false) {
    const EntryPtr bridge = Add(parent, MakeEntry("pci-bridge"));
    const EntryPtr inner = Add(Add(bridge, MakeEntry("IOPP")), MakeEntry("pci-bridge"));
    inner->SetProperty("compatible", platform::PropertyValue::Array{compatible});
    if (tunnel) inner->SetProperty("Tunnel Endpoint GUID", platform::PropertyValue::Data("12345678"));
    return inner;
}

// A USB controller inside a Brisolt hub below `inner`, its PCI entry reporting the hub's
// subsystem id; returns the controller.
inline EntryPtr AddHubController(const EntryPtr& inner, const char* ioClass, api::LocationID location, int subsystem) {
    const EntryPtr pci = Add(inner, MakeEntry(std::string("pci1b73,1100@") + std::to_string(subsystem),
                                              {{"compatible", platform::PropertyValue::Array{
                                                                  "pcica3b," + std::to_string(subsystem), "pci1b73,1100"}},
                                               {"vendor-id", platform::PropertyValue::Data(std::string("\x73\x1b\0\0", 4))},
                                               {"device-id", platform::PropertyValue::Data(std::string("\x00\x11\0\0", 4))}}));
    return Add(pci, MakeEntry(ioClass, {{"IOClass", ioClass}, {"locationID", Number(location)}}));
}

}  // namespace qdrm::test
