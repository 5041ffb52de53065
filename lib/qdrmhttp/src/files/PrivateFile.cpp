#include "PrivateFile.h"

#include <sys/stat.h>

#include "qdrmlib/WholeFile.h"

namespace qdrm::http::detail {

namespace {
constexpr mode_t kFileMode = S_IRUSR | S_IWUSR;
}

void RestrictToOwner(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777) != kFileMode)
        ::chmod(path.c_str(), kFileMode);
}

bool WritePrivateFile(std::string_view text, const std::filesystem::path& path, boost::system::error_code& ec) {
    // The replacement keeps the old file's bits, so they are narrowed first.
    RestrictToOwner(path);
    return lib::WriteFile(text, path, ec, kFileMode);
}

}  // namespace qdrm::http::detail
