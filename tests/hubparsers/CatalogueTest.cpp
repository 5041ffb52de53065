// The hub model catalogue and the factory of hub objects.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "Eventually.h"
#include "qdrmapi/data/id.h"
#include "qdrmapi/device/Device.h"
#include "qdrmapi/device/DeviceDefinition.h"
#include "qdrmapi/device/DynamicDevice.h"
#include "qdrmapi/device/LocalDevice.h"

namespace {

using namespace qdrm;
using api::ConnectorType;
using api::DeviceDefinition;
using api::USBSpeed;

TEST(Catalogue, EveryAcceptedTextGivesItsModel) {
    struct Case {
        const char* m_text;
        const char* m_name;
        const char* m_shortName;
    };
    // Z16 Thunderbolt and Z16 Thunderbolt3 differ only in the last character yet name different
    // models, so the lookup has to compare whole texts: a prefix match could answer with the wrong
    // one.
    for (const Case& c : {Case{"Kestrin8 Charger", "Kestrin8 Charger", "Kestrin8"}, Case{"VQ8S", "Velquor8S", "VQ8S"},
                          Case{"Velquor8S", "Velquor8S", "VQ8S"}, Case{"VQ15S", "Velquor15S", "VQ15S"},
                          Case{"Velquor15S", "Velquor15S", "VQ15S"}, Case{"QS15-USB3", "Tarnvex15", "TX15"},
                          Case{"Tarnvex15", "Tarnvex15", "TX15"}, Case{"MW4", "Marwen-C4", "Marwen-C4"},
                          Case{"Marwen4", "Marwen-C4", "Marwen-C4"}, Case{"Marwen-4", "Marwen-C4", "Marwen-C4"},
                          Case{"Marwen-C4", "Marwen-C4", "Marwen-C4"}, Case{"RV16", "Brisolt2-16", "Brisolt2-16"},
                          Case{"Z16 Thunderbolt", "Brisolt2-16", "Brisolt2-16"},
                          Case{"Brisolt2-16", "Brisolt2-16", "Brisolt2-16"},
                          Case{"Z16 Thunderbolt3", "Brisolt3-A16", "RV3-A16"}, Case{"Z8S", "Z8S-1U", "Z8S-1U"},
                          Case{"Z8S-1U", "Z8S-1U", "Z8S-1U"}, Case{"Z8S-EXT", "Z8S-1U", "Z8S-1U"},
                          Case{"Z8E-1U", "Ostrafil", "Z8E-1U"}, Case{"Z16S", "Z16S", "Z16S"},
                          Case{"Z16S-RM", "Z16S", "Z16S"}, Case{"Brisolt3-16", "Brisolt3-16", "RV3-16"},
                          Case{"RV3C10", "Brisolt3-C10", "RV3-C10"}, Case{"RV3-C10", "Brisolt3-C10", "RV3-C10"},
                          Case{"Brisolt3-C10", "Brisolt3-C10", "RV3-C10"}}) {
        const auto model = DeviceDefinition::GetDeviceFromModel(c.m_text);
        ASSERT_TRUE(model) << c.m_text;
        EXPECT_EQ(model->GetName(), c.m_name) << c.m_text;
        EXPECT_EQ(model->GetShortName(), c.m_shortName) << c.m_text;
    }
    // The match is exact: a trailing space, another case or an added word finds nothing. RV3-A16
    // and Brisolt3-A16 are names that a model itself reports, yet neither is accepted, so a name
    // read from a model cannot always be looked up again.
    for (const char* text : {"", "RV3-A16", "Brisolt3-A16", "Z8S-1U ", "velquor8s", "Velquor8S Proxy",
                             "A text much longer than sixteen"})
        EXPECT_FALSE(DeviceDefinition::GetDeviceFromModel(text)) << text;

    // A board's identity answers with its model.
    api::data::id identity;
    identity.m_model = "Marwen-C4";
    ASSERT_TRUE(identity.GetStaticHardwareInfo());
    EXPECT_EQ(identity.GetStaticHardwareInfo()->GetPowerDeliveryVersion(), 2);
    // The same object must answer anew once m_model changes; an answer kept from the first call
    // would fail here.
    identity.m_model = "Prototype";
    EXPECT_FALSE(identity.GetStaticHardwareInfo());
}

TEST(Catalogue, ConstantsOfTheModels) {
    const auto marwen = DeviceDefinition::GetDeviceFromModel("MW4");
    // The outer parentheses are needed, as the preprocessor would take the comma within the braces
    // for the start of another macro argument.
    EXPECT_EQ(marwen->GetPortOutputVoltage(), (DeviceDefinition::FloatRange{5.0f, 20.0f}));
    EXPECT_EQ(marwen->GetPortOutputMilliAmps(), 3000);
    EXPECT_EQ(marwen->GetDimensions(), (std::array<std::int32_t, 3>{132, 106, 34}));
    EXPECT_EQ(marwen->GetPortType(1), ConnectorType::USBTypeC);
    EXPECT_EQ(marwen->GetHubMaxPowerOutputWatts(), 200);
    EXPECT_EQ(marwen->GetPowerDeliveryVersion(), 2);
    EXPECT_EQ(marwen->GetPowerDeliverySinglePortOutputWatts(), 60);
    EXPECT_EQ(marwen->GetPowerDeliveryVoltageOptions(), (std::vector<std::int32_t>{5, 9, 12, 15, 20}));
    // At the 3000 mA above, 5, 9, 15 and 20 V make 15, 27, 45 and 60 W. 12 V would make 36 W,
    // which is no option here, so the two lists differ in length and cannot be paired by index.
    EXPECT_EQ(marwen->GetPowerDeliveryWattageOptions(), (std::vector<std::int32_t>{15, 27, 45, 60}));

    const auto brisolt = DeviceDefinition::GetDeviceFromModel("Z16 Thunderbolt3");
    EXPECT_EQ(brisolt->GetHostPortType(0), ConnectorType::Thunderbolt3);
    EXPECT_EQ(brisolt->GetPortSpeed(1), (USBSpeed{5, 3}));
    EXPECT_EQ(brisolt->GetHubBandwidth(), (USBSpeed{40, 3}));
    // Port 99 gives the type of port 1 and no error, so this call cannot tell whether a port
    // exists.
    EXPECT_EQ(brisolt->GetPortType(1), brisolt->GetPortType(99));
    EXPECT_EQ(brisolt->GetPowerDeliveryVersion(), 0);
    EXPECT_TRUE(brisolt->GetPowerDeliveryVoltageOptions().empty());

    const auto kestrin = DeviceDefinition::GetDeviceFromModel("Kestrin8 Charger");
    EXPECT_EQ(kestrin->GetPortSpeed(1), (USBSpeed{0, 0}));
    // 5.2 has no exact binary form, hence a comparison that allows for rounding.
    EXPECT_FLOAT_EQ(kestrin->GetPortOutputVoltage().first, 5.2f);
    EXPECT_EQ(kestrin->GetHumidityRange(), (std::pair<std::uint8_t, std::uint8_t>{5, 95}));
    const auto c10 = DeviceDefinition::GetDeviceFromModel("RV3C10");
    EXPECT_EQ(c10->GetOperatingTemperatureRange(), (DeviceDefinition::FloatRange{10.0f, 35.0f}));
    EXPECT_EQ(c10->GetHubMaxPowerOutputWatts(), 150);

    // Product pages: a model's own, else the overview of the maker's hubs.
    const std::string_view overview = DeviceDefinition::GetDeviceFromModel("Z16S")->GetWebPage();
    // Z16S is the reference for the shared page. Should it get a page of its own, these checks
    // fail although the other models are unchanged.
    EXPECT_EQ(kestrin->GetWebPage(), overview);
    EXPECT_EQ(DeviceDefinition::GetDeviceFromModel("RV16")->GetWebPage(), overview);
    std::set<std::string_view> own;
    for (const char* text : {"VQ8S", "VQ15S", "Tarnvex15", "MW4", "Z8S", "Z8E-1U", "Brisolt3-16", "RV3C10"}) {
        // The view is used after the statement that looked up the model, so the page text has to
        // outlast the returned object.
        const std::string_view page = DeviceDefinition::GetDeviceFromModel(text)->GetWebPage();
        EXPECT_NE(page, overview) << text;
        EXPECT_TRUE(page.starts_with("https://")) << text;
        own.insert(page);
    }
    // A set drops equal pages, so 8 entries for 8 texts show that no two of these models share
    // one. A text added to the list raises this number too.
    EXPECT_EQ(own.size(), 8u);
}

// An XPM icon is an array of strings: a header with width, height, colours and characters per
// pixel, then one line per colour, then one line per row of pixels.
TEST(Catalogue, IconsAre24By24InTheirPalettes) {
    struct Case {
        const char* m_text;
        int m_colours;
    };
    for (const Case& c : {Case{"Kestrin8 Charger", 4}, Case{"VQ8S", 2}, Case{"VQ15S", 2}, Case{"Tarnvex15", 2},
                          Case{"MW4", 2}}) {
        const char* const* icon = DeviceDefinition::GetDeviceFromModel(c.m_text)->GetDeviceIconXPM();
        ASSERT_TRUE(icon) << c.m_text;
        EXPECT_STREQ(icon[0], c.m_colours == 4 ? "24 24 4 1" : "24 24 2 1") << c.m_text;
        std::string palette;
        // With one character per pixel, the first character of a colour line is the key that the
        // rows use for it.
        for (int i = 1; i <= c.m_colours; ++i) palette += icon[i][0];
        EXPECT_STREQ(icon[1], "  c None");
        EXPECT_STREQ(icon[2], ". c #000000");
        if (c.m_colours == 4) {
            EXPECT_STREQ(icon[3], "+ c #4B80B8");
            EXPECT_STREQ(icon[4], "@ c #3DC759");
        }
        std::set<char> used;
        for (int row = 0; row < 24; ++row) {
            // The rows follow the header and the colours: row 0 is icon[3] with two colours and
            // icon[5] with four.
            const char* line = icon[1 + c.m_colours + row];
            // Asserted, not just expected, because the loop below reads 24 characters from the
            // line.
            ASSERT_EQ(std::strlen(line), 24u) << c.m_text << " row " << row;
            for (int x = 0; x < 24; ++x) {
                EXPECT_NE(palette.find(line[x]), std::string::npos) << c.m_text << " row " << row;
                used.insert(line[x]);
            }
        }
        // A pixel outside the palette has already failed above, so an equal count means that each
        // colour is used at least once.
        EXPECT_EQ(used.size(), static_cast<std::size_t>(c.m_colours)) << c.m_text << ": every colour drawn";
    }
    for (const char* text : {"RV16", "Z16 Thunderbolt3", "Z8S", "Z8E-1U", "Z16S", "Brisolt3-16", "RV3C10"})
        EXPECT_FALSE(DeviceDefinition::GetDeviceFromModel(text)->GetDeviceIconXPM()) << text;
}

TEST(HubFactory, KindsThatCannotBeOpenedGiveNoHub) {
    using Type = common::ConnectionDescriptor::Type;
    // A refusal is an empty pointer, not an exception, also for a kind made from a bare number.
    for (const Type type : {Type::Null, Type::Socket, static_cast<Type>(9)})
        EXPECT_FALSE(api::Device::CreateInstance(common::ConnectionDescriptor(type, "/dev/pts/91")))
            << static_cast<int>(type);
}

TEST(HubFactory, SerialAndTestDescriptorsGiveAnInitialisedLocalHub) {
    using Type = common::ConnectionDescriptor::Type;
    for (const Type type : {Type::Serial, Type::UnitTest}) {
        const auto device = api::Device::CreateInstance(common::ConnectionDescriptor(type, "/nonexistent/tty"));
        ASSERT_TRUE(device);
        EXPECT_EQ(device->GetHubType(), api::HubType::Local);
        EXPECT_EQ(device->GetDescriptor().GetAddress(), "/nonexistent/tty");
        // Init started the link, which found no port there.
        EXPECT_TRUE(test::Eventually([&] {
            // The test itself never calls Init, so the error comes from a link that CreateInstance
            // started. It is polled for, as it need not be there when CreateInstance returns.
            return device->GetConnectionErrorCode() == boost::system::errc::no_such_file_or_directory;
        })) << device->GetConnectionErrorCode().message();
    }
}

TEST(HubFactory, DynamicDescriptorGivesACompositeHub) {
    common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Dynamic, "dock");
    descriptor.SetName("Dock:A:B");
    descriptor.SetDynamicAddresses("/nonexistent/ttyA", "/nonexistent/ttyB");
    const auto device = api::Device::CreateInstance(descriptor);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetHubType(), api::HubType::Dynamic);
    EXPECT_TRUE(dynamic_cast<api::DynamicDevice*>(device.get()));
    // Neither member address exists, so being activated does not mean that a member is connected.
    EXPECT_TRUE(device->IsActivated()) << "a composite hub opens its members at once";
    EXPECT_EQ(device->GetHardware(), "Fenwelt");
}

}  // namespace
