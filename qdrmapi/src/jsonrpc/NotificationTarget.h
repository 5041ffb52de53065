#pragma once
// What a queued notification holds of its connection: the JSON-RPC object while the
// connection takes notifications, nothing once it has shut down. Close waits for a
// notification that is being built and leaves the later ones nothing to do.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

class JsonRpcApi::NotificationTarget {
public:
    using Work = std::function<void(JsonRpcApi&)>;

    NotificationTarget(JsonRpcApi& api, const char* name) : m_name(name), m_api(&api) {}

    void Run(const Work& work) {
        std::lock_guard lock(m_mutex);
        if (m_api && !lib::TaskManager::m_shuttingDown.load()) work(*m_api);
    }
    void Close() {
        std::lock_guard lock(m_mutex);
        m_api = nullptr;
    }

    // Queues `work` for the target. One pool job ("DCC Notify <what>") takes everything
    // queued until it runs, in order: an event with a thousand subscribers costs one job,
    // not a thousand, and each connection gets its notifications in the order raised.
    static void Post(const std::shared_ptr<NotificationTarget>& target, const char* what, Work work);

private:
    const std::string m_name;
    std::mutex m_mutex;
    JsonRpcApi* m_api;
};

}  // namespace qdrm::api
