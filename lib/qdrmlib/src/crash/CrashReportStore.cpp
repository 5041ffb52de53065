#include <sys/stat.h>

#include <cerrno>

#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/SafeFileName.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmplatform/ErrnoCode.h"

namespace qdrm::lib {

namespace {

namespace fs = std::filesystem;

// How much of a refused report goes into the log line.
constexpr std::size_t kLoggedContent = 4096;

// The source's folder, made when missing; never a link to somewhere else.
bool MakeSourceFolder(const fs::path& folder, boost::system::error_code& ec) {
    std::error_code made;
    fs::create_directories(folder.parent_path(), made);
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
        ec = platform::ErrnoCode(errno);
        return false;
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        ec = platform::ErrnoCode(errno);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        ec = platform::ErrnoCode(S_ISLNK(status.st_mode) ? ELOOP : ENOTDIR);
        return false;
    }
    return true;
}

}  // namespace

bool CrashHandler::StoreCrashReportFromRemote(const fs::path& filename, std::string_view source,
                                              std::string_view content, boost::system::error_code& ec) {
    ec.clear();
    const std::string& name = filename.native();
    if (!IsSafeFileName(name) || !IsSafeFileName(source)) {
        ec = platform::ErrnoCode(EINVAL);
    } else if (content.size() > kMaxRemoteCrashReportSize) {
        ec = platform::ErrnoCode(EFBIG);
    } else {
        const fs::path folder = Settings::m_crashReportFolder / source;
        // The atomic replacement renames over the name, so a link there is replaced, not followed.
        if (MakeSourceFolder(folder, ec)) WriteFile(content, folder / name, ec);
    }
    if (!ec) return true;

    const std::string_view shown = content.substr(0, kLoggedContent);
    QDRM_LOG_ERROR("Could not save crash report from %.*s : %s\n%s\n%.*s%s", static_cast<int>(source.size()),
                   source.data(), ec.message().c_str(), name.c_str(), static_cast<int>(shown.size()), shown.data(),
                   shown.size() < content.size() ? "\n[...]" : "");
    return false;
}

}  // namespace qdrm::lib
