#pragma once
// One recorder per database: an exclusive lock on a file beside it, held for the
// program's life whatever port the program listens on. The file holds the id of the
// process that holds it, for the message of a start that is refused; writing it is best
// effort (a full disk does not make the lock anyone else's).
#include <sys/types.h>

#include <filesystem>

#include <boost/system/error_code.hpp>

namespace qdrm {

class DatabaseLock {
public:
    // The lock file of a database: its name with ".lock" added.
    static std::filesystem::path For(const std::filesystem::path& database);

    DatabaseLock() = default;
    ~DatabaseLock();
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

    // True when this process holds the lock now. False when another one does (`holder`
    // is its id, 0 when the file does not say), or with `ec` set when the file cannot be
    // opened or locked.
    bool Acquire(const std::filesystem::path& file, pid_t& holder, boost::system::error_code& ec);
    bool Held() const { return m_fd >= 0; }
    // Why the process id could not be written into the held file; clear when it was.
    const boost::system::error_code& PidNotWritten() const { return m_pidNotWritten; }

private:
    int m_fd = -1;
    boost::system::error_code m_pidNotWritten;
};

}  // namespace qdrm
