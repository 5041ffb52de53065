/*
 * Finds out which file a path really leads to, and creates, removes or names files on that basis.
 * Resolved follows links by hand; the log and index names, the creation and the removal start from
 * its result, so they concern the link's target. Identity is device and inode, taken from stat,
 * and a failed stat gives an empty answer. The rest words the refusals and prepares two ways of
 * opening: a connection without the checkpoint at close, and an immutable URI.
 */
#include "DatabaseFiles.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>


namespace qdrm::recorderdb {

std::filesystem::path Resolved(const std::filesystem::path& file) {
    // As many links as SQLite follows.
    constexpr int kMostLinks = 100;
    std::filesystem::path at = file;
    for (int hops = 0; hops < kMostLinks; ++hops) {
        struct stat found {};
        // A name that does not exist ends the walk as well, so a dangling link yields its missing
        // target, which CreateEmpty can then make.
        if (::lstat(at.c_str(), &found) != 0 || !S_ISLNK(found.st_mode)) break;
        std::error_code failed;
        const std::filesystem::path to = std::filesystem::read_symlink(at, failed);
        if (failed) break;
        // A relative target counts from the link's own directory: /a/db pointing to ../b/db gives
        // /a/../b/db.
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    return at;
}

std::filesystem::path LogPath(const std::filesystem::path& file) { return Resolved(file).string() + "-wal"; }

std::filesystem::path IndexPath(const std::filesystem::path& file) { return Resolved(file).string() + "-shm"; }

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
    struct stat found {};
    if (::stat(path.c_str(), &found) != 0) return std::nullopt;
    return FileStamp{{found.st_dev, found.st_ino},
                     found.st_size,
                     static_cast<std::int64_t>(found.st_mtim.tv_sec) * 1000000000 + found.st_mtim.tv_nsec};
}

std::optional<FileId> IdOf(const std::filesystem::path& path) {
    const std::optional<FileStamp> stamp = StampOf(path);
    if (!stamp) return std::nullopt;
    return stamp->m_id;
}

void RemoveIfSame(const std::filesystem::path& path, const std::optional<FileId>& id) {
    // The file itself, not a link to it.
    const std::filesystem::path file = Resolved(path);
    // An empty id removes nothing; the test comes first because an empty id would equal the empty
    // answer for a missing file.
    if (id && IdOf(file) == id) ::unlink(file.c_str());
}

FileId CreateEmpty(const std::filesystem::path& path) {
    // Only the user and the group read the history; O_EXCL: never a file put there meanwhile.
    const int fd = ::open(Resolved(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        // Kept at once, since building the message may change errno.
        const int error = errno;
        throw sqlite3pp::database_error("can't connect database " + path.string() + ": " + std::strerror(error),
                                        SQLITE_CANTOPEN);
    }
    struct stat made {};
    ::fstat(fd, &made);
    ::close(fd);
    return {made.st_dev, made.st_ino};
}

std::string NotItsLog(const std::filesystem::path& file) {
    return LogPath(file).string() +
           " is no write-ahead log the recorder opened: it is left where it is, and nothing beside it is taken until "
           "it goes";
}

std::string ChangedMeanwhile(const std::filesystem::path& file) {
    return file.string() + " was replaced while it was checked: it is checked again before the next write";
}

sqlite3pp::database Connect(const std::string& name, int flags, const char* vfs) {
    sqlite3pp::database db(name, flags, vfs);
    sqlite3_db_config(db.Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return db;
}

std::string AsItLies(const std::filesystem::path& file) {
    // A URI's path: every byte but the plain ones escaped, so that no '?', '#' or '%' of
    // the file's name is read as part of the URI.
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    // Unsigned, so that a byte above 0x7F shifts to an index from 8 to 15 and not to a negative
    // one.
    for (const unsigned char c : file.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            // High half first: '?' is 0x3F and becomes %3F.
            uri += kHex[c >> 4];
            uri += kHex[c & 0xf];
        }
    }
    return uri + "?immutable=1";
}

}  // namespace qdrm::recorderdb
