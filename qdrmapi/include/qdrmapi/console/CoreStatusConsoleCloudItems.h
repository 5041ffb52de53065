#pragma once
// The status page's sections of the cloud inventory sync: the devices waiting to be
// posted, and what was posted last with the organisations' errors and heartbeats.
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "qdrmapi/console/CloudConsoleSource.h"
#include "qdrmapi/console/CoreStatusConsoleItem.h"

namespace qdrm::api {

// Pieces of `text` no longer than `width` where it can be helped: each breaks at the
// last blank within the width, else at the first blank after it, else right at the
// width. Every piece takes at least one character, so any width ends.
std::vector<std::string_view> WrapOnBlanks(std::string_view text, std::size_t width);

class CoreStatusConsoleCloudPending : public CoreStatusConsoleItem {
public:
    CoreStatusConsoleCloudPending(CoreStatusConsole& console, std::shared_ptr<const CloudConsoleSource> source)
        : CoreStatusConsoleItem(console), m_source(std::move(source)) {}
    bool IsExpandable() const override { return true; }
    void UpdateContent() override;

private:
    std::shared_ptr<const CloudConsoleSource> m_source;
};

class CoreStatusConsoleCloudStatus : public CoreStatusConsoleItem {
public:
    // Columns the error texts leave to the organisation names before them.
    static constexpr int kErrorIndent = 43;
    // The narrowest an error text is wrapped to, whatever the window.
    static constexpr std::size_t kMinimumWrap = 20;
    // A heartbeat older than this is shown in red.
    static constexpr std::chrono::seconds kLatePing{310};

    CoreStatusConsoleCloudStatus(CoreStatusConsole& console, std::shared_ptr<const CloudConsoleSource> source)
        : CoreStatusConsoleItem(console), m_source(std::move(source)) {}
    bool IsExpandable() const override { return true; }
    void UpdateContent() override;

private:
    void AddNode(const std::string& key, const CloudConsoleSource::PostedStatus& status,
                 std::chrono::system_clock::time_point now);

    std::shared_ptr<const CloudConsoleSource> m_source;
};

}  // namespace qdrm::api
