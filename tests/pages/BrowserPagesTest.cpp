// The configuration page and the API browser page of the running service in Chromium,
// driven by Selenium (pages.py), in a network of the test's own where the system allows
// one, so that nothing beyond this machine's loopback can be reached. A screenshot of
// each page is kept in the build folder's test-artefacts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "PrivateNetwork.h"
#include "RunningService.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;

class BrowserPages : public qdrm::test::ApiPort {
protected:
    void SetUp() override {
        std::string why;
        if (!qdrm::test::EnterPrivateNetwork(why)) std::fprintf(stderr, "no network of the test's own (%s)\n", why.c_str());
        ApiPort::SetUp();
        std::filesystem::create_directories(QDRM_ARTEFACTS);
    }

    // What pages.py reports of the page; skips the test when the browser cannot run it.
    rapidjson::Document Visit(const std::string& page, const std::string& screenshot) {
        ChildProcess script({"/usr/bin/python3", std::string(QDRM_PAGES_SCRIPT), page,
                             "http://127.0.0.1:" + std::to_string(m_port), std::string(QDRM_ARTEFACTS) + "/" + screenshot});
        const int status = script.Wait(240s);
        const std::string& output = script.Output();
        rapidjson::Document report;
        const std::size_t last = output.rfind("\n{");
        const std::string line = output.substr(last == std::string::npos ? 0 : last + 1);
        EXPECT_TRUE(qdrm::json::ParseJSONText(report, line) && report.IsObject()) << output;
        EXPECT_EQ(status, 0) << output;
        if (!report.IsObject()) report.SetObject();
        return report;
    }
};

std::vector<std::string> Texts(const rapidjson::Value& array) {
    std::vector<std::string> texts;
    for (const auto& item : array.GetArray()) texts.emplace_back(item.GetString());
    return texts;
}

TEST_F(BrowserPages, TheConfigurationFormChangesAndSavesTheSettings) {
    const rapidjson::Document report = Visit("config", "config-page.png");
    if (report.HasMember("skipped")) GTEST_SKIP() << report["skipped"].GetString();
    ASSERT_TRUE(report.HasMember("outcome")) << qdrm::json::ToString(report, false);
    EXPECT_EQ(Texts(report["fields"]), (std::vector<std::string>{"battery-updates", "battery-concurrency",
                                                                  "battery-frequency", "fix-apple", "logging",
                                                                  "certificate", "private-key"}));
    EXPECT_FALSE(report["wasLogging"].GetBool());
    EXPECT_STREQ(report["outcome"].GetString(), "Configuration Saved");
    EXPECT_TRUE(Texts(report["errors"]).empty());
    // The page shown again has the new values.
    EXPECT_TRUE(report["logging"].GetBool());
    EXPECT_STREQ(report["frequency"].GetString(), "30");

    // And they are saved: the log configuration at once, the settings file within a second.
    EXPECT_TRUE(std::filesystem::exists(ConfigFile()));
    rapidjson::Document settings;
    bool saved = false;
    for (int i = 0; i < 1000 && !saved; ++i) {
        saved = qdrm::json::ParseJSONText(settings, TempFolder::Read(Bin() / "QuendariumApiService.cfg")) &&
                settings.IsObject() && settings.HasMember("battery-update-frequency-seconds");
        if (!saved) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(saved);
    EXPECT_EQ(settings["battery-update-frequency-seconds"].GetInt(), 30);
}

TEST_F(BrowserPages, TheApiBrowserShowsEveryOperationOfTheDescriptionFromThisMachineAlone) {
    const rapidjson::Document report = Visit("swagger", "swagger-page.png");
    if (report.HasMember("skipped")) GTEST_SKIP() << report["skipped"].GetString();
    ASSERT_TRUE(report.HasMember("shown")) << qdrm::json::ToString(report, false);
    EXPECT_GT(report["described"].GetInt(), 40);
    EXPECT_EQ(report["shown"].GetInt(), report["described"].GetInt());
    EXPECT_TRUE(Texts(report["missing"]).empty()) << qdrm::json::ToString(report["missing"], false);
    EXPECT_TRUE(Texts(report["unexpected"]).empty()) << qdrm::json::ToString(report["unexpected"], false);
    EXPECT_TRUE(Texts(report["problems"]).empty()) << qdrm::json::ToString(report["problems"], false);
    EXPECT_STREQ(report["title"].GetString(), "Quendarium Hub API");
}

}  // namespace
