#pragma once
// What a queued notification job holds of its connection: the JSON-RPC object while
// the connection takes notifications, nothing once it has shut down. Close waits for a
// job that is running and leaves the later ones nothing to do.
#include <memory>
#include <mutex>
#include <string>

#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

class JsonRpcApi::NotificationTarget {
public:
    NotificationTarget(JsonRpcApi& api, const char* name) : m_name(name), m_api(&api) {}

    template <typename Work>
    void Run(Work&& work) {
        std::lock_guard lock(m_mutex);
        if (m_api && !lib::TaskManager::m_shuttingDown.load()) work(*m_api);
    }
    void Close() {
        std::lock_guard lock(m_mutex);
        m_api = nullptr;
    }

    // Runs `work` as the pool job "[<connection>] DCC Notify <what>".
    template <typename Work>
    static void Post(const std::shared_ptr<NotificationTarget>& target, const char* what, Work work) {
        lib::TaskManager::Add([target, work = std::move(work)] { target->Run(work); }, "[%s] DCC Notify %s",
                              target->m_name.c_str(), what);
    }

private:
    const std::string m_name;
    std::mutex m_mutex;
    JsonRpcApi* m_api;
};

}  // namespace qdrm::api
