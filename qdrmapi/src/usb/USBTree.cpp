// The USB tree's construction and destruction, its registration as the hub state's
// USB lookup, and the apple-fix switch.
#include "qdrmapi/usb/USBTree.h"

#include "USBTreeJobGate.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"
#include "qdrmlib/Json.h"
#include "qdrmlib/SettingKeys.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TimerManager.h"

namespace qdrm::api {

namespace {

constexpr std::string_view kAppleFixKey = lib::setting::kAppleFix.m_name;

// Serves the hub state's lookups from the tree for as long as the tree exists.
class USBTreeLookup : public IUSBTreeLookup {
public:
    // The hub state may still hold this object when the tree is gone, so m_tree is touched only in
    // jobs run through the gate. Each method sets its result to an empty default first, which the
    // caller gets if the job does not run.
    USBTreeLookup(const USBTree& tree, std::shared_ptr<USBTreeJobGate> gate) : m_tree(tree), m_gate(std::move(gate)) {}

    std::shared_ptr<USBNode> FindNodeByLocationID(LocationID location) const override {
        std::shared_ptr<USBNode> node;
        USBTreeJobGate::Run(m_gate, [&] { node = m_tree.FindNodeByLocationID(location); });
        return node;
    }
    USBPowerState GetCurrentPowerState(const USBNode& node) const override {
        USBPowerState state = USBPowerState::Unknown;
        USBTreeJobGate::Run(m_gate, [&] { state = m_tree.GetCurrentPowerState(node); });
        return state;
    }
    std::shared_ptr<USBNode> FindNodeByConnectionDescriptor(
        const common::ConnectionDescriptor& descriptor) const override {
        std::shared_ptr<USBNode> node;
        USBTreeJobGate::Run(m_gate, [&] { node = m_tree.FindNodeByConnectionDescriptor(descriptor); });
        return node;
    }
    std::shared_ptr<USBNode> FindRootNodeContainingLocationID(LocationID location) const override {
        std::shared_ptr<USBNode> node;
        USBTreeJobGate::Run(m_gate, [&] { node = m_tree.FindRootNodeContainingLocationID(location); });
        return node;
    }
    std::vector<std::shared_ptr<USBNode>> GetUSBNodeChildEntries(const std::shared_ptr<USBNode>& node) const override {
        std::vector<std::shared_ptr<USBNode>> children;
        USBTreeJobGate::Run(m_gate, [&] { children = m_tree.GetUSBNodeChildEntries(node); });
        return children;
    }
    bool IsDependentOn(LocationID location, LocationID ancestor) const override {
        bool dependent = false;
        USBTreeJobGate::Run(m_gate, [&] { dependent = m_tree.IsDepenendentOn(location, ancestor); });
        return dependent;
    }
    bool HasTree() const override {
        bool processed = false;
        USBTreeJobGate::Run(m_gate, [&] { processed = m_tree.IsTreeProcessed(); });
        return processed;
    }
    std::uint32_t GetUSBMemoryUsage(const std::shared_ptr<USBNode>& node) const override {
        std::uint32_t memory = 0;
        USBTreeJobGate::Run(m_gate, [&] { memory = m_tree.GetUSBMemoryUsage(node); });
        return memory;
    }

private:
    // A plain reference that does not keep the tree alive; the gate is shared instead, so that it
    // can outlive the tree.
    const USBTree& m_tree;
    const std::shared_ptr<USBTreeJobGate> m_gate;
};

}  // namespace

USBTree::USBTree(USBTreePlatform platform, USBTreeTiming timing)
    : m_platform(std::move(platform)), m_timing(timing), m_gate(std::make_shared<USBTreeJobGate>()) {
    m_triggerData.Trigger();
    m_lookup = std::make_shared<USBTreeLookup>(*this, m_gate);
    // Registered last: from here on other threads can reach the tree through the lookup.
    IUSBTreeLookup::SetCurrent(m_lookup);
}

USBTree::~USBTree() {
    // Unregistered first, so that no new caller finds the lookup. The comparison leaves the
    // registration alone if another tree has taken it over since.
    if (IUSBTreeLookup::Current() == m_lookup) IUSBTreeLookup::SetCurrent(nullptr);
    {
        // The timers are dropped under their mutex and before the gate closes.
        std::lock_guard lock(m_timerMutex);
        m_discoverTimer.reset();
        m_scanTimeoutTimer.reset();
        m_notifyChangedTimer.reset();
    }
    // Closed in the destructor's body, while the members that running jobs use still exist.
    m_gate->Close();
}

// The caller shares ownership, so the scan stays alive for it after a newer one is installed.
std::shared_ptr<USBTreeDiscoveryData> USBTree::CurrentTree() const {
    std::lock_guard lock(m_treeMutex);
    return m_tree;
}

// 0 stands for no tree yet.
std::uint64_t USBTree::GetTreeHash() const {
    std::lock_guard lock(m_treeMutex);
    return m_tree ? m_tree->m_hash : 0;
}

// Reads the stored setting each time and refreshes the cached flag. Only a stored boolean false
// switches the fix off; without settings, or with a value of another type, it stays on.
bool USBTree::IsAppleFixEnabled() {
    bool enabled = true;
    if (auto* settings = lib::Settings::Instance()) {
        const json::ValueCopy value = settings->Get(kAppleFixKey);
        enabled = !(value->IsBool() && !value->GetBool());
    }
    m_appleFixEnabled.store(enabled);
    return enabled;
}

void USBTree::SetAppleFixEnabled(bool enabled) {
    // Compared with the stored value, not with a cached one that may never have been read.
    if (IsAppleFixEnabled() == enabled) return;
    m_appleFixEnabled.store(enabled);
    if (auto* settings = lib::Settings::Instance()) settings->Set(kAppleFixKey, enabled);
}

}  // namespace qdrm::api
