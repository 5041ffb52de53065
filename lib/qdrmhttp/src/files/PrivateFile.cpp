/*
 * Keeps files with secrets to their owner, on writing and before reading. Writing sets the mode
 * itself, while the check before a read narrows the mode of a file this process owns and otherwise
 * only logs. The warnings already given are remembered for the whole process, under a mutex.
 */
#include "PrivateFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "qdrmlib/Log.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::http::detail {

namespace {
constexpr mode_t kFileMode = S_IRUSR | S_IWUSR;
}

void KeepPrivate(const std::filesystem::path& path) {
    struct stat status {};
    // lstat does not follow links, so a link is left alone, as is a missing file. The mask 077
    // picks the group and other bits: 0644 leaves 044 and goes on, 0600 leaves 0 and returns.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 077) == 0) return;
    const unsigned mode = status.st_mode & 07777;
    const bool owned = status.st_uid == ::geteuid();
    if (owned && ::chmod(path.c_str(), kFileMode) == 0) {
        QDRM_LOG_WARN("%s holds secrets but other users had access to it (mode %04o): it is now 0600", path.c_str(),
                      mode);
        return;
    }
    // Saved before later calls can overwrite errno; it has a meaning only if chmod was tried, that
    // is, for an owned file.
    const int error = errno;
    // Each file, owner and mode is warned about once: the file is read on every request.
    static std::mutex mutex;
    static std::set<std::string> warned;
    const std::string key = path.string() + '\n' + std::to_string(status.st_uid) + '\n' + std::to_string(mode);
    std::lock_guard lock(mutex);
    if (!warned.insert(key).second) return;
    if (owned)
        QDRM_LOG_WARN("%s holds secrets but other users have access to it (mode %04o), and it could not be made 0600: %s",
                      path.c_str(), mode, std::strerror(error));
    else
        QDRM_LOG_WARN("%s holds secrets but other users have access to it (mode %04o); it belongs to user %u, not to "
                      "this service's user %u, so it is left as it is: make it 0600",
                      path.c_str(), mode, static_cast<unsigned>(status.st_uid), static_cast<unsigned>(::geteuid()));
}

bool WritePrivateFile(std::string_view text, const std::filesystem::path& path, boost::system::error_code& ec) {
    return lib::WriteFileWithMode(text, path, kFileMode, ec);
}

}  // namespace qdrm::http::detail
