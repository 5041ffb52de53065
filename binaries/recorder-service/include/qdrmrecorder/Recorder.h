#pragma once
// The recorder's central object: it owns the history database, and the HTTP API reaches
// the database through it. Later it also polls the hub API service for snapshots and
// follows its notifications.
#include <filesystem>
#include <memory>
#include <mutex>

#include "qdrmlib/Singleton.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace qdrm {

class Recorder : public lib::Singleton<Recorder> {
public:
    // Opens the database (throws sqlite3pp::database_error when it cannot be opened).
    explicit Recorder(const std::filesystem::path& databaseFile = RecorderDB::DefaultPath(),
                      RecorderDB::Clock clock = RecorderDB::SystemClock);
    ~Recorder() override;

    // Closes the database once the operations running on it have finished; later
    // queries answer false.
    void Shutdown();

    // The queries of the HTTP API, forwarded to the database.
    bool FetchDeviceDetails(query::FetchDeviceInformation& out, const std::string& serial);
    bool FetchHubDetails(query::FetchHubInformation& out, const std::string& serial);
    bool FetchDeviceInfo(std::vector<query::FetchDeviceInfoData>& states, const std::string& serial,
                         std::int64_t start, std::int64_t end);
    bool FetchDeviceEvents(std::vector<query::FetchDeviceEventData>& events, const std::string& serial,
                           std::int64_t start, std::int64_t end);
    bool FetchHubInfo(std::vector<query::FetchHubInfoData>& states, query::DeviceDataById& devices,
                      const std::string& serial, std::int64_t start, std::int64_t end);
    bool FetchHubEvents(std::vector<query::FetchHubEventData>& events, const std::string& serial);
    bool AcknowledgeHubEvents(const std::string& serial);
    bool FetchHubHealthHistory(std::vector<query::FetchHubHealthHistoryData>& samples, const std::string& serial,
                               std::int64_t start, std::int64_t end);
    bool FindDevicesMatchingRegexp(query::SearchDevicesMap& found, const std::string& expression);
    bool GetDeviceInfo(query::SearchDevicesData& info, const std::string& serial);
    bool FetchHubLastSeen(std::int64_t& firstSeen, std::int64_t& lastSeen, const std::string& serial);
    bool FetchRfidEvents(std::vector<query::FetchRfidEventData>& events, std::int64_t start, std::int64_t end,
                         const std::string& card);

    // The database while it is open; it stays open for as long as the pointer is held.
    std::shared_ptr<RecorderDB> Database() const;

private:
    template <typename Operation>
    bool Forward(Operation&& operation) const {
        const std::shared_ptr<RecorderDB> db = Database();
        return db && operation(*db);
    }

    mutable std::mutex m_databaseMutex;
    std::shared_ptr<RecorderDB> m_database;
};

}  // namespace qdrm
