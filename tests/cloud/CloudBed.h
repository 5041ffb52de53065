#pragma once
// The cloud service in the test program: hub discovery over a rack fixture with fake
// hubs (the discovery test bed), the installation's GUID, an organisation file in the
// settings folder and the test cloud, one for the whole program (the TLS client trusts
// its authority from the first request on).
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DiscoveryBed.h"
#include "TestCloud.h"
#include "qdrmapi/cloud/CloudNotificationService.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {

inline TestCloud& SharedCloud() {
    static TempFolder folder;
    static TestCloud* cloud = [] {
        auto* made = new TestCloud(folder.Path());
        ::setenv("SSL_CERT_FILE", made->CaFile().c_str(), 1);
        return made;
    }();
    return *cloud;
}

class CloudBed : public DiscoveryBed {
protected:
    CloudBed() {
        m_log.Clear();
        lib::GUIDManager::CreateOnce("cloud-test");
    }
    ~CloudBed() override {
        // Hanging requests end; the service then waits for its handlers.
        m_cloud.Reset();
        api::CloudNotificationService::Destroy();
        lib::GUIDManager::Destroy();
    }
    void SetUp() override { ASSERT_TRUE(m_cloud.Ready()) << m_cloud.Output(); }
    // A failed test shows what the service said.
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& entry : m_log.Take()) std::fprintf(stderr, "%s\n", entry.line.c_str());
    }

    // organisation.json holding the members given as JSON text.
    void Organisations(const std::string& members) const { m_folder.Write("organisation.json", "{" + members + "}"); }

    // The service, after the rack's hubs are discovered; waits for its first passes.
    api::CloudNotificationService& StartService(const std::vector<rack::RackHub>& hubs) {
        Start(hubs);
        for (const auto& hub : hubs) WaitForHub(hub.m_serialNumber);
        return api::CloudNotificationService::Create(m_timing);
    }

    // Waits until no handler of the service runs.
    bool Idle(const api::CloudNotificationService& service) const {
        return Eventually([&] { return service.ActiveHandlers() == 0; }, 30s);
    }
    // The hub pass of the organisation, run here.
    static void HubPass(api::CloudNotificationService& service, const std::string& org = "org1") {
        service.HandleDiscoverChangedNotificationForOrg(std::string_view(org));
    }

    static std::string Guid() { return lib::GUIDManager::Instance()->GetGUIDString(); }

    // "VERB /path" of every inventory request.
    std::vector<std::string> Lines() const { return m_cloud.ApiLines(); }
    std::size_t CountOf(const std::string& line) const {
        const auto lines = Lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // Waits until the cloud has seen the request `count` times (or more).
    bool Saw(const std::string& line, std::size_t count = 1, std::chrono::milliseconds limit = 30s) const {
        return Eventually([&] { return CountOf(line) >= count; }, limit);
    }
    // The bodies of the requests of that line, in order.
    std::vector<std::string> Bodies(const std::string& line) const {
        std::vector<std::string> bodies;
        for (const auto& request : m_cloud.ApiRequests())
            if (request.method + " " + request.path == line) bodies.push_back(request.body);
        return bodies;
    }
    std::string StoredFile(const std::string& org, const std::string& kind) const {
        return TempFolder::Read(m_folder.Path() / "cloud" / (org + "-" + kind + ".json"));
    }
    // The stored member's "id", or "<none>".
    std::string StoredId(const std::string& org, const std::string& kind, const std::string& serial) const {
        rapidjson::Document file;
        if (!json::ParseJSONText(file, StoredFile(org, kind)) || !file.IsObject() || !file.HasMember(serial.c_str()) ||
            !file[serial.c_str()].IsObject() || !file[serial.c_str()].HasMember("id") ||
            !file[serial.c_str()]["id"].IsString())
            return "<none>";
        return file[serial.c_str()]["id"].GetString();
    }
    // The stored member as compact JSON text, or "<none>".
    std::string StoredEntry(const std::string& org, const std::string& kind, const std::string& serial) const {
        rapidjson::Document file;
        if (!json::ParseJSONText(file, StoredFile(org, kind)) || !file.IsObject() || !file.HasMember(serial.c_str()))
            return "<none>";
        return json::ToString(file[serial.c_str()], false);
    }
    // A device node of the scanned tree, told that it hangs on the hub's port.
    std::shared_ptr<api::USBNode> OnHubPort(const std::string& serial, const std::string& hub, int port) {
        std::shared_ptr<api::USBNode> node;
        EXPECT_TRUE(Eventually([&] {
            node = api::USBTree::Instance()->FindNodeBySerialNumber(serial, true, false);
            return node != nullptr;
        })) << serial;
        if (node) node->SetHubPort(hub, port);
        return node;
    }

    TestCloud& m_cloud = SharedCloud();
    api::CloudServiceTiming m_timing = [] {
        api::CloudServiceTiming timing;
        timing.m_checkStatePeriod = std::chrono::hours(1);
        timing.m_reconcileInterval = std::chrono::nanoseconds(0);
        timing.m_initialDiscoveryPoll = std::chrono::milliseconds(100);
        timing.m_pendingDeviceDelay = std::chrono::milliseconds(200);
        timing.m_hubNotPostedDelay = std::chrono::milliseconds(200);
        timing.m_retryPause = std::chrono::milliseconds(200);
        timing.m_longestRetryPause = std::chrono::milliseconds(1000);
        // No pass of its own while a test changes hubs; tests that want one set it.
        timing.m_hubActivationDelay = std::chrono::hours(1);
        return timing;
    }();
};

}  // namespace qdrm::test
