// The real service against a rack of simulated hubs, each going through another
// hiccup at the same time: silences of 3.5 s and 30 s, garbage, a reboot that loses its
// input, a bootloader prompt, prompts that cannot be brought up, a link reset in the
// middle of the reads that follow an activation, unplug and return, 20 MB without a
// line end and slow replies. Once each fault ends, the hub's port data follow the hub
// again (within 5 s on a machine that is not overloaded: the test prints the times, and
// allows more), and its status says meanwhile what happens.
#include <array>
#include <atomic>
#include <cstdio>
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
    // listed (a missing or locked one), and the reply itself when it is no list.
    std::string Listed(const std::string& serial, const char* field) const {
        const std::string reply = Result("qdrm_discover", R"(["all"])");
        rapidjson::Document all;
        if (!json::ParseJSONFileText(all, reply) || !all.IsObject() || all.HasMember("code")) return reply;
        if (!all.HasMember(serial.c_str()) || !all[serial.c_str()].HasMember(field) ||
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
    // Keeps the hub in use for `duration`.
    void Meanwhile(std::size_t hub, std::chrono::milliseconds duration) const {
        const auto until = Clock::now() + duration;
        while (Clock::now() < until) {
            Get(hub, "Firmware");
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    }
    // Keeps the hub in use until the list of hubs shows it with `status`, at most for
    // `limit`; a failure names the statuses seen and when. The list may take seconds to
    // answer (it waits for hubs that are being read), so the fault that leads to the
    // status lasts until the status has been seen.
    testing::AssertionResult Becomes(std::size_t hub, const std::string& status, std::chrono::milliseconds limit) const {
        std::string seen;
        const auto start = Clock::now();
        while (Clock::now() - start < limit) {
            Get(hub, "Firmware");
            const std::string now = Status(Serial(hub));
            if (now == status) return testing::AssertionSuccess();
            seen += " " + now + " at " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) +
                    " ms;";
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        return testing::AssertionFailure() << "not " << status << " within " << limit.count() << " ms, seen:" << seen;
    }
    // The hub's port 1 takes a new current on the simulator: success when the service
    // reports it within `limit`; a failure names what it reported last, and the status.
    // The hub follows within a few seconds; the limit is that of a loaded machine, and
    // the time taken is kept for the test's output. A hub that reboots leaves the USB
    // tree for a second and is read again on its return, which a loaded service may see
    // only seconds later: it is given longer.
    testing::AssertionResult Follows(std::size_t hub, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const int milliAmps = 100 + static_cast<int>(hub) * 10 + m_round.fetch_add(1) * 1000;
        HubControl(hub, "port 1 attach " + std::to_string(milliAmps));
        const std::string want = std::to_string(milliAmps);
        std::string last;
        const auto start = Clock::now();
        if (!Within(limit, [&] { return (last = Get(hub, "Port.1.Current_mA")) == want; }))
            return testing::AssertionFailure() << "port 1 still " << last << " mA instead of " << want << " after "
                                               << limit.count() << " ms; status " << Status(Serial(hub));
        m_followedAfter[hub - 1] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return testing::AssertionSuccess();
    }

    static constexpr std::chrono::seconds kAfterReboot{30};

    std::mutex m_rackMutex;
    std::vector<std::string> m_handles;  // by hub, from 1
    std::atomic<int> m_round{1};
    // By hub, from 1: how long the hub took to follow once its fault had ended.
    std::array<std::chrono::milliseconds, 10> m_followedAfter{};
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
             const auto start = Clock::now();
             EXPECT_TRUE(Becomes(hub, "unresponsive", 30s));
             Meanwhile(hub, std::chrono::duration_cast<std::chrono::milliseconds>(start + 30s - Clock::now()));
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
             EXPECT_TRUE(Follows(hub, kAfterReboot));
         }},
        {"bootloader prompt",
         [&](std::size_t hub) {
             // The hub falls into its bootloader; the service asks who it is and reboots it.
             HubControl(hub, "prompt boot");
             EXPECT_TRUE(Follows(hub, kAfterReboot));
         }},
        {"garbage of 10 s, the prompt cannot be brought up (unresponsive)",
         [&](std::size_t hub) {
             HubControl(hub, "fault garbage on");
             const auto start = Clock::now();
             EXPECT_TRUE(Becomes(hub, "unresponsive", 30s));
             Meanwhile(hub, std::chrono::duration_cast<std::chrono::milliseconds>(start + 10s - Clock::now()));
             EXPECT_EQ(Status(Serial(hub)), "unresponsive");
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
             // The identity is read again; the list may take seconds to answer.
             EXPECT_TRUE(Within(20s, [&] { return Listed(serial, "Firmware") == "1.80"; })) << Listed(serial, "Firmware");
             EXPECT_TRUE(Follows(hub));
         }},
        {"unplug and return",
         [&](std::size_t hub) {
             Control("unplug " + std::to_string(hub));
             // A missing hub leaves the list (which may take seconds to answer).
             EXPECT_TRUE(Within(30s, [&] { return Status(Serial(hub)) == "<not listed>"; }));
             Control("plug " + std::to_string(hub));
             EXPECT_TRUE(Follows(hub));
         }},
        {"20 MB without a line end",
         [&](std::size_t hub) {
             HubControl(hub, "flood 20000000");
             EXPECT_TRUE(Follows(hub, 30s));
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
            // The list follows the USB tree, which may show a hub's leaving and return
            // (a reboot's) seconds after the hub answered again on its terminal.
            EXPECT_TRUE(Becomes(i + 1, "active", 30s));
        });
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < m_hubs; ++i)
        std::printf("%s: followed again after %lld ms\n", scenarios[i].name,
                    static_cast<long long>(m_followedAfter[i].count()));
    // The service held through all of it.
    EXPECT_EQ(Result("qdrm_apiversion", "[]").substr(0, 1), "[");
}

}  // namespace
}  // namespace qdrm::test
