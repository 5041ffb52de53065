#pragma once
// A client of the running service that holds every hub of a rack open, as a lab's clients
// do: the service closes a hub that no handle holds and stops polling it, so a service
// left alone with its rack polls nothing. One handle per hub over one JSON stream, each
// used again before the service's idle limit (30 s) closes it.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "JsonStreamClient.h"
#include "ProcessUsage.h"

namespace qdrm::bench {

class HeldHubs {
public:
    using Clock = std::chrono::steady_clock;

    explicit HeldHubs(std::uint16_t port) : m_client(port) {}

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
    // spent meanwhile (from /proc), with the handles used every 20 s; -1 when a handle was lost.
    double CpuMsWhileHeld(pid_t pid, Clock::duration window) {
        const double before = test::CpuMs(pid);
        const auto start = Clock::now();
        bool held = true;
        for (auto next = start + kUseEvery; Clock::now() < start + window; next += kUseEvery) {
            std::this_thread::sleep_until(std::min(next, start + window));
            if (Clock::now() < start + window) held = Use() && held;
        }
        const double cpu = test::CpuMs(pid) - before;
        return held ? cpu : -1;
    }

private:
    static constexpr std::chrono::seconds kUseEvery{20};

    std::optional<std::string> Call(const std::string& method, const std::string& params) {
        const std::string id = std::to_string(++m_id);
        if (!m_client.Send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params +
                           "}"))
            return std::nullopt;
        return m_client.Next();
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

    test::JsonStreamClient m_client;
    std::vector<int> m_handles;
    int m_id = 0;
};

}  // namespace qdrm::bench
