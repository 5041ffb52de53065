#include "DatabaseOwnership.h"

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm::recorderdb {

namespace {

// The recorder's tables with the columns that its statements use.
const std::map<std::string, std::set<std::string>>& OwnTables() {
    static const std::map<std::string, std::set<std::string>> tables = {
        {"hub", {"ID", "SerialNumber", "Data", "FirstSeen", "LastSeen"}},
        {"device", {"ID", "SerialNumber", "PhoneIdentity", "PhoneSerialNumber", "Data", "FirstSeen", "LastSeen"}},
        {"health", {"HubID", "TimeStamp", "Data"}},
        {"portstate", {"HubID", "PortID", "TimeStamp", "DeviceID", "Data"}},
        {"event_id", {"ID", "Name"}},
        {"events", {"ID", "TimeStamp", "DeviceID", "EventID", "HubID", "HubPortID"}},
        {"hub_events", {"ID", "TimeStamp", "HubID", "EventID", "AcknowledgeTimeStamp"}},
        {"rfid_events", {"ID", "TimeStamp", "EventID", "RFID"}},
    };
    return tables;
}

[[noreturn]] void NotOurs(const std::filesystem::path& file, const std::string& why) {
    throw sqlite3pp::database_error(file.string() + " is not the recorder's database: " + why, SQLITE_NOTADB);
}

std::set<std::string> ColumnsOf(sqlite3pp::database& db, const std::string& table) {
    sqlite3pp::statement columns(db, "SELECT name FROM pragma_table_info(:table);");
    columns.BindText(":table", table);
    std::set<std::string> names;
    while (columns.NextRow()) names.emplace(columns.ColumnText(0));
    return names;
}

}  // namespace

bool CheckOwnDatabase(sqlite3pp::database& db, const std::filesystem::path& file) {
    std::int64_t applicationId = 0;
    std::vector<std::string> tables;
    try {
        // Reading the header and the schema finds a file that is no database, or a damaged one.
        sqlite3pp::statement mark(db, "PRAGMA application_id;");
        if (mark.NextRow()) applicationId = mark.ColumnInt64(0);
        sqlite3pp::statement listed(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%';");
        while (listed.NextRow()) tables.emplace_back(listed.ColumnText(0));
    } catch (const sqlite3pp::database_error& e) {
        NotOurs(file, e.what());
    }
    if (applicationId == kApplicationId) return true;
    if (applicationId != 0) {
        char mark[16];
        std::snprintf(mark, sizeof mark, "0x%08llx", static_cast<unsigned long long>(applicationId) & 0xffffffffull);
        NotOurs(file, std::string("it is marked as another program's (application id ") + mark + ")");
    }
    // Unmarked: adopted when it holds the recorder's tables alone, each with its columns.
    std::string foreign;
    for (const std::string& table : tables) {
        const auto own = OwnTables().find(table);
        bool fits = own != OwnTables().end();
        if (fits) {
            const std::set<std::string> columns = ColumnsOf(db, table);
            for (const std::string& column : own->second) fits = fits && columns.count(column) != 0;
        }
        if (!fits) foreign += (foreign.empty() ? "" : ", ") + table;
    }
    if (!foreign.empty()) NotOurs(file, "it holds tables of another program (" + foreign + ")");
    return false;
}

}  // namespace qdrm::recorderdb
