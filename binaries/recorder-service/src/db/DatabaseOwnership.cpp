#include "DatabaseOwnership.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ReadFully.h"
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

[[noreturn]] void MarkedByAnother(const std::filesystem::path& file, std::int64_t applicationId) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%08llx", static_cast<unsigned long long>(applicationId) & 0xffffffffull);
    NotOurs(file, std::string("it is marked as another program's (application id ") + mark + ")");
}

// A file that could not be read says nothing about whose it is: the error is named (a
// full disk, a failing one), with the system's own words where it gave any.
[[noreturn]] void Unreadable(const std::filesystem::path& file, std::string why, int code) {
    throw sqlite3pp::database_error(file.string() + " could not be read: " + why + "; it is left as it is", code);
}

[[noreturn]] void Unreadable(sqlite3pp::database& db, const std::filesystem::path& file,
                             const sqlite3pp::database_error& e) {
    std::string why = e.what();
    if (const int error = sqlite3_system_errno(db.Handle()); error != 0) why += std::string(" (") + std::strerror(error) + ")";
    Unreadable(file, why, e.Code());
}

// SQLite's header: its text, and the application id (big-endian) at byte 68.
constexpr std::size_t kHeaderSize = 100;
constexpr char kHeaderText[] = "SQLite format 3";
constexpr std::size_t kApplicationIdAt = 68;

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::set<std::string> ColumnsOf(sqlite3pp::database& db, const std::string& table) {
    sqlite3pp::statement columns(db, "SELECT name FROM pragma_table_info(:table);");
    columns.BindText(":table", table);
    std::set<std::string> names;
    while (columns.NextRow()) names.emplace(columns.ColumnText(0));
    return names;
}

}  // namespace

namespace {

[[noreturn]] void CannotOpen(const std::filesystem::path& file, int error) {
    throw sqlite3pp::database_error("can't connect database " + file.string() + ": " + std::strerror(error),
                                    SQLITE_CANTOPEN);
}

// The header of the file open at `fd`, which is `file`.
Header ReadHeaderAt(int fd, const std::filesystem::path& file) {
    struct stat found {};
    if (::fstat(fd, &found) != 0) CannotOpen(file, errno);
    if (!S_ISREG(found.st_mode)) CannotOpen(file, S_ISDIR(found.st_mode) ? EISDIR : EINVAL);
    Header header;
    header.m_id = {found.st_dev, found.st_ino};
    header.m_empty = found.st_size == 0;
    if (header.m_empty) return header;
    unsigned char bytes[kHeaderSize];
    const ssize_t read = ReadFully(fd, bytes, kHeaderSize, 0);
    if (read < 0) Unreadable(file, std::strerror(errno), SQLITE_IOERR_READ);
    // SQLite's own words for such a file.
    if (static_cast<std::size_t>(read) < kHeaderSize || std::memcmp(bytes, kHeaderText, sizeof kHeaderText) != 0)
        NotOurs(file, "file is not a database");
    std::int64_t applicationId = 0;
    for (std::size_t at = kApplicationIdAt; at < kApplicationIdAt + 4; ++at)
        applicationId = applicationId << 8 | bytes[at];
    if (applicationId == static_cast<std::uint32_t>(kApplicationId))
        header.m_marked = true;
    else if (applicationId != 0)
        MarkedByAnother(file, applicationId);
    return header;
}

}  // namespace

std::optional<Header> ReadHeader(const std::filesystem::path& file) {
    // Not blocking: a pipe put at the path would hold the open.
    const Descriptor opened{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (opened.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        CannotOpen(file, errno);
    }
    return ReadHeaderAt(opened.fd, file);
}

HeldFile::HeldFile(const std::filesystem::path& file, const FileId& id)
    : m_file(file), m_fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
    if (m_fd < 0) CannotOpen(file, errno);
    struct stat found {};
    if (::fstat(m_fd, &found) != 0 || FileId{found.st_dev, found.st_ino} != id) {
        ::close(m_fd);
        throw sqlite3pp::database_error(ChangedMeanwhile(file), SQLITE_BUSY);
    }
    // What the header shows as the file is taken: it was checked just before.
    Look();
}

HeldFile::~HeldFile() { ::close(m_fd); }

std::string HeldFile::Look() {
    Header header;
    try {
        header = ReadHeaderAt(m_fd, m_file);
    } catch (const sqlite3pp::database_error& e) {
        // Not SQLite's, or another program's mark; a read that failed tells nothing.
        return (e.Code() & 0xff) == SQLITE_NOTADB ? e.what() : std::string();
    }
    const std::string notOurs = m_file.string() + " is not the recorder's database: ";
    // A file is empty only until SQLite first writes it: one that held a header was
    // emptied by another program.
    if (header.m_empty) return m_seen ? notOurs + "it is empty" : std::string();
    m_seen = true;
    if (header.m_marked) {
        m_marked = true;
        return {};
    }
    // SQLite never takes a mark away: the pages written back carry it on.
    return m_marked ? notOurs + "it is no longer marked as the recorder's (another SQLite file was put in its place)"
                    : std::string();
}

std::string HeldFile::NotOurs() {
    if (m_notOurs.empty()) m_notOurs = Look();
    return m_notOurs;
}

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
        // Only a file that reads, and reads as no database or a damaged one, is foreign.
        const int primary = e.Code() & 0xff;
        if (primary != SQLITE_NOTADB && primary != SQLITE_CORRUPT) Unreadable(db, file, e);
        NotOurs(file, e.what());
    }
    if (applicationId == kApplicationId) return true;
    if (applicationId != 0) MarkedByAnother(file, applicationId);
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
