// A finished scan installed as the current tree when it differs from it, and the
// difference announced to the subscribers as ordered jobs; the immediate removal of
// a vanished subtree and the late serial port of a node.
#include <algorithm>
#include <cstdio>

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

const char* SerialOrNone(const USBNode& node) {
    return node.m_serialNumber.empty() ? "no serial" : node.m_serialNumber.c_str();
}

LocationID Bus(LocationID location) { return location == InvalidLocationID ? location : location & 0xFF000000u; }

void RunInOrder(std::size_t workers, std::initializer_list<USBTree::TaskListPtr> lists) {
    for (const auto& list : lists) list->RunSequentially(workers);
}

}  // namespace

void USBTree::OnTreeProcessed(const std::shared_ptr<USBTreeDiscoveryData>& data) {
    std::sort(data->m_rootNodes.begin(), data->m_rootNodes.end(),
              [](const NodePtr& a, const NodePtr& b) { return a->m_locationID < b->m_locationID; });
    // The old tree stays alive until its nodes' removals are classified.
    std::shared_ptr<USBTreeDiscoveryData> old;
    {
        std::lock_guard lock(m_treeMutex);
        old = m_tree;
        const std::uint64_t oldHash = old ? old->m_hash : 0;
        data->m_hash = HashUSBTree(data->m_rootNodes);
        if (data->m_hash == oldHash) {
            // Nothing changed: the node objects already announced stay the current ones.
            m_treeProcessed.store(true);
            return;
        }
        char title[64];
        if (old) {
            std::snprintf(title, sizeof title, "OLD USBTree (hash: %08zx):", static_cast<std::size_t>(oldHash));
            ShowTree(*old, title);
        }
        UpdateStoredUSBTreeData(*data);
        m_tree = data;
        std::snprintf(title, sizeof title, "NEW USBTree (hash: %08zx):", static_cast<std::size_t>(data->m_hash));
        ShowTree(*data, title);
    }
    NotifyTreeChanges(data->m_rootNodes, old ? old->m_rootNodes : NodeList());
    m_treeProcessed.store(true);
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
    list->Add(USBTreeJobGate::Wrap(m_gate,
                                   [this, node] {
                                       const std::string port = node->GetVirtualSerialPort();
                                       QDRM_LOG_INFO("USBTree: Notify ADD : %08x : %s %s (%s)%s%s", node->m_locationID,
                                                     node->m_manufacturer.c_str(), node->m_description.c_str(),
                                                     SerialOrNone(*node), port.empty() ? "" : " @ ", port.c_str());
                                       CheckForNodeBelongingToHubNode(node);
                                       m_callbacks.added.Notify(node);
                                   }),
              "Notify ADD %08x %s %s", node->m_locationID, node->m_manufacturer.c_str(), node->m_description.c_str());
}

void USBTree::DoNotifyRemove(const TaskListPtr& hubs, const TaskListPtr& devices, const NodePtr& node) {
    node->ClearOnHubPort();
    const TaskListPtr& list = node->IsLikelyQuendariumUnit() ? hubs : devices;
    list->Add(USBTreeJobGate::Wrap(m_gate,
                                   [this, node] {
                                       const std::string port = node->GetVirtualSerialPort();
                                       QDRM_LOG_INFO("USBTree: Notify REMOVE : %08x : %s %s (%s)%s%s",
                                                     node->m_locationID, node->m_manufacturer.c_str(),
                                                     node->m_description.c_str(), SerialOrNone(*node),
                                                     port.empty() ? "" : " @ ", port.c_str());
                                       m_callbacks.removed.Notify(node);
                                   }),
              "Notify REMOVE %08x %s %s", node->m_locationID, node->m_manufacturer.c_str(),
              node->m_description.c_str());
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
    if (lookup->FindHubNodeForDevice(hubSerial, port, node->m_serialNumber)) node->SetHubPort(hubSerial, port);
}

bool USBTree::RemoveNodeByLocationID(LocationID location) {
    std::unique_lock lock(m_treeMutex);
    const std::shared_ptr<USBTreeDiscoveryData> current = m_tree;
    if (!current || !RemoveNodeByLocationIDHelper(location, current->m_rootNodes)) return false;
    current->m_hash = HashUSBTree(current->m_rootNodes);
    char title[64];
    std::snprintf(title, sizeof title, "Update USBTree (hash: %08zx):", static_cast<std::size_t>(current->m_hash));
    ShowTree(*current, title);
    lock.unlock();
    TriggerNotifyUSBChanged();
    return true;
}

bool USBTree::RemoveNodeByLocationIDHelper(LocationID location, NodeList& nodes) {
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        const NodePtr node = *it;
        if (node->m_locationID == location) {
            nodes.erase(it);
            lib::TaskManager::Add(USBTreeJobGate::Wrap(m_gate,
                                                       [this, node] {
                                                           const auto hubs = std::make_shared<lib::TaskList>();
                                                           const auto devices = std::make_shared<lib::TaskList>();
                                                           {
                                                               // Sorting into hubs and devices reads the tree.
                                                               std::lock_guard lock(m_treeMutex);
                                                               DoNodeRemovalsForTree(hubs, devices, node);
                                                           }
                                                           RunInOrder(m_timing.m_notifyWorkers, {hubs, devices});
                                                       }),
                                  "USBTree::DoNodeRemovalsForTree(%08x)", location);
            return true;
        }
        if (Bus(node->m_locationID) == Bus(location) && !node->m_children.empty() &&
            RemoveNodeByLocationIDHelper(location, node->m_children))
            return true;
    }
    return false;
}

void USBTree::SetNodeSerialPortByLocationId(LocationID location, const std::string& path) {
    const NodePtr node = FindNodeByLocationID(location);
    if (!node || !node->GetVirtualSerialPort().empty()) return;
    lib::TaskManager::Add(
        USBTreeJobGate::Wrap(m_gate,
                             [this, node, path] {
                                 QDRM_LOG_INFO("USBTree: Notify REMOVE (UPDATE) : %08x : %s %s (%s)",
                                               node->m_locationID, node->m_manufacturer.c_str(),
                                               node->m_description.c_str(), SerialOrNone(*node));
                                 m_callbacks.removed.Notify(node);
                                 // Readers see the old path or the new one, never a mix.
                                 node->SetVirtualSerialPort(path);
                                 QDRM_LOG_INFO("USBTree: Notify ADD (UPDATE) : %08x : %s %s (%s) @ %s",
                                               node->m_locationID, node->m_manufacturer.c_str(),
                                               node->m_description.c_str(), SerialOrNone(*node), path.c_str());
                                 m_callbacks.added.Notify(node);
                             }),
        "SetNodeSerialPortByLocationId(%08x [%s %s %s], %s)", location, node->m_manufacturer.c_str(),
        node->m_description.c_str(), node->m_serialNumber.c_str(), path.c_str());
}

void USBTree::UpdateStoredUSBTreeData(USBTreeDiscoveryData& data) {
    std::vector<USBRootFigures> figures;
    figures.reserve(data.m_rootNodes.size());
    for (const NodePtr& root : data.m_rootNodes)
        figures.push_back({root->GetHostControllerHardwareID(), root->m_hostControllerType,
                           data.GetUSBMemoryUsage(root.get()), root->GetNumberOfOpenEndpoints(true, true), 0, 0});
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
