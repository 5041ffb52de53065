// The hub model catalogue. Every model is one row of constants; the classes name the
// rows, and MarwenC4 adds its Power Delivery options.
#include "qdrmapi/device/DeviceDefinition.h"

#include "HubIcons.h"

namespace qdrm::api {

namespace {

// The page given for a model whose row leaves m_webPage empty.
constexpr std::string_view kOverviewPage = "https://www.quendarium.com/hubs/";

// The rows below fill this by position, so a new field must be added at the same place in each of
// them. The rows are constants with static storage, which keeps the views and references into them
// valid.
struct ModelConstants {
    std::string_view m_name;
    std::string_view m_shortName;
    // Null for a model without an icon, as in the Brisolt and Z rows; whoever draws it has to
    // check.
    const char* const* m_icon;
    std::string_view m_webPage;  // empty: the overview page
    // Lowest and highest voltage. Both are equal where the output is fixed, as in {5.2f, 5.2f}.
    DeviceDefinition::FloatRange m_portVolts;
    std::int32_t m_portMilliAmps;
    DeviceDefinition::FloatRange m_temperature;
    std::pair<std::uint8_t, std::uint8_t> m_humidity;
    std::array<std::int32_t, 3> m_dimensions;
    ConnectorType m_portType;
    ConnectorType m_hostPortType;
    USBSpeed m_portSpeed;
    USBSpeed m_hubBandwidth;
    std::int32_t m_hubMaxWatts;
};

constexpr USBSpeed kNoSpeed{0, 0};
// The first number can't be compared alone: 480 with USB 2 means megabits per second, while 5, 10
// and 40 with 3 mean gigabits.
constexpr USBSpeed kHighSpeed{480, 2};
constexpr USBSpeed k5Gbps{5, 3};
constexpr USBSpeed k10Gbps{10, 3};
constexpr USBSpeed k40Gbps{40, 3};
constexpr std::pair<std::uint8_t, std::uint8_t> kHumidity{5, 95};
using C = ConnectorType;

// Turns one row of constants into the DeviceDefinition interface. Getters that take a port number
// ignore it, since a row describes all ports of a model as alike; a number beyond the last port
// gets the same answer.
class CatalogueModel : public DeviceDefinition {
public:
    // Keeps a reference, not a copy, so the row must outlive the model. A temporary must not be
    // passed here.
    explicit CatalogueModel(const ModelConstants& constants) : m_constants(constants) {}

    std::string_view GetName() const override { return m_constants.m_name; }
    std::string_view GetShortName() const override { return m_constants.m_shortName; }
    const char* const* GetDeviceIconXPM() const override { return m_constants.m_icon; }
    // An empty page in the row falls back to the base class, so Kestrin8 answers with the overview
    // page and Velquor8S with its own.
    std::string_view GetWebPage() const override {
        return m_constants.m_webPage.empty() ? DeviceDefinition::GetWebPage() : m_constants.m_webPage;
    }
    FloatRange GetPortOutputVoltage() const override { return m_constants.m_portVolts; }
    std::int32_t GetPortOutputMilliAmps() const override { return m_constants.m_portMilliAmps; }
    FloatRange GetOperatingTemperatureRange() const override { return m_constants.m_temperature; }
    std::pair<std::uint8_t, std::uint8_t> GetHumidityRange() const override { return m_constants.m_humidity; }
    std::array<std::int32_t, 3> GetDimensions() const override { return m_constants.m_dimensions; }
    ConnectorType GetPortType(std::int32_t) const override { return m_constants.m_portType; }
    ConnectorType GetHostPortType(std::int32_t) const override { return m_constants.m_hostPortType; }
    USBSpeed GetPortSpeed(std::int32_t) const override { return m_constants.m_portSpeed; }
    USBSpeed GetHubBandwidth() const override { return m_constants.m_hubBandwidth; }
    std::int32_t GetHubMaxPowerOutputWatts() const override { return m_constants.m_hubMaxWatts; }

private:
    const ModelConstants& m_constants;
};

// clang-format off
constexpr ModelConstants kKestrin8{"Kestrin8 Charger", "Kestrin8", icons::Kestrin8_24_Colour_xpm, {},
    {5.2f, 5.2f}, 2100, {0, 35}, kHumidity, {165, 70, 40}, C::USBTypeA, C::USBTypeA, kNoSpeed, kNoSpeed, 164};
constexpr ModelConstants kVelquor8S{"Velquor8S", "VQ8S", icons::VQ8S_24_xpm, "https://www.quendarium.com/hubs/velquor8s/",
    {5.2f, 5.2f}, 2100, {0, 35}, kHumidity, {198, 73, 40}, C::USBTypeA, C::USBTypeA, kHighSpeed, kHighSpeed, 164};
constexpr ModelConstants kVelquor15S{"Velquor15S", "VQ15S", icons::VQ15S_24_xpm, "https://www.quendarium.com/hubs/velquor15s/",
    {5.2f, 5.2f}, 2100, {0, 35}, kHumidity, {198, 73, 40}, C::USBTypeA, C::USBTypeA, kHighSpeed, kHighSpeed, 164};
constexpr ModelConstants kTarnvex15{"Tarnvex15", "TX15", icons::QS15_24_xpm, "https://www.quendarium.com/hubs/tarnvex15/",
    {5.2f, 5.2f}, 2100, {0, 35}, kHumidity, {198, 73, 40}, C::USB3TypeA, C::USB3TypeA, k5Gbps, k5Gbps, 164};
// The voltage range spans what Power Delivery can offer on a port; the single steps are listed in
// the MarwenC4 class below.
constexpr ModelConstants kMarwenC4{"Marwen-C4", "Marwen-C4", icons::MW4_24_xpm, "https://www.quendarium.com/hubs/marwen-c4/",
    {5.0f, 20.0f}, 3000, {0, 35}, kHumidity, {132, 106, 34}, C::USBTypeC, C::USBTypeC, k5Gbps, k5Gbps, 200};
// Bandwidth to the host and speed of a port are separate facts: here the host side runs at 10 Gbps
// while each port is a 480 Mbps one.
constexpr ModelConstants kBrisoltZ16S{"Brisolt2-16", "Brisolt2-16", nullptr, {},
    {5.2f, 5.2f}, 2400, {0, 35}, kHumidity, {310, 120, 80}, C::USBTypeA, C::Thunderbolt2, kHighSpeed, k10Gbps, 200};
constexpr ModelConstants kBrisolt3Z16S{"Brisolt3-A16", "RV3-A16", nullptr, {},
    {5.2f, 5.2f}, 2400, {0, 35}, kHumidity, {310, 120, 80}, C::USBTypeA, C::Thunderbolt3, k5Gbps, k40Gbps, 200};
constexpr ModelConstants kZ8S1U{"Z8S-1U", "Z8S-1U", nullptr, "https://www.quendarium.com/hubs/z8s-1u/",
    {5.2f, 5.2f}, 2100, {0, 35}, kHumidity, {482, 270, 42}, C::USBTypeA, C::USBTypeA, kHighSpeed, kHighSpeed, 164};
constexpr ModelConstants kZ8E1U{"Ostrafil", "Z8E-1U", nullptr, "https://www.quendarium.com/hubs/ostrafil/",
    {5.2f, 5.2f}, 2100, {0, 35}, kHumidity, {482, 270, 42}, C::USBTypeA, C::USBTypeA, kHighSpeed, kHighSpeed, 164};
constexpr ModelConstants kZ16S{"Z16S", "Z16S", nullptr, {},
    {5.2f, 5.2f}, 2100, {0, 35}, kHumidity, {482, 270, 42}, C::USBTypeA, C::USBTypeA, kHighSpeed, kHighSpeed, 164};
constexpr ModelConstants kBrisolt316{"Brisolt3-16", "RV3-16", nullptr, "https://www.quendarium.com/hubs/brisolt3-16/",
    {5.2f, 5.2f}, 2400, {0, 35}, kHumidity, {430, 370, 43}, C::USB3TypeA, C::Thunderbolt3, k5Gbps, k40Gbps, 200};
// The only row whose temperature range starts at 10 instead of 0, and the one with the lowest hub
// output, 150 watts.
constexpr ModelConstants kRV3C10{"Brisolt3-C10", "RV3-C10", nullptr, "https://www.quendarium.com/hubs/brisolt3-c10/",
    {5.2f, 5.2f}, 3000, {10, 35}, kHumidity, {193, 136, 34}, C::USBTypeC, C::Thunderbolt3, k5Gbps, k40Gbps, 150};
// clang-format on

#define QDRM_CATALOGUE_MODEL(Class, constants)               \
    class Class final : public CatalogueModel {              \
    public:                                                  \
        Class() : CatalogueModel(constants) {}               \
    };

// Each use makes a class that can be built without arguments, which Make needs. A new model takes
// a row, a line here and at least one entry in kAcceptedTexts.
QDRM_CATALOGUE_MODEL(Kestrin8, kKestrin8)
QDRM_CATALOGUE_MODEL(Velquor8S, kVelquor8S)
QDRM_CATALOGUE_MODEL(Velquor15S, kVelquor15S)
QDRM_CATALOGUE_MODEL(Tarnvex15, kTarnvex15)
QDRM_CATALOGUE_MODEL(BrisoltZ16S, kBrisoltZ16S)
QDRM_CATALOGUE_MODEL(Brisolt3Z16S, kBrisolt3Z16S)
QDRM_CATALOGUE_MODEL(Z8S1U, kZ8S1U)
QDRM_CATALOGUE_MODEL(Z8E1U, kZ8E1U)
QDRM_CATALOGUE_MODEL(Z16S, kZ16S)
QDRM_CATALOGUE_MODEL(Brisolt316, kBrisolt316)
QDRM_CATALOGUE_MODEL(RV3C10, kRV3C10)
#undef QDRM_CATALOGUE_MODEL

// The one model with USB Power Delivery.
class MarwenC4 final : public CatalogueModel {
public:
    // Written out instead of made by the macro because it overrides the Power Delivery getters as
    // well.
    MarwenC4() : CatalogueModel(kMarwenC4) {}
    std::int32_t GetPowerDeliveryVersion() const override { return 2; }
    std::int32_t GetPowerDeliverySinglePortOutputWatts() const override { return 60; }
    // Not paired by position with the wattages below: there are five voltages and four wattages.
    std::vector<std::int32_t> GetPowerDeliveryVoltageOptions() const override { return {5, 9, 12, 15, 20}; }
    // At the row's 3000 mA, 5, 9, 15 and 20 volts give 15, 27, 45 and 60 watts. The last equals
    // the single port limit above, so the two must be changed together.
    std::vector<std::int32_t> GetPowerDeliveryWattageOptions() const override { return {15, 27, 45, 60}; }
};

// One function per model, all with the same signature, so that the table below can hold plain
// pointers to them and stay a compile-time constant.
template <typename Model>
std::unique_ptr<DeviceDefinition> Make() {
    return std::make_unique<Model>();
}

// Pairs a model text with the function that builds its definition; no object exists until a text
// has matched.
struct AcceptedText {
    std::string_view m_text;
    std::unique_ptr<DeviceDefinition> (*m_make)();
};

// Several texts may lead to one model, as "MW4" and "Marwen-C4" do. The names in the rows are not
// accepted by themselves: only texts listed here are found. Each text occurs once, so the order of
// the entries does not matter.
constexpr AcceptedText kAcceptedTexts[] = {
    {"Kestrin8 Charger", Make<Kestrin8>},
    {"VQ8S", Make<Velquor8S>},         {"Velquor8S", Make<Velquor8S>},
    {"VQ15S", Make<Velquor15S>},       {"Velquor15S", Make<Velquor15S>},
    {"QS15-USB3", Make<Tarnvex15>},    {"Tarnvex15", Make<Tarnvex15>},
    {"MW4", Make<MarwenC4>},           {"Marwen4", Make<MarwenC4>},
    {"Marwen-4", Make<MarwenC4>},      {"Marwen-C4", Make<MarwenC4>},
    {"RV16", Make<BrisoltZ16S>},       {"Z16 Thunderbolt", Make<BrisoltZ16S>},
    {"Brisolt2-16", Make<BrisoltZ16S>},
    {"Z16 Thunderbolt3", Make<Brisolt3Z16S>},
    {"Z8S", Make<Z8S1U>},              {"Z8S-1U", Make<Z8S1U>},
    {"Z8S-EXT", Make<Z8S1U>},
    {"Z8E-1U", Make<Z8E1U>},
    {"Z16S", Make<Z16S>},              {"Z16S-RM", Make<Z16S>},
    {"Brisolt3-16", Make<Brisolt316>},
    {"RV3C10", Make<RV3C10>},          {"RV3-C10", Make<RV3C10>},
    {"Brisolt3-C10", Make<RV3C10>},
};

}  // namespace

std::string_view DeviceDefinition::GetWebPage() const { return kOverviewPage; }

// The text must match an entry exactly, including case. Each call builds a new object that the
// caller owns; an unknown or empty text gives null, so the result has to be checked.
std::unique_ptr<DeviceDefinition> DeviceDefinition::GetDeviceFromModel(std::string_view model) {
    for (const AcceptedText& accepted : kAcceptedTexts)
        if (accepted.m_text == model) return accepted.m_make();
    return nullptr;
}

}  // namespace qdrm::api
