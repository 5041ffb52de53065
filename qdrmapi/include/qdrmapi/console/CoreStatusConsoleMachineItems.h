#pragma once
// The read-only sections of the status page that show the service's machinery: API
// connections, JSON-RPC hub handles, every live hub handle, the USB tree, the phones'
// batteries, pending timers and the job pool.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qdrmapi/console/CoreStatusConsoleItem.h"

namespace qdrm::api {

// A time still to run: red below 5 s, yellow below 10 s, green from 10 s.
const char* TimeLeftColour(std::chrono::nanoseconds left);
// A time a job has run: green up to 5 s, yellow over 5 s, red over 10 s.
const char* RunTimeColour(std::chrono::nanoseconds run);
// "all" for every notification kind, else the kinds' names in yellow, joined by ", ".
std::string NotificationNames(std::uint32_t mask);

class CoreStatusConsoleItemAPIConnections : public CoreStatusConsoleItem {
public:
    using CoreStatusConsoleItem::CoreStatusConsoleItem;
    bool IsExpandable() const override;
    void UpdateContent() override;
};

class CoreStatusConsoleItemAPIHubHandles : public CoreStatusConsoleItem {
public:
    using CoreStatusConsoleItem::CoreStatusConsoleItem;
    bool IsExpandable() const override;
    void UpdateContent() override;
};

class CoreStatusConsoleItemHubHandles : public CoreStatusConsoleItem {
public:
    using CoreStatusConsoleItem::CoreStatusConsoleItem;
    bool IsExpandable() const override;
    void UpdateContent() override;
};

class CoreStatusConsoleItemUSBTree : public CoreStatusConsoleItem {
public:
    // The tree's text is made again at most this often while nothing else changed
    // (the power states and volumes in it are read from the system).
    static constexpr std::chrono::seconds kRedrawTree{1};

    explicit CoreStatusConsoleItemUSBTree(CoreStatusConsole& console) : CoreStatusConsoleItem(console, false) {}
    bool IsExpandable() const override { return true; }
    // F5 asks the tree for a new scan.
    void OnKeyFunction(lib::FunctionKey key) override;
    void UpdateContent() override;

private:
    std::string m_text;
    std::vector<std::string> m_identifiers;
    std::uint64_t m_textHash = 0;
    std::string m_textHighlight;
    std::chrono::steady_clock::time_point m_textTime{};
};

class CoreStatusConsoleItemBatteries : public CoreStatusConsoleItem {
public:
    using CoreStatusConsoleItem::CoreStatusConsoleItem;
    bool IsExpandable() const override { return true; }
    void UpdateContent() override;
};

class CoreStatusConsoleItemTimers : public CoreStatusConsoleItem {
public:
    using CoreStatusConsoleItem::CoreStatusConsoleItem;
    bool IsExpandable() const override { return true; }
    void UpdateContent() override;
};

class CoreStatusConsoleItemTasks : public CoreStatusConsoleItem {
public:
    using CoreStatusConsoleItem::CoreStatusConsoleItem;
    bool IsExpandable() const override { return true; }
    void UpdateContent() override;
};

}  // namespace qdrm::api
