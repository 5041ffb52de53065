#include "qdrmlib/WholeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <gsl/narrow>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "file/UniqueFd.h"
#include "file/WriteAll.h"
#include "qdrmplatform/ErrnoCode.h"

namespace qdrm::lib {

namespace {

namespace fs = std::filesystem;
using detail::UniqueFd;

// Reads the file as text and trims it the way every number reader wants it.
bool ReadNumberText(FixedString<24>& text, const fs::path& path, boost::system::error_code& ec) {
    if (!ReadFile(text, path, ec)) return false;
    std::size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    const std::size_t nul = text.view().substr(0, end).find('\0');
    text.resize(nul == std::string_view::npos ? end : nul);
    return true;
}

// The digits to convert and the base to use: "0x" (lower-case only) means base 16.
const char* NumberStart(const FixedString<24>& text, int& base) {
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
        base = 16;
        return text.c_str() + 2;
    }
    return text.c_str();
}

// strtol for the signed form, strtoul for the unsigned one; a value that does not fit
// the target throws gsl::narrowing_error.
template <typename Integer>
bool ReadInteger(Integer& value, const fs::path& path, int base, boost::system::error_code& ec) {
    FixedString<24> text;
    if (!ReadNumberText(text, path, ec)) {
        value = 0;
        return false;
    }
    const char* digits = NumberStart(text, base);
    if constexpr (std::is_signed_v<Integer>)
        value = gsl::narrow<Integer>(std::strtol(digits, nullptr, base));
    else
        value = gsl::narrow<Integer>(std::strtoul(digits, nullptr, base));
    return true;
}

// "<pid>-<sequence>" of a temporary file's name; the pid, or 0 when it is no such text.
pid_t WriterOf(std::string_view marks) {
    const std::size_t dash = marks.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == marks.size()) return 0;
    auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(marks.substr(0, dash)) || !digits(marks.substr(dash + 1))) return 0;
    int pid = 0;
    const auto parsed = std::from_chars(marks.data(), marks.data() + dash, pid);
    return parsed.ec == std::errc() ? static_cast<pid_t>(pid) : 0;
}

// A writer killed between writing its temporary file and renaming it leaves the file
// behind. The first write of a path in a process removes those of its path whose writer
// process has ended (one that still runs, this one included, may be writing now).
void RemoveTemporariesOfEndedWriters(const fs::path& folder, const std::string& name) {
    struct Looked {
        std::mutex mutex;
        std::unordered_set<std::string> paths;
    };
    // Never destroyed: objects destroyed at exit (the settings store) still write their
    // files, after the function's own statics would be gone.
    static Looked& s_looked = *new Looked;
    {
        std::lock_guard lock(s_looked.mutex);
        if (!s_looked.paths.insert((folder / name).string()).second) return;
    }
    DIR* entries = ::opendir(folder.c_str());
    if (entries == nullptr) return;
    const std::string prefix = "." + name + ".";
    constexpr std::string_view suffix = ".tmp";
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view entryName(entry->d_name);
        if (entryName.size() <= prefix.size() + suffix.size() || !entryName.starts_with(prefix) ||
            !entryName.ends_with(suffix))
            continue;
        const pid_t writer =
            WriterOf(entryName.substr(prefix.size(), entryName.size() - prefix.size() - suffix.size()));
        if (writer <= 0 || writer == self) continue;
        if (::kill(writer, 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(::dirfd(entries), entry->d_name, 0);
    }
    ::closedir(entries);
}

// Makes the rename itself durable; a folder that cannot be synced changes nothing.
void SyncFolder(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) ::fsync(dir.Get());
}

}  // namespace

bool ReadFile(std::string& text, const fs::path& path, boost::system::error_code& ec) {
    ec.clear();
    text.clear();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        ec = platform::ErrnoCode(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) return false;
    (void)gsl::narrow<std::uint32_t>(status.st_size);

    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) {
        ec = platform::ErrnoCode(errno);
        return false;
    }
    // The reported size is only a first guess: read until the end of the file.
    std::size_t used = 0;
    text.resize(static_cast<std::size_t>(status.st_size) + 1 > 64 ? static_cast<std::size_t>(status.st_size) + 1 : 64);
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        const ssize_t n = ::read(fd.Get(), text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = platform::ErrnoCode(errno);
            text.clear();
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        (void)gsl::narrow<std::uint32_t>(used);
    }
    text.resize(used);
    if (used == 0) {
        ec = platform::ErrnoCode(ENODATA);
        return false;
    }
    return true;
}

bool ReadFile(std::int32_t& value, const fs::path& path, int base, boost::system::error_code& ec) {
    return ReadInteger(value, path, base, ec);
}

bool ReadFile(std::uint32_t& value, const fs::path& path, int base, boost::system::error_code& ec) {
    return ReadInteger(value, path, base, ec);
}

bool ReadFile(std::int16_t& value, const fs::path& path, int base, boost::system::error_code& ec) {
    std::int32_t wide = 0;
    const bool ok = ReadFile(wide, path, base, ec);
    value = gsl::narrow<std::int16_t>(wide);
    return ok;
}

bool ReadFile(std::uint16_t& value, const fs::path& path, int base, boost::system::error_code& ec) {
    std::uint32_t wide = 0;
    const bool ok = ReadFile(wide, path, base, ec);
    value = gsl::narrow<std::uint16_t>(wide);
    return ok;
}

bool ReadFile(std::uint8_t& value, const fs::path& path, int base, boost::system::error_code& ec) {
    std::uint32_t wide = 0;
    if (!ReadFile(wide, path, base, ec)) return false;
    if (wide >= 256) {
        ec = platform::ErrnoCode(ERANGE);
        return false;
    }
    value = static_cast<std::uint8_t>(wide);
    return true;
}

bool ReadFile(double& value, const fs::path& path, boost::system::error_code& ec) {
    FixedString<24> text;
    if (!ReadNumberText(text, path, ec)) {
        value = 0;
        return false;
    }
    value = static_cast<double>(static_cast<float>(std::strtod(text.c_str(), nullptr)));
    return true;
}

bool ReadFile(float& value, const fs::path& path, boost::system::error_code& ec) {
    double wide = 0;
    const bool ok = ReadFile(wide, path, ec);
    value = static_cast<float>(wide);
    return ok;
}

namespace {

// The atomic replacement both writers share: `mode` is the file's exact mode, or when
// absent the bits of the regular file that stood at the path (createMode less the umask
// for a new one).
bool ReplaceWhole(std::string_view text, const fs::path& path, boost::system::error_code& ec, unsigned createMode,
                  std::optional<mode_t> mode) {
    ec.clear();
    (void)gsl::narrow<std::uint32_t>(text.size());
    static std::atomic<unsigned> s_sequence{0};

    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Room for the marks within the 255 bytes a file name may have.
    const std::string name = path.filename().string().substr(0, 200);
    RemoveTemporariesOfEndedWriters(folder, name);
    fs::path temporary;
    UniqueFd fd;
    // A hidden name that no other writer (thread or process) uses at the same time.
    for (int attempt = 0; attempt < 8 && !fd.Valid(); ++attempt) {
        FixedString<256> temporaryName;
        temporaryName.sprintf(".%s.%d-%u.tmp", name.c_str(), static_cast<int>(::getpid()), s_sequence.fetch_add(1));
        temporary = folder / temporaryName.view();
        fd.Reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         static_cast<mode_t>(mode ? *mode : createMode)));
        if (!fd.Valid() && errno != EEXIST) break;
    }
    if (!fd.Valid()) {
        ec = platform::ErrnoCode(errno);
        return false;
    }

    bool moded = true;
    if (mode) {
        moded = ::fchmod(fd.Get(), *mode) == 0;
    } else {
        struct stat existing {};
        if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
            ::fchmod(fd.Get(), existing.st_mode & 07777);
    }
    const bool written = moded && WriteAll(fd.Get(), text) && ::fsync(fd.Get()) == 0 && fd.Close() == 0 &&
                         ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        ec = platform::ErrnoCode(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    SyncFolder(folder);
    return true;
}

}  // namespace

bool WriteFile(std::string_view text, const fs::path& path, boost::system::error_code& ec, unsigned createMode) {
    return ReplaceWhole(text, path, ec, createMode, std::nullopt);
}

bool WriteFileWithMode(std::string_view text, const fs::path& path, unsigned mode, boost::system::error_code& ec) {
    return ReplaceWhole(text, path, ec, mode, static_cast<mode_t>(mode));
}

bool WriteFile(std::uint64_t value, const fs::path& path, boost::system::error_code& ec, unsigned createMode) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits - 1, value).ptr;
    *end = '\n';
    return WriteFile(std::string_view(digits, static_cast<std::size_t>(end - digits) + 1), path, ec, createMode);
}

}  // namespace qdrm::lib
