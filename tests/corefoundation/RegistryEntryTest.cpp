/*
 * Checks the reading of properties, the search, the paths and the iterators over a small registry
 * tree held in memory. The fixture builds a new tree for each test, so a test may change
 * properties freely. Entries hang together per plane, and a search, path or walk in one plane must
 * not reach what is attached only in another. The tests hand the entries to registry_entry handles
 * and compare either the values read or the identity of the entries met.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdrmlib/corefoundation/RegistryEntry.h"
#include "qdrmplatform/registry/InMemoryRegistryEntry.h"

namespace {

using namespace std::string_literals;
using qdrm::platform::InMemoryRegistryEntry;
using qdrm::platform::PropertyNumber;
using qdrm::platform::PropertyValue;
namespace cf = qdrm::core_foundation;

constexpr const char* kService = "IOService";
constexpr const char* kDeviceTree = "IODeviceTree";

// root -> pci-bridge(a) -> usb -> serial
//      -> pci-bridge(b)
// and, in another plane, root -> platform.
class RegistryTree : public ::testing::Test {
protected:
    // The order of the AddChild calls matters: the tests expect bridge a and its subtree before
    // bridge b. Both bridges carry a dial-in device somewhere below or on them, with different
    // values, so that the result shows which one was met first.
    void SetUp() override {
        root->AddChild(kService, bridgeA);
        root->AddChild(kService, bridgeB);
        bridgeA->AddChild(kService, usb);
        usb->AddChild(kService, serial);
        root->AddChild(kDeviceTree, platform);

        usb->SetProperty("USB Product Name", "Hub \xC3\xA9");
        usb->SetProperty("idVendor", PropertyNumber::SInt32(0x2B0F));
        usb->SetProperty("bcdUSB", PropertyValue::Data("\x10\x02"));
        usb->SetProperty("languages", PropertyValue::Data("en\0fr\0"s));
        usb->SetProperty("IOPowerManagement", PropertyValue::Dictionary{{"CurrentPowerState", PropertyNumber::SInt32(2)},
                                                                         {"DriverPowerState", PropertyNumber::SInt16(1)}});
        serial->SetProperty("IODialinDevice", "/dev/ttyACM0");
        bridgeB->SetProperty("IODialinDevice", "/dev/ttyACM9");
        platform->SetProperty("IOPlatformUUID", "564D-1A");
    }

    std::shared_ptr<InMemoryRegistryEntry> root = InMemoryRegistryEntry::Create("Root");
    // The two bridges share a name on purpose: a match by name must find both, and only their
    // addresses tell them apart.
    std::shared_ptr<InMemoryRegistryEntry> bridgeA = InMemoryRegistryEntry::Create("pci-bridge");
    std::shared_ptr<InMemoryRegistryEntry> bridgeB = InMemoryRegistryEntry::Create("pci-bridge");
    std::shared_ptr<InMemoryRegistryEntry> usb = InMemoryRegistryEntry::Create("XHC@14");
    std::shared_ptr<InMemoryRegistryEntry> serial = InMemoryRegistryEntry::Create("IOSerialBSDClient");
    std::shared_ptr<InMemoryRegistryEntry> platform = InMemoryRegistryEntry::Create("platform");
};

// A default-constructed iterator marks the end. Raw pointers are collected to compare identity;
// they stay valid because the fixture owns the entries.
template <typename Iterator>
std::vector<qdrm::platform::IRegistryEntry*> Walk(Iterator it) {
    std::vector<qdrm::platform::IRegistryEntry*> seen;
    for (; it != Iterator(); ++it) seen.push_back(it->get().get());
    return seen;
}

TEST_F(RegistryTree, PropertiesOfAnEntry) {
    const cf::registry_entry entry(usb);
    std::string text;
    EXPECT_TRUE(cf::GetCFProperty(text, entry, "USB Product Name"));
    EXPECT_EQ(text, "Hub \xC3\xA9");
    EXPECT_FALSE(cf::GetCFProperty(text, entry, "idVendor"));  // a number is no text
    EXPECT_EQ(text, "");

    // Stored as a 32-bit number, but 0x2B0F fits 16 bits, so the narrower target is accepted.
    std::uint16_t vendor = 0;
    EXPECT_TRUE(cf::GetCFProperty(vendor, entry, "idVendor"));
    EXPECT_EQ(vendor, 0x2B0F);
    // Data of the target's size: the bytes 10 02 read in little-endian order give 0x0210.
    std::uint16_t bcd = 0;
    EXPECT_TRUE(cf::GetCFProperty(bcd, entry, "bcdUSB"));
    EXPECT_EQ(bcd, 0x0210);
    // A missing property sets the target to 0, so the 9 must be gone.
    std::uint8_t missing = 9;
    EXPECT_FALSE(cf::GetCFProperty(missing, entry, "bDeviceClass"));
    EXPECT_EQ(missing, 0);

    cf::StringList languages;
    EXPECT_TRUE(cf::GetCFProperty(languages, entry, "languages"));
    EXPECT_EQ(languages, (cf::StringList{"en", "fr"}));

    cf::IntegerMap power;
    EXPECT_TRUE(cf::GetCFProperty(power, entry, "IOPowerManagement"));
    EXPECT_EQ(power, (cf::IntegerMap{{"CurrentPowerState", 2}, {"DriverPowerState", 1}}));

    // No entry at all reads like a missing property.
    std::uint32_t none = 5;
    EXPECT_FALSE(cf::GetCFProperty(none, cf::registry_entry(), "idVendor"));
    EXPECT_EQ(none, 0u);
}

TEST_F(RegistryTree, SearchLooksAtTheEntryThenItsDescendantsInThePlane) {
    std::string text;
    EXPECT_TRUE(cf::SearchCFProperty(text, cf::registry_entry(usb), "IODialinDevice", kService));
    EXPECT_EQ(text, "/dev/ttyACM0");
    // Depth first: bridge a's subtree comes before bridge b.
    EXPECT_TRUE(cf::SearchCFProperty(text, cf::registry_entry(root), "IODialinDevice", kService));
    EXPECT_EQ(text, "/dev/ttyACM0");
    // The search ends at the first entry that has the property, whatever its kind. The number on
    // serial is no text, so the call fails, although bridge b further on has a text under the same
    // key.
    serial->SetProperty("IODialinDevice", PropertyNumber::SInt32(1));
    EXPECT_FALSE(cf::SearchCFProperty(text, cf::registry_entry(root), "IODialinDevice", kService));
    bridgeB->SetProperty("USB Product Name", "own");
    EXPECT_TRUE(cf::SearchCFProperty(text, cf::registry_entry(bridgeB), "USB Product Name", kService));
    EXPECT_EQ(text, "own");

    // The platform entry hangs below root only in the device tree plane, so the plane given
    // decides whether it is found.
    EXPECT_FALSE(cf::SearchCFProperty(text, cf::registry_entry(root), "IOPlatformUUID", kService));
    EXPECT_TRUE(cf::SearchCFProperty(text, cf::registry_entry(root), "IOPlatformUUID", kDeviceTree));
    EXPECT_EQ(text, "564D-1A");
}

TEST_F(RegistryTree, PathsPerPlane) {
    // The root stands for the bare slash and its own name does not show in any path. An entry that
    // is not attached in the plane, or an empty handle, gives an empty path.
    EXPECT_EQ(cf::registry_entry(root).path(kService), "IOService:/");
    EXPECT_EQ(cf::registry_entry(serial).path(kService), "IOService:/pci-bridge/XHC@14/IOSerialBSDClient");
    EXPECT_EQ(cf::registry_entry(platform).path(kDeviceTree), "IODeviceTree:/platform");
    EXPECT_EQ(cf::registry_entry(platform).path(kService), "");
    EXPECT_EQ(cf::registry_entry().path(kService), "");
}

TEST_F(RegistryTree, IteratorsWalkChildrenMatchesAndNotifications) {
    EXPECT_EQ(Walk(cf::child_iterator(cf::registry_entry(root), kService)),
              (std::vector<qdrm::platform::IRegistryEntry*>{bridgeA.get(), bridgeB.get()}));
    // A leaf and an empty handle both give an iterator that is at its end from the start.
    EXPECT_EQ(Walk(cf::child_iterator(cf::registry_entry(serial), kService)).size(), 0u);
    EXPECT_EQ(Walk(cf::child_iterator(cf::registry_entry(), kService)).size(), 0u);

    EXPECT_EQ(Walk(cf::ioservicename_iterator(cf::registry_entry(root), "pci-bridge")),
              (std::vector<qdrm::platform::IRegistryEntry*>{bridgeA.get(), bridgeB.get()}));
    EXPECT_EQ(Walk(cf::ioservicename_iterator(cf::registry_entry(root), "platform")).size(), 0u);  // other plane

    // This iterator walks a given list of entries instead of the tree. Once past the last one it
    // turns false and equals a default-constructed iterator, which is what loops like the one in
    // Walk rely on.
    cf::ionotification_iterator notified({serial, nullptr, usb});
    ASSERT_TRUE(notified);
    EXPECT_EQ(notified->get(), serial);
    ++notified;
    EXPECT_EQ((*notified).get(), usb);  // an empty handle in the list is passed over
    ++notified;
    EXPECT_FALSE(notified);
    EXPECT_TRUE(notified == cf::ionotification_iterator());
}

}  // namespace
