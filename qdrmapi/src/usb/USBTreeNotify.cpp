// A finished scan installed as the current tree when it differs from it, and the
// difference announced to the subscribers as ordered jobs; the immediate removal of
// a vanished subtree and the late serial port of a node.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "LogSections.h"
#include "USBTreeJobGate.h"
#include "qdrmapi/usb/IUSBHubPortLookup.h"
#include "qdrmapi/usb/StoredUSBTreeData.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBNodeHash.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskList.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

// The same device at the same place: a node whose identity changed is announced as
// removed and added again, and so is everything below it.
bool SameIdentity(const USBNode& a, const USBNode& b) {
    return a.m_vidPid == b.m_vidPid && a.m_manufacturer == b.m_manufacturer && a.m_description == b.m_description &&
           a.m_serialNumber == b.m_serialNumber && a.GetVirtualSerialPort() == b.GetVirtualSerialPort();
}

// Nodes at bus level and nodes without a location are never announced.
bool IsAnnounced(const USBNode& node) { return HasFirstHop(node.m_locationID); }

LocationID Bus(LocationID location) { return location == InvalidLocationID ? location : location & 0xFF000000u; }

// "<location> : <manufacturer> <product> (<serial>)", the device's texts escaped.
std::string Describe(const USBNode& node) {
    char location[16];
    std::snprintf(location, sizeof location, "%08x", node.m_locationID);
    return std::string(location) + " : " + node.PrintableNames();
}

// The list without the node at the location, when one of its subtrees holds it: the
// nodes on the way down are copies, so that no list a reader may be walking changes.
std::optional<USBTree::NodeList> WithoutNode(const USBTree::NodeList& nodes, LocationID location,
                                             USBTree::NodePtr& removed) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const USBTree::NodePtr& node = nodes[i];
        if (node->m_locationID == location) {
            removed = node;
            USBTree::NodeList rest = nodes;
            rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
            return rest;
        }
        if (Bus(node->m_locationID) != Bus(location) || node->m_children.empty()) continue;
        if (auto children = WithoutNode(node->m_children, location, removed)) {
            USBTree::NodeList rest = nodes;
            rest[i] = node->CopyWithChildren(std::move(*children));
            return rest;
        }
    }
    return std::nullopt;
}

std::size_t CountNodes(const USBTree::NodeList& nodes) {
    std::size_t count = nodes.size();
    for (const auto& node : nodes) count += CountNodes(node->m_children);
    return count;
}

// A node that a new scan found again, unchanged, keeps the place on a hub's port that
// was learnt for the node it replaces: nothing else tells it again, as a hub's board
// description is read only when the hub's own ports change.
void KeepHubPorts(const USBTree::NodeList& newNodes, const USBTree::NodeList& oldNodes) {
    for (const USBTree::NodePtr& now : newNodes) {
        const USBTree::NodePtr old = USBTreeDiscoveryData::FindNodeByLocationIDAndHostControllerTypeHelper(
            now->m_locationID, now->m_hostControllerType, oldNodes);
        if (!old || !SameIdentity(*now, *old)) continue;
        const USBNode::HubPortAssignment place = old->GetHubPortAssignment();
        if (place.m_onHubPort && !now->GetHubPortAssignment().m_onHubPort)
            now->SetHubPort(place.m_hubSerialNumber, place.m_hubPort);
        KeepHubPorts(now->m_children, old->m_children);
    }
}

// A node the system reported gone is gone with everything below it: a client that
// still holds one (the cloud inventory posting its removal) must not see it connected.
void MarkDisconnected(const USBTree::NodePtr& node) {
    node->SetConnected(false);
    for (const USBTree::NodePtr& child : node->m_children) MarkDisconnected(child);
}

void RunInOrder(std::size_t workers, std::initializer_list<USBTree::TaskListPtr> lists) {
    for (const auto& list : lists) list->RunSequentially(workers);
}

}  // namespace

void USBTree::OnTreeProcessed(const std::shared_ptr<USBTreeDiscoveryData>& data) {
    std::sort(data->m_rootNodes.begin(), data->m_rootNodes.end(),
              [](const NodePtr& a, const NodePtr& b) { return a->m_locationID < b->m_locationID; });
    // The old tree stays alive until its nodes' removals are classified.
    std::shared_ptr<USBTreeDiscoveryData> old;
    bool changed = false;
    {
        std::lock_guard lock(m_treeMutex);
        old = m_tree;
        const std::uint64_t oldHash = old ? old->m_hash : 0;
        // A node the notifications reported gone since the scan read it stays gone: its
        // removal has been announced once already.
        PruneReportedRemovals(data->m_rootNodes);
        data->m_hash = HashUSBTree(data->m_rootNodes);
        // Unchanged, the node objects already announced stay the current ones.
        changed = data->m_hash != oldHash;
        if (changed) {
            if (old) KeepHubPorts(data->m_rootNodes, old->m_rootNodes);
            UpdateStoredUSBTreeData(*data);
            m_tree = data;
            // The tree is logged once for each scan that changed it, and at no other time.
            char title[64];
            std::snprintf(title, sizeof title, "NEW USBTree (hash: %08zx):", static_cast<std::size_t>(data->m_hash));
            ShowTree(*data, title);
        }
    }
    if (changed) NotifyTreeChanges(data->m_rootNodes, old ? old->m_rootNodes : NodeList());
    m_treeProcessed.store(true);
    s_processed.Notify();
    m_callbacks.processed.Notify();
}

void USBTree::NotifyTreeChanges(const NodeList& newRoots, const NodeList& oldRoots) {
    TriggerNotifyUSBChanged();
    std::unique_lock lock(m_treeMutex);
    const auto hubRemovals = std::make_shared<lib::TaskList>();
    const auto deviceRemovals = std::make_shared<lib::TaskList>();
    if (m_callbacks.removed.Count() > 0) NotifyTreeRemovals(hubRemovals, deviceRemovals, newRoots, oldRoots);
    const auto hubAdditions = std::make_shared<lib::TaskList>();
    const auto deviceAdditions = std::make_shared<lib::TaskList>();
    if (m_callbacks.added.Count() > 0) NotifyTreeAdditions(hubAdditions, deviceAdditions, newRoots, oldRoots);

    // Hubs before devices, removals before additions; the lists never overlap.
    const auto run = [=, workers = m_timing.m_notifyWorkers] {
        RunInOrder(workers, {hubRemovals, hubAdditions, deviceRemovals, deviceAdditions});
    };
    if (m_treeProcessed.load()) {
        lib::TaskManager::Add(USBTreeJobGate::Wrap(m_gate, run),
                              "NotifyTreeChanges (%zu hub removals, %zu hub additions, %zu device removals, %zu "
                              "device additions)",
                              hubRemovals->size(), hubAdditions->size(), deviceRemovals->size(),
                              deviceAdditions->size());
        return;
    }
    // The first tree is announced before its scan returns.
    lock.unlock();
    run();
}

void USBTree::NotifyTreeRemovals(const TaskListPtr& hubs, const TaskListPtr& devices, const NodeList& newNodes,
                                 const NodeList& oldNodes) {
    for (const NodePtr& old : oldNodes) {
        const NodePtr now = USBTreeDiscoveryData::FindNodeByLocationIDAndHostControllerTypeHelper(
            old->m_locationID, old->m_hostControllerType, newNodes);
        if (!now) old->SetConnected(false);
        if (now && SameIdentity(*now, *old)) {
            NotifyTreeRemovals(hubs, devices, now->m_children, old->m_children);
            continue;
        }
        // Gone or changed: the node, then its whole subtree, parents before children.
        if (IsAnnounced(*old)) DoNotifyRemove(hubs, devices, old);
        NotifyTreeRemovals(hubs, devices, NodeList(), old->m_children);
    }
}

void USBTree::NotifyTreeAdditions(const TaskListPtr& hubs, const TaskListPtr& devices, const NodeList& newNodes,
                                  const NodeList& oldNodes) {
    for (const NodePtr& now : newNodes) {
        const NodePtr old = USBTreeDiscoveryData::FindNodeByLocationIDAndHostControllerTypeHelper(
            now->m_locationID, now->m_hostControllerType, oldNodes);
        if (old && SameIdentity(*now, *old)) {
            NotifyTreeAdditions(hubs, devices, now->m_children, old->m_children);
            continue;
        }
        if (IsAnnounced(*now)) DoNotifyAdd(hubs, devices, now);
        NotifyTreeAdditions(hubs, devices, now->m_children, NodeList());
    }
}

void USBTree::DoNotifyAdd(const TaskListPtr& hubs, const TaskListPtr& devices, const NodePtr& node) {
    const TaskListPtr& list = node->IsLikelyQuendariumUnit() ? hubs : devices;
    const std::string name = Describe(*node);
    list->Add(USBTreeJobGate::Wrap(m_gate,
                                   [this, node, name] {
                                       const std::string port = node->GetVirtualSerialPort();
                                       QDRM_LOG_INFO("USBTree: Notify ADD : %s%s%s", name.c_str(),
                                                     port.empty() ? "" : " @ ", PrintableText(port).c_str());
                                       CheckForNodeBelongingToHubNode(node);
                                       m_callbacks.added.Notify(node);
                                   }),
              "Notify ADD %s", name.c_str());
}

void USBTree::DoNotifyRemove(const TaskListPtr& hubs, const TaskListPtr& devices, const NodePtr& node) {
    node->ClearOnHubPort();
    const TaskListPtr& list = node->IsLikelyQuendariumUnit() ? hubs : devices;
    const std::string name = Describe(*node);
    list->Add(USBTreeJobGate::Wrap(m_gate,
                                   [this, node, name] {
                                       const std::string port = node->GetVirtualSerialPort();
                                       QDRM_LOG_INFO("USBTree: Notify REMOVE : %s%s%s", name.c_str(),
                                                     port.empty() ? "" : " @ ", PrintableText(port).c_str());
                                       m_callbacks.removed.Notify(node);
                                   }),
              "Notify REMOVE %s", name.c_str());
}

void USBTree::DoNodeRemovalsForTree(const TaskListPtr& hubs, const TaskListPtr& devices, const NodePtr& node) {
    for (const NodePtr& child : node->m_children) DoNodeRemovalsForTree(hubs, devices, child);
    DoNotifyRemove(hubs, devices, node);
}

void USBTree::CheckForNodeBelongingToHubNode(const NodePtr& node) {
    const auto lookup = IUSBHubPortLookup::Current();
    if (!lookup) return;
    std::string hubSerial;
    std::int32_t port = -1;
    if (!lookup->FindHubNodeForDevice(hubSerial, port, node->m_serialNumber)) return;
    node->SetHubPort(hubSerial, port);
    // A newer scan may have replaced the announced node before this ran: the node that
    // stands for the device now learns its place as well.
    const NodePtr current = FindNodeByLocationID(node->m_locationID, node->m_hostControllerType);
    if (current && current != node && SameIdentity(*current, *node)) current->SetHubPort(hubSerial, port);
}

bool USBTree::RemoveNodeByLocationID(LocationID location) {
    std::unique_lock lock(m_treeMutex);
    const std::shared_ptr<USBTreeDiscoveryData> current = m_tree;
    if (!current) return false;
    NodePtr removed;
    std::optional<NodeList> roots = WithoutNode(current->m_rootNodes, location, removed);
    if (!roots) return false;
    // The installed tree is never changed in place: readers walk it without the lock.
    auto next = std::make_shared<USBTreeDiscoveryData>();
    next->m_rootNodes = std::move(*roots);
    next->m_expectedNodes = current->m_expectedNodes;
    next->m_basis = current;
    next->m_hash = HashUSBTree(next->m_rootNodes);
    m_tree = next;
    lock.unlock();
    MarkDisconnected(removed);
    QDRM_LOG_INFO("USBTree: %s removed with %zu nodes below it (hash: %08zx)", Describe(*removed).c_str(),
                  CountNodes(removed->m_children), static_cast<std::size_t>(next->m_hash));
    lib::TaskManager::Add(USBTreeJobGate::Wrap(m_gate,
                                               [this, removed] {
                                                   const auto hubs = std::make_shared<lib::TaskList>();
                                                   const auto devices = std::make_shared<lib::TaskList>();
                                                   {
                                                       // Sorting into hubs and devices reads the tree.
                                                       std::lock_guard treeLock(m_treeMutex);
                                                       DoNodeRemovalsForTree(hubs, devices, removed);
                                                   }
                                                   RunInOrder(m_timing.m_notifyWorkers, {hubs, devices});
                                               }),
                          "USBTree::DoNodeRemovalsForTree(%08x)", location);
    TriggerNotifyUSBChanged();
    return true;
}

void USBTree::PruneReportedRemovals(NodeList& nodes) {
    std::lock_guard lock(m_expectedNodesMutex);
    const auto prune = [this](const auto& self, NodeList& list) -> void {
        std::erase_if(list, [this](const NodePtr& node) {
            if (!HasFirstHop(node->m_locationID)) return false;
            const auto count = m_expectedNodes.find(node->m_locationID);
            if (count == m_expectedNodes.end() || count->second > 0) return false;
            QDRM_LOG_DEBUG(kUSBTreeSection, "USBTree: %08x was reported removed while the scan ran: left out",
                           node->m_locationID);
            return true;
        });
        for (const NodePtr& node : list) self(self, node->m_children);
    };
    prune(prune, nodes);
}

void USBTree::SetNodeSerialPortByLocationId(LocationID location, const std::string& path) {
    const NodePtr node = FindNodeByLocationID(location);
    if (!node || !node->GetVirtualSerialPort().empty()) return;
    lib::TaskManager::Add(
        USBTreeJobGate::Wrap(m_gate,
                             [this, node, path, name = Describe(*node)] {
                                 QDRM_LOG_INFO("USBTree: Notify REMOVE (UPDATE) : %s", name.c_str());
                                 m_callbacks.removed.Notify(node);
                                 // Readers see the old path or the new one, never a mix.
                                 node->SetVirtualSerialPort(path);
                                 QDRM_LOG_INFO("USBTree: Notify ADD (UPDATE) : %s @ %s", name.c_str(),
                                               PrintableText(path).c_str());
                                 m_callbacks.added.Notify(node);
                             }),
        "SetNodeSerialPortByLocationId(%s, %s)", Describe(*node).c_str(), PrintableText(path).c_str());
}

void USBTree::UpdateStoredUSBTreeData(USBTreeDiscoveryData& data) {
    // The figures are the controller's: its buses (on Linux one for USB 2, one for USB 3)
    // count together, as their endpoint memory does.
    std::map<std::string, std::uint32_t> endpoints;
    for (const NodePtr& root : data.m_rootNodes)
        endpoints[root->GetHostControllerHardwareID()] += root->GetNumberOfOpenEndpoints(true, true);
    std::vector<USBRootFigures> figures;
    figures.reserve(data.m_rootNodes.size());
    for (const NodePtr& root : data.m_rootNodes)
        figures.push_back({root->GetHostControllerHardwareID(), root->m_hostControllerType,
                           data.GetUSBMemoryUsage(root.get()), endpoints[root->GetHostControllerHardwareID()], 0, 0});
    boost::system::error_code ec;  // a failed write is not reported
    api::UpdateStoredUSBTreeData(GetUSBTreeSavedDataFilename(), figures, ec);
    for (std::size_t i = 0; i < figures.size(); ++i) {
        if (figures[i].m_hostControllerType == HostControllerType::Unknown ||
            figures[i].m_hostControllerType == HostControllerType::Thunderbolt)
            continue;
        data.m_rootNodes[i]->m_peakEndpointMemory = figures[i].m_peakEndpointMemory;
        data.m_rootNodes[i]->m_peakOpenEndpoints = figures[i].m_peakOpenEndpoints;
    }
}

}  // namespace qdrm::api
