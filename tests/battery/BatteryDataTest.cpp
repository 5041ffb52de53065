// The battery record: its texts, its change hash and its update.
#include <gtest/gtest.h>

#include <stdexcept>

#include "FakeBatteryRecords.h"
#include "qdrmapi/device/ICoreStatus.h"
#include "qdrmlib/CrashHandler.h"

namespace qdrm::test {
namespace {

using api::BatteryValues;

// A cast can give an enum a number that none of its names has. The lookups answer "none" for those
// below the range and above it, so a damaged value still gives a printable text.
TEST(BatteryData, TextsOfEveryValueAndNoneOutside) {
    EXPECT_EQ(api::GetTrustLevelString(api::TrustLevel::None), "none");
    EXPECT_EQ(api::GetTrustLevelString(static_cast<api::TrustLevel>(0)), "none");
    EXPECT_EQ(api::GetTrustLevelString(static_cast<api::TrustLevel>(9)), "none");
    EXPECT_EQ(api::GetTrustLevelString(api::TrustLevel::NotPaired), "not-paired");
    EXPECT_EQ(api::GetTrustLevelString(api::TrustLevel::Error), "error");
    EXPECT_EQ(api::GetBatteryChargingStatusString(static_cast<api::ChargingStatus>(0)), "none");
    EXPECT_EQ(api::GetBatteryChargingStatusString(static_cast<api::ChargingStatus>(6)), "none");
    EXPECT_EQ(api::GetBatteryChargingStatusString(api::ChargingStatus::NotCharging), "not-charging");
    EXPECT_EQ(api::GetBatteryHealthString(api::BatteryHealth::Worst), "worst");
    EXPECT_EQ(api::GetBatteryHealthString(static_cast<api::BatteryHealth>(-1)), "none");
    EXPECT_EQ(api::GetBatteryDataSourceString(api::BatteryDataSource::IMobileDevice), "imobiledevice");
}

TEST(BatteryData, CloudHashFollowsOnlyThePublishedValues) {
    // Two separately made records must agree, so the hash may not depend on addresses or on bytes
    // that were left unset.
    const std::uint64_t fresh = api::BatteryData::GetCloudStorageHash(BatteryValues());
    EXPECT_EQ(fresh, api::BatteryData::GetCloudStorageHash(BatteryValues()));
    // Stored by the cloud inventory: the same in every run.
    EXPECT_EQ(fresh, 0xB6A0D256F56D2652ull) << std::hex << fresh;

    // The flag says whether the change must move the hash. Captureless lambdas convert to the
    // plain function pointer in the table. A field newly added to the hash belongs here as true,
    // and one left out as false.
    const struct {
        const char* m_name;
        void (*m_change)(BatteryValues&);
        bool m_changes;
    } cases[] = {
        {"level", [](BatteryValues& v) { v.m_currentLevel = 1; }, true},
        {"charging", [](BatteryValues& v) { v.m_chargingStatus = api::ChargingStatus::Full; }, true},
        {"temperature", [](BatteryValues& v) { v.m_temperature = 30.5f; }, true},
        {"health percent", [](BatteryValues& v) { v.m_healthPercent = 93; }, true},
        {"device name", [](BatteryValues& v) { v.m_phoneIdentity = "Lab phone"; }, true},
        {"software", [](BatteryValues& v) { v.m_phoneSoftwareVersion = "17.1"; }, true},
        {"product type", [](BatteryValues& v) { v.m_phoneProductType = "iPhone12,1"; }, true},
        {"IMEI", [](BatteryValues& v) { v.m_imei = "354081001741634"; }, false},
        {"last error", [](BatteryValues& v) { v.m_lastError = "gone"; }, false},
        {"trust", [](BatteryValues& v) { v.m_trustLevel = api::TrustLevel::Paired; }, false},
        {"storage", [](BatteryValues& v) { v.m_totalDataCapacity = 5; }, false},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps the changes from adding up, so a wrong result points
        // at one field.
        BatteryValues changed;
        c.m_change(changed);
        EXPECT_EQ(api::BatteryData::GetCloudStorageHash(changed) != fresh, c.m_changes) << c.m_name;
    }
    BatteryValues positive, negative;
    positive.m_temperature = 0.0f;
    // The two zeros compare equal but differ in their sign bit, so hashing the raw bits would
    // report a change where there is none.
    negative.m_temperature = -0.0f;
    EXPECT_EQ(api::BatteryData::GetCloudStorageHash(positive), api::BatteryData::GetCloudStorageHash(negative));
}

class ShuttingDown : public api::ICoreStatus {
public:
    bool IsShuttingDown() const override { return true; }
};

TEST(BatteryData, QueryPublishesItsValuesWholeAndNothingWhileTheServiceStops) {
    FakeBatteryData record(api::USBDeviceType::Android, "R58M");
    // The function gets a working copy. Calling Values() from inside it shows both that the old
    // level of 0 is still published and that a running update does not block readers.
    record.m_query = [&record](BatteryValues& values) {
        // Readers see the values before the update until it ends.
        EXPECT_TRUE(record.IsQueryRunning());
        EXPECT_EQ(record.Values().m_currentLevel, 0);
        values.m_currentLevel = 70;
        values.m_phoneIdentity = "Lab phone";
        return true;
    };
    EXPECT_TRUE(record.Query());
    EXPECT_FALSE(record.IsQueryRunning());
    EXPECT_EQ(record.Values().m_currentLevel, 70);
    const auto queried = record.GetLastQueryTime();
    EXPECT_NE(queried, api::BatteryData::SteadyTime{});

    // The status is shared by the whole process, so it is reset right after the refused query;
    // later tests could not update a record otherwise.
    api::ICoreStatus::SetCurrent(std::make_shared<ShuttingDown>());
    record.m_query = [](BatteryValues& values) {
        values.m_currentLevel = 1;
        return true;
    };
    EXPECT_FALSE(record.Query());
    api::ICoreStatus::SetCurrent(nullptr);
    // A refused query leaves the time alone as well. Had the function run, the level would be 1.
    EXPECT_EQ(record.GetLastQueryTime(), queried);
    EXPECT_EQ(record.Values().m_currentLevel, 70);
}

TEST(BatteryData, AValueOutOfRangeFailsTheUpdateWithItsReason) {
    FakeBatteryData record;
    record.Change([](BatteryValues& values) { values.m_lastError = "earlier"; });
    record.m_query = [](BatteryValues& values) -> bool {
        // Set before the throw, and expected in the record afterwards: what was read up to the
        // failure is published.
        values.m_currentLevel = 5;
        throw std::range_error("narrowing_error");
    };
    EXPECT_FALSE(record.Query());
    const BatteryValues values = record.Values();
    // The message of the exception is appended to the text that was already there, with a comma
    // between them.
    EXPECT_EQ(values.m_lastError, "earlier, narrowing_error");
    EXPECT_EQ(values.m_currentLevel, 5);
    EXPECT_NE(values.m_lastQueryTime, api::BatteryData::SteadyTime{});
}

// A job that crashes is abandoned where it stands (the crash handler jumps back to its
// worker): the update never ends, and still counts for the monitor's schedule, which
// would otherwise take the device for one never read and try again at once.
TEST(BatteryData, AnUpdateAbandonedHalfWayCountsForTheSchedule) {
    FakeBatteryData record(api::USBDeviceType::Android, "R58M");
    EXPECT_EQ(record.GetLastAttemptTime(), api::BatteryData::SteadyTime{});
    // The jump leaves Query without a return or an exception, so no code after the call runs, nor
    // does a catch block. That is why the attempt has to be noted before the reading starts.
    record.m_query = [](BatteryValues&) -> bool { siglongjmp(*lib::tl_jmpBufData, 1); };
    EXPECT_FALSE(lib::RunGuarded([&] { record.Query(); }));
    EXPECT_EQ(record.GetLastQueryTime(), api::BatteryData::SteadyTime{}) << "it never ended";
    const auto attempted = record.GetLastAttemptTime();
    EXPECT_NE(attempted, api::BatteryData::SteadyTime{});

    record.m_query = [](BatteryValues&) { return true; };
    EXPECT_TRUE(record.Query());
    EXPECT_GT(record.GetLastAttemptTime(), attempted);
    // The attempt time moves twice in an update that finishes: at its start, and again to the
    // query time at its end.
    EXPECT_EQ(record.GetLastAttemptTime(), record.GetLastQueryTime()) << "a finished update counts from its end";
}

}  // namespace
}  // namespace qdrm::test
