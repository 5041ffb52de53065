#pragma once
// A client of the running service that holds every hub of a rack open, as a lab's clients
// do: the service closes a hub that no handle holds and stops polling it, so a service
// left alone with its rack polls nothing. One handle per hub over one JSON stream, each
// used again before the service's idle limit (30 s) closes it.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "JsonStreamClient.h"
#include "ProcessUsage.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::bench {

class HeldHubs {
public:
    using Clock = std::chrono::steady_clock;

    explicit HeldHubs(std::uint16_t port) : m_port(port) {}

    // Opens a handle on each hub, each tried again until the time is up (a hub is found
    // and read before it can be opened); false when one stayed closed.
    bool Open(const std::vector<std::string>& serials, std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        for (const std::string& serial : serials) {
            int handle = -1;
            while ((handle = ResultNumber("qdrm_connection_open", "[\"" + serial + "\"]")) < 0 && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (handle < 0) return false;
            m_handles.push_back(handle);
        }
        return true;
    }

    // Waits until the service lists every hub as "active"; false when one is not within the limit.
    bool WaitActive(const std::vector<std::string>& serials, std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            const auto reply = Call("qdrm_discover", R"(["all"])");
            rapidjson::Document document;
            bool all = reply && !document.Parse(reply->c_str()).HasParseError() && document.IsObject() &&
                       document.HasMember("result") && document["result"].IsObject();
            for (std::size_t i = 0; all && i < serials.size(); ++i) {
                const auto hub = document["result"].FindMember(serials[i].c_str());
                all = hub != document["result"].MemberEnd() && hub->value.IsObject() &&
                      hub->value.HasMember("Status") && hub->value["Status"] == "active";
            }
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    }

    // Uses every handle once (reads its hub's firmware version); false when one is gone.
    bool Use() {
        bool all = true;
        for (const int handle : m_handles) {
            const auto reply = Call("qdrm_connection_get", "[" + std::to_string(handle) + ", \"Firmware\"]");
            all = all && reply && reply->find("\"result\"") != std::string::npos;
        }
        return all;
    }

    // Holds the hubs open for `window` and returns the CPU time in ms that process `pid`
    // spent meanwhile (from /proc), with the handles used every 20 s; `held` tells whether
    // every use succeeded.
    double CpuMsWhileHeld(pid_t pid, Clock::duration window, bool& held) {
        const double before = test::CpuMs(pid);
        const auto start = Clock::now();
        held = true;
        for (auto next = start + kUseEvery; Clock::now() < start + window; next += kUseEvery) {
            std::this_thread::sleep_until(std::min(next, start + window));
            if (Clock::now() < start + window) held = Use() && held;
        }
        return test::CpuMs(pid) - before;
    }

private:
    static constexpr std::chrono::seconds kUseEvery{20};

    // One call and its reply; a connection that failed (the service not listening yet) is
    // made again by the next call.
    std::optional<std::string> Call(const std::string& method, const std::string& params) {
        if (!m_client || !m_client->Connected()) m_client = std::make_unique<test::JsonStreamClient>(m_port);
        const std::string id = std::to_string(++m_id);
        std::optional<std::string> reply;
        if (m_client->Send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params +
                           "}"))
            reply = m_client->Next(std::chrono::seconds(30));
        if (!reply) m_client.reset();
        return reply;
    }
    // The reply's "result" when it is a whole number; -1 otherwise.
    int ResultNumber(const std::string& method, const std::string& params) {
        const auto reply = Call(method, params);
        rapidjson::Document document;
        if (!reply || document.Parse(reply->c_str()).HasParseError() || !document.IsObject() ||
            !document.HasMember("result") || !document["result"].IsInt())
            return -1;
        return document["result"].GetInt();
    }

    const std::uint16_t m_port;
    std::unique_ptr<test::JsonStreamClient> m_client;
    std::vector<int> m_handles;
    int m_id = 0;
};

}  // namespace qdrm::bench
