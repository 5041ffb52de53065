// The real service against a rack of simulated hubs, each going through another
// hiccup at the same time: silences of 3.5 s and 30 s, garbage, a reboot that loses its
// input, a bootloader prompt, prompts that cannot be brought up, a link reset in the
// middle of the reads that follow an activation, unplug and return, 20 MB without a
// line end and slow replies. Once each fault ends, the hub's port data follow the hub
// again within 5 s, and its status says meanwhile what happens.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "RackService.h"
#include "RunningService.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::test {
namespace {

using Clock = std::chrono::steady_clock;

class RackRecovery : public RackService {
protected:
    RackRecovery() {
        m_hubs = 10;
        m_portsPerHub = 8;
    }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        for (std::size_t i = 1; i <= m_hubs; ++i) {
            const std::string serial = Serial(i);
            ASSERT_TRUE(Eventually([&] { return Status(serial) == "active"; })) << serial << ": " << Status(serial);
            // A handle keeps the hub open while it is used (every half second at least).
            const std::string handle = Result("qdrm_connection_open", "[\"" + serial + "\"]");
            ASSERT_FALSE(handle.empty() || handle.find_first_not_of("0123456789") != std::string::npos) << handle;
            m_handles.push_back(handle);
        }
    }

    static std::string Serial(std::size_t hub) {
        char text[16];
        std::snprintf(text, sizeof text, "SIM%05zu", hub);
        return text;
    }
    std::string Result(const std::string& method, const std::string& params) const {
        return JsonRpcResult(m_port, method, params);
    }
    std::string Get(std::size_t hub, const std::string& key) const {
        return Result("qdrm_connection_get", "[" + m_handles[hub - 1] + ", \"" + key + "\"]");
    }
    // A field of the hub in the list of hubs; "<not listed>" for a hub that is not
    // listed (a missing or locked one).
    std::string Listed(const std::string& serial, const char* field) const {
        rapidjson::Document all;
        if (!json::ParseJSONFileText(all, Result("qdrm_discover", R"(["all"])")) || !all.IsObject() ||
            !all.HasMember(serial.c_str()) || !all[serial.c_str()].HasMember(field) ||
            !all[serial.c_str()][field].IsString())
            return "<not listed>";
        return all[serial.c_str()][field].GetString();
    }
    std::string Status(const std::string& serial) const { return Listed(serial, "Status"); }
    // A control line for the rack, from any thread: done once the rack answered.
    void Control(const std::string& line) {
        std::lock_guard lock(m_rackMutex);
        const std::string answer = Tell(line);
        EXPECT_EQ(answer.substr(0, 2), "ok") << line << ": " << answer;
    }
    void HubControl(std::size_t hub, const std::string& line) { Control("hub " + std::to_string(hub) + " " + line); }

    // Waits, asking every 100 ms, until `done` holds; false after `limit`.
    static bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        const auto until = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    // Keeps the hub in use for `duration`, and tells whether its status was `status` at
    // some point of it.
    bool Meanwhile(std::size_t hub, std::chrono::milliseconds duration, const std::string& status = {}) const {
        bool seen = status.empty();
        const auto until = Clock::now() + duration;
        while (Clock::now() < until) {
            Get(hub, "Firmware");
            seen = seen || Status(Serial(hub)) == status;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        return seen;
    }
    // The hub's port 1 takes a new current on the simulator: true when the service
    // reports it within `limit`.
    bool Follows(std::size_t hub, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const int milliAmps = 100 + static_cast<int>(hub) * 10 + m_round.fetch_add(1) * 1000;
        HubControl(hub, "port 1 attach " + std::to_string(milliAmps));
        const std::string want = std::to_string(milliAmps);
        return Within(limit, [&] { return Get(hub, "Port.1.Current_mA") == want; });
    }

    std::mutex m_rackMutex;
    std::vector<std::string> m_handles;  // by hub, from 1
    std::atomic<int> m_round{1};
};

TEST_F(RackRecovery, EveryHubFollowsItsHubAgainAfterEachHiccup) {
    struct Scenario {
        const char* name;
        std::function<void(std::size_t)> run;
    };
    using namespace std::chrono_literals;
    const Scenario scenarios[] = {
        {"silence of 3.5 s",
         [&](std::size_t hub) {
             HubControl(hub, "fault silent on");
             Meanwhile(hub, 3500ms);
             HubControl(hub, "fault silent off");
             EXPECT_TRUE(Follows(hub));
         }},
        {"silence of 30 s, the prompt cannot be brought up (not responding)",
         [&](std::size_t hub) {
             HubControl(hub, "fault silent on");
             EXPECT_TRUE(Meanwhile(hub, 30s, "unresponsive"));
             EXPECT_EQ(Status(Serial(hub)), "unresponsive");
             HubControl(hub, "fault silent off");
             EXPECT_TRUE(Follows(hub));
         }},
        {"garbage burst",
         [&](std::size_t hub) {
             HubControl(hub, "fault garbage on");
             Meanwhile(hub, 3s);
             HubControl(hub, "fault garbage off");
             EXPECT_TRUE(Follows(hub));
         }},
        {"reboot that loses its input",
         [&](std::size_t hub) {
             EXPECT_EQ(Result("qdrm_connection_set", "[\"" + Serial(hub) + "\", \"Reboot\", true]"), "true");
             Meanwhile(hub, 500ms);
             EXPECT_TRUE(Follows(hub));
         }},
        {"bootloader prompt",
         [&](std::size_t hub) {
             // The hub falls into its bootloader; the service asks who it is and reboots it.
             HubControl(hub, "prompt boot");
             EXPECT_TRUE(Follows(hub, 10s));
         }},
        {"garbage of 10 s, the prompt cannot be brought up (unresponsive)",
         [&](std::size_t hub) {
             HubControl(hub, "fault garbage on");
             EXPECT_TRUE(Meanwhile(hub, 10s, "unresponsive"));
             HubControl(hub, "fault garbage off");
             EXPECT_TRUE(Follows(hub));
         }},
        {"link reset during the reads after an activation",
         [&](std::size_t hub) {
             const std::string serial = Serial(hub);
             EXPECT_EQ(Result("qdrm_connection_closeandlock", "[\"" + serial + "\"]"), "true");
             EXPECT_EQ(Get(hub, "Firmware"), R"({"code":-10016,"message":"Hub is locked"})");
             HubControl(hub, "identity firmware 1.80");
             // Each identity reply comes after the 2 s the service waits: the late reply
             // meets the next command and the link is reset, again and again.
             HubControl(hub, "fault delay 2500 id");
             EXPECT_EQ(Result("qdrm_connection_unlock", "[7, \"" + serial + "\"]"), "true");
             Meanwhile(hub, 6s);
             HubControl(hub, "fault delay 0 id");
             EXPECT_TRUE(Within(5s, [&] { return Listed(serial, "Firmware") == "1.80"; })) << Listed(serial, "Firmware");
             EXPECT_TRUE(Follows(hub));
         }},
        {"unplug and return",
         [&](std::size_t hub) {
             Control("unplug " + std::to_string(hub));
             // A missing hub leaves the list.
             EXPECT_TRUE(Within(10s, [&] { return Status(Serial(hub)) == "<not listed>"; }));
             Control("plug " + std::to_string(hub));
             EXPECT_TRUE(Follows(hub));
         }},
        {"20 MB without a line end",
         [&](std::size_t hub) {
             HubControl(hub, "flood 20000000");
             EXPECT_TRUE(Follows(hub, 15s));
         }},
        {"slow replies",
         [&](std::size_t hub) {
             HubControl(hub, "fault delay 2500");
             Meanwhile(hub, 6s);
             HubControl(hub, "fault delay 0");
             EXPECT_TRUE(Follows(hub));
         }},
    };
    ASSERT_EQ(std::size(scenarios), m_hubs);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < m_hubs; ++i)
        threads.emplace_back([&, i] {
            SCOPED_TRACE(scenarios[i].name);
            scenarios[i].run(i + 1);
            EXPECT_EQ(Status(Serial(i + 1)), "active");
        });
    for (std::thread& thread : threads) thread.join();
    // The service held through all of it.
    EXPECT_EQ(Result("qdrm_apiversion", "[]").front(), '[');
}

}  // namespace
}  // namespace qdrm::test
