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
}

HeldFile::~HeldFile() {
    ::close(m_fd);
    if (m_indexFd >= 0) ::close(m_indexFd);
}

std::optional<HeldFile::Written> HeldFile::Now() const {
    struct stat found {};
    if (::fstat(m_fd, &found) != 0) return std::nullopt;
    Written now;
    now.m_size = found.st_size;
    now.m_modified = static_cast<std::int64_t>(found.st_mtim.tv_sec) * 1000000000 + found.st_mtim.tv_nsec;
    // The log's index, in the machine's byte order: the salts of the log at byte 32 of its
    // header, and how many of its frames were written back at byte 96.
    if (m_indexFd >= 0 && ::pread(m_indexFd, &now.m_salts, sizeof now.m_salts, 32) == sizeof now.m_salts &&
        ::pread(m_indexFd, &now.m_writtenBack, sizeof now.m_writtenBack, 96) == sizeof now.m_writtenBack)
        now.m_indexRead = true;
    return now;
}

void HeldFile::OpenIndex() {
    // Opened once the connections write through the log, and held as the file is: closing it
    // would drop the locks SQLite holds on the index, and another process would then make
    // the index anew under the connections that map it.
    if (m_indexFd < 0) m_indexFd = ::open(IndexPath(m_file).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

bool HeldFile::CheckpointUnderWay() const {
    if (m_indexFd < 0) return false;
    // SQLite's lock of the log's checkpointer: the second of the lock bytes that follow the
    // index's 120-byte header. A lock another process holds is told; this one's are not.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 121;
    lock.l_len = 1;
    return ::fcntl(m_indexFd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

void HeldFile::Remember() {
    OpenIndex();
    m_written = Now();
}

std::string HeldFile::NotOurs() {
    try {
        if (ReadHeaderAt(m_fd, m_file).m_empty) return m_file.string() + " is not the recorder's database: it is empty";
    } catch (const sqlite3pp::database_error& e) {
        return e.what();
    }
    // Once written by another program, the file stays another's.
    if (!m_overwritten.empty()) return m_overwritten;
    if (!m_written || m_writingBack) return {};
    OpenIndex();
    const std::optional<Written> now = Now();
    if (!now) return {};
    const bool unchanged = now->m_size == m_written->m_size && now->m_modified == m_written->m_modified;
    // The log's index as of now: a log begun again since (SQLite does so after a
    // write-back) counts its frames from 0.
    if (unchanged || !m_written->m_indexRead) {
        m_written = now;
        return {};
    }
    // Written since: by a write-back of another program (the sqlite3 program's), which the
    // log's index counts, or by a copy. An index that cannot be read tells nothing.
    const auto writtenBack = [&](const Written& seen) {
        return !seen.m_indexRead || seen.m_salts != m_written->m_salts || seen.m_writtenBack > m_written->m_writtenBack;
    };
    if (!writtenBack(*now)) {
        // Another program's write-back changes the file before the index counts it: while one
        // is under way the change tells nothing, and one that ended meanwhile is counted now.
        if (CheckpointUnderWay()) return {};
        const std::optional<Written> again = Now();
        if (!again) return {};
        if (writtenBack(*again)) {
            m_written = again;
            return {};
        }
        m_overwritten = m_file.string() +
                        " is not the database the recorder wrote: another program wrote into it while nothing was "
                        "written back from its write-ahead log (a copy onto it)";
        return m_overwritten;
    }
    m_written = now;
    return {};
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
