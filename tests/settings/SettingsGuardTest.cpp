// The settings guard in the form that sets single keys, which no route yet uses for a
// guarded key; the whole-file form is tried through the service's routes.
#include <gtest/gtest.h>

#include <string>

#include "qdrmlib/SettingsGuard.h"
#include "qdrmlib/json/JsonFile.h"

namespace {

using qdrm::lib::CheckSettingsChange;
using qdrm::lib::SettingsChangeForm;
using Reason = qdrm::lib::SettingsRefusal::Reason;

struct Case {
    const char* stored;
    const char* posted;
    bool mayChangeGuarded;
    Reason reason;
    const char* key;
};

TEST(SettingsGuard, SetKeysAreComparedExactlyAndUnnamedKeysStay) {
    const Case cases[] = {
        // A guarded key not named stays, named as it is it is no change.
        {R"({"client-queue-limit-mib": 4})", R"({"battery-update-enabled": true})", false, Reason::None, ""},
        {R"({"client-queue-limit-mib": 4})", R"({"client-queue-limit-mib": 4})", false, Reason::None, ""},
        // The same number as a fraction, or null (the default), changes it.
        {R"({"client-queue-limit-mib": 4})", R"({"client-queue-limit-mib": 4.0})", false, Reason::Guarded,
         "client-queue-limit-mib"},
        {R"({"client-queue-limit-mib": 4})", R"({"client-queue-limit-mib": null})", false, Reason::Guarded,
         "client-queue-limit-mib"},
        {R"({"client-queue-limit-mib": 4})", R"({"client-queue-limit-mib": 4.0})", true, Reason::WrongType,
         "client-queue-limit-mib"},
        {R"({"trusted-host-names": ["a"]})", R"({"trusted-host-names": ["a", 1]})", true, Reason::WrongType,
         "trusted-host-names"},
        // A value the reader does not take, left as it is, stays; settings that are no object are none.
        {R"({"console-width": "wide"})", R"({"console-width": "wide", "apple-fix": false})", false, Reason::None, ""},
        {"[]", R"({"battery-adb-server": "10.0.0.2:5037"})", false, Reason::Guarded, "battery-adb-server"},
        {"{}", R"({"x": [{"y": 1, "y": 1}]})", true, Reason::DuplicateKey, "y"},
    };
    for (const Case& c : cases) {
        rapidjson::Document stored, posted;
        ASSERT_TRUE(qdrm::json::ParseJSONText(stored, c.stored));
        ASSERT_TRUE(qdrm::json::ParseJSONText(posted, c.posted));
        const auto refusal = CheckSettingsChange(stored, posted, SettingsChangeForm::Members, c.mayChangeGuarded);
        EXPECT_EQ(refusal.m_reason, c.reason) << c.stored << " " << c.posted;
        EXPECT_EQ(refusal.m_key, c.key) << c.stored << " " << c.posted;
    }
}

}  // namespace
