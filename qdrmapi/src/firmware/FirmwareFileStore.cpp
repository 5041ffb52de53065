#include "qdrmapi/firmware/FirmwareFileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <zlib.h>

#include "firmware_updater/FirmwareClass.h"
#include "qdrmhttp/server/AnswerMemory.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/CompressedText.h"
#include "qdrmlib/Exception.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/SafeFileName.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskList.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmplatform/ErrnoCode.h"

namespace qdrm::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFormatPrefix = "*format enfir";
constexpr std::string_view kExtension = ".enfir";
constexpr std::size_t kScanWorkers = 3;

// The cache of one firmware folder.
struct Cache {
    std::mutex mutex;  // guards the members below; never held during file work
    FirmwareFileStore::Files files;
    fs::path folder;
    bool scanned = false;
    // Serialises folder scans with adds and removes, so that a scan never hides a file
    // added or revives one removed while it ran.
    std::mutex changes;
};

Cache& TheCache() {
    static Cache cache;
    return cache;
}

// Fills the cache from the folder unless it holds files read since the folder was
// last seen empty. `Cache::changes` is held.
void UpdateHoldingChanges() {
    Cache& cache = TheCache();
    const fs::path folder = FirmwareFileStore::GetFirmwareFolder();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.folder != folder) {
            cache.files.clear();
            cache.scanned = false;
            cache.folder = folder;
        }
        if (cache.scanned && !cache.files.empty()) return;
    }

    // Results meet here; jobs of a batch that was given up may still write into it.
    struct Scan {
        std::mutex mutex;
        FirmwareFileStore::Files files;
        std::size_t done = 0;
    };
    const auto scan = std::make_shared<Scan>();
    std::error_code ec;
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        const fs::path& path = entry->path();
        std::error_code statusError;
        if (path.extension() == kExtension && fs::is_regular_file(entry->symlink_status(statusError)))
            scan->files[path.string()];
    }

    const auto read = [scan](const std::string& path) {
        FirmwareFileStore::Versions versions;
        try {
            FirmwareFileStore::ReadFirmwareVersion(versions, path);
        } catch (const std::exception& e) {
            QDRM_LOG_ERROR("FirmwareFileStore : %s", e.what());
        }
        std::lock_guard lock(scan->mutex);
        scan->files[path] = std::move(versions);
        ++scan->done;
    };
    const std::size_t count = scan->files.size();
    if (const lib::TaskManager::Hold pool; pool && count > 0) {
        const auto batch = std::make_shared<lib::TaskList>();
        for (const auto& entry : scan->files)
            batch->Add([read, path = entry.first] { read(path); }, "Fetch FW Version from %s", entry.first.c_str());
        batch->RunSequentially(kScanWorkers);
    } else {
        for (const auto& entry : scan->files) read(entry.first);
    }
    std::lock_guard scanLock(scan->mutex);
    std::lock_guard lock(cache.mutex);
    cache.files = scan->files;
    cache.scanned = true;
}

// Writes a new file that appears whole or not at all, and never over an existing
// entry: a temporary file is written, then linked under the target name.
void WriteNewFile(const fs::path& target, const std::string& text) {
    std::string temporary = (target.parent_path() / ".upload-XXXXXX").string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throw FirmwareStoreError(platform::ErrnoCode(errno), "Failed to create firmware file");
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw FirmwareStoreError(platform::ErrnoCode(error), "Failed to write firmware file");
    };
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw FirmwareStoreError(platform::ErrnoCode(error), "Failed to write firmware file");
    }
    // link() refuses an existing name, a symbolic link included, and follows none.
    const int linked = ::link(temporary.c_str(), target.c_str());
    const int error = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return;
    if (error == EEXIST) throw qdrm::exception("File already exists - remove it first");
    throw FirmwareStoreError(platform::ErrnoCode(error), "Failed to store firmware file");
}

// A client's name cut to its last component, with the extension: the entry of the
// folder it stands for, before the name is checked.
std::string ReducedName(const std::string& fileName) {
    std::string name = fileName.substr(fileName.rfind('/') == std::string::npos ? 0 : fileName.rfind('/') + 1);
    if (!name.ends_with(kExtension)) name += kExtension;
    return name;
}

// A descriptor closed however the caller ends.
class OpenFile {
public:
    OpenFile() = default;
    ~OpenFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int m_fd = -1;
};

// Opens the stored file a client's name stands for; see FindStoredFile.
boost::system::error_code OpenStoredFile(OpenFile& file, fs::path& path, const std::string& fileName) {
    const std::string name = ReducedName(fileName);
    path = FirmwareFileStore::GetFirmwareFolder() / name;
    if (!lib::IsSafeFileName(name)) return platform::ErrnoCode(EINVAL);
    // No link is followed, and without blocking a FIFO at the name cannot hold the open up.
    file.m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (file.m_fd < 0) return platform::ErrnoCode(errno == ELOOP ? ENOENT : errno);
    struct stat status {};
    if (::fstat(file.m_fd, &status) != 0) return platform::ErrnoCode(errno);
    if (!S_ISREG(status.st_mode)) return platform::ErrnoCode(ENOENT);
    if (status.st_size > static_cast<off_t>(FirmwareFileStore::kMaxFileSize)) return platform::ErrnoCode(EFBIG);
    return {};
}

// The pieces a stored file is read and compressed in.
constexpr std::size_t kPiece = 64 * 1024;

// Runs the whole file at `fd` from its start through one zlib stream (level 1), handing on
// each piece of the compressed form as it is made.
boost::system::error_code Compress(int fd, const std::function<void(const unsigned char*, std::size_t)>& out) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return platform::ErrnoCode(errno);
    zip::DeflateStream stream(1);
    z_stream& z = stream;
    std::unique_ptr<unsigned char[]> in(new unsigned char[kPiece]), made(new unsigned char[kPiece]);
    std::size_t total = 0;
    for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
        const ssize_t n = ::read(fd, in.get(), kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::ErrnoCode(errno);
        total += static_cast<std::size_t>(n);
        if (total > FirmwareFileStore::kMaxFileSize) return platform::ErrnoCode(EFBIG);
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = in.get();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = made.get();
            z.avail_out = static_cast<uInt>(kPiece);
            if (::deflate(&z, flush) == Z_STREAM_ERROR) return platform::ErrnoCode(EIO);
            out(made.get(), kPiece - z.avail_out);
        } while (z.avail_out == 0);
    }
    return {};
}

// Base64 of bytes that come in pieces, written into room of the whole text's length: the
// bytes of a piece past a multiple of three wait for the next.
class Base64Pieces {
public:
    Base64Pieces(char* out, std::size_t length) noexcept : m_out(out), m_length(length) {}

    // False once the bytes need more room than the text has.
    bool Add(const unsigned char* bytes, std::size_t n) noexcept {
        while (n > 0) {
            const std::size_t take = std::min(n, kGroup - m_held);
            std::memcpy(m_group.get() + m_held, bytes, take);
            m_held += take;
            bytes += take;
            n -= take;
            if (m_held == kGroup && !Write(m_held)) return false;
        }
        return true;
    }
    // Writes what waits; true when the text is then whole.
    bool Finish() noexcept { return Write(m_held) && m_written == m_length; }

private:
    // Only the last group may end short of three bytes, padded.
    bool Write(std::size_t bytes) noexcept {
        const std::size_t chars = base64::detail::EncodedSize(bytes, base64::Alphabet::Standard);
        if (chars > m_length - m_written) return false;
        base64::detail::EncodeInto(m_out + m_written, m_group.get(), bytes, base64::Alphabet::Standard);
        m_written += chars;
        m_held = 0;
        return true;
    }

    char* const m_out;
    const std::size_t m_length;
    std::size_t m_written = 0;
    // A multiple of three.
    static constexpr std::size_t kGroup = 3 * 16 * 1024;
    const std::unique_ptr<unsigned char[]> m_group{new unsigned char[kGroup]};
    std::size_t m_held = 0;
};

}  // namespace

fs::path GetTargetFilename(const std::string& fileName) {
    const std::string name = ReducedName(fileName);
    if (!lib::IsSafeFileName(name)) throw qdrm::exception("Invalid file name");
    return FirmwareFileStore::GetFirmwareFolder() / name;
}

boost::system::error_code FirmwareFileStore::FindStoredFile(fs::path& path, const std::string& fileName) {
    OpenFile file;
    return OpenStoredFile(file, path, fileName);
}

boost::system::error_code FirmwareFileStore::ReadStoredFile(std::string& text, fs::path& path,
                                                            const std::string& fileName) {
    text.clear();
    OpenFile file;
    if (const boost::system::error_code ec = OpenStoredFile(file, path, fileName)) return ec;
    if (const int error = firmware_updater::ReadFirmwareFileText(text, file.m_fd); error != 0)
        return platform::ErrnoCode(error);
    return {};
}

fs::path FirmwareFileStore::GetFirmwareFolder() { return lib::Settings::m_settingsPath / "firmware"; }

void FirmwareFileStore::Update() {
    Cache& cache = TheCache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.folder == GetFirmwareFolder() && cache.scanned && !cache.files.empty()) return;
    }
    std::lock_guard changes(cache.changes);
    UpdateHoldingChanges();
}

FirmwareFileStore::Files FirmwareFileStore::GetFiles() {
    Update();
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    return cache.files;
}

bool FirmwareFileStore::FindFirmwareFileForType(std::string& fileName, const std::string& code) {
    Update();
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    for (const auto& [path, versions] : cache.files) {
        if (versions.count(code) == 0) continue;
        fileName = fs::path(path).filename().string();
        return true;
    }
    return false;
}

void FirmwareFileStore::ReadFirmwareVersion(Versions& versions, const fs::path& path) {
    const lib::TaskManager::WaitingScope waiting;
    firmware_updater::FirmwareClass file;
    try {
        std::string text;
        fs::path stored;
        if (const boost::system::error_code ec = ReadStoredFile(text, stored, path.filename().string()))
            throw qdrm::exception("Error reading from %s : %s", stored.c_str(), ec.message().c_str());
        file.ReadFirmwareText(text, stored.string());
    } catch (const std::exception& e) {
        throw qdrm::exception("Failed to read firmware version : %s", e.what());
    }
    for (const auto& [code, images] : file.m_firmware) versions[code] = file.GetVersion(code);
}

void FirmwareFileStore::Get(std::string& text, const std::string& fileName) {
    try {
        std::string content;
        fs::path target;
        OpenFile file;
        boost::system::error_code ec = OpenStoredFile(file, target, fileName);
        struct stat status {};
        if (!ec && ::fstat(file.m_fd, &status) != 0) ec = platform::ErrnoCode(errno);
        // Read whole, up to 16 MiB: only while the memory the connections share has room
        // for it, or a few clients at once would take the service far past it.
        if (!ec && !http::BuildingAnswer::Room(static_cast<std::size_t>(status.st_size)))
            ec = platform::ErrnoCode(ENOMEM);
        if (!ec) {
            content.reserve(static_cast<std::size_t>(status.st_size));
            if (const int error = firmware_updater::ReadFirmwareFileText(content, file.m_fd); error != 0)
                ec = platform::ErrnoCode(error);
        }
        if (ec) {
            if (ec == boost::system::errc::invalid_argument) throw qdrm::exception("Invalid file name");
            throw FirmwareStoreError(ec, "Failed to get firmware file");
        }
        if (content.empty()) throw qdrm::exception("File is empty");
        if (!content.starts_with(kFormatPrefix)) throw qdrm::exception("File is not in the correct format");
        text = std::move(content);
    } catch (const boost::system::system_error&) {
        throw;
    } catch (const std::exception& e) {
        throw qdrm::exception("Failed to get firmware file : %s", e.what());
    }
}

boost::system::error_code FirmwareFileStore::Encode(std::string_view& text, const std::string& fileName,
                                                    const std::function<char*(std::size_t)>& place) {
    text = {};
    fs::path path;
    OpenFile file;
    if (const boost::system::error_code ec = OpenStoredFile(file, path, fileName)) return ec;
    struct stat status {};
    if (::fstat(file.m_fd, &status) != 0) return platform::ErrnoCode(errno);
    if (status.st_size == 0) return platform::ErrnoCode(ENODATA);
    // Compressed once to learn the text's length, then again into the text: twice the
    // work of zlib's fastest level, and no more memory than a piece.
    std::size_t compressed = 0;
    boost::system::error_code ec =
        Compress(file.m_fd, [&](const unsigned char*, std::size_t n) { compressed += n; });
    if (ec) return ec;
    const std::size_t length = base64::detail::EncodedSize(compressed, base64::Alphabet::Standard);
    char* const room = place(length);
    if (!room) return platform::ErrnoCode(ENOMEM);
    Base64Pieces encoded(room, length);
    bool fits = true;
    ec = Compress(file.m_fd, [&](const unsigned char* bytes, std::size_t n) { fits = fits && encoded.Add(bytes, n); });
    if (ec) return ec;
    if (!fits || !encoded.Finish()) return platform::ErrnoCode(EIO);
    text = std::string_view(room, length);
    return {};
}

void FirmwareFileStore::Add(const std::string& fileName, const std::string& upload) {
    if (upload.empty()) throw qdrm::exception("Data is empty");
    Cache& cache = TheCache();
    fs::path target;
    bool created = false;
    try {
        target = GetTargetFilename(fileName);
        std::lock_guard changes(cache.changes);
        UpdateHoldingChanges();
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec))) throw qdrm::exception("File already exists - remove it first");

        std::string decoded;
        const std::string* text = &upload;
        if (!upload.starts_with(kFormatPrefix)) {
            // One byte more than allowed shows a content that is too large.
            const bool complete = base64::DecodeAndDecompress(decoded, upload, kMaxFileSize + 1);
            if (decoded.size() > kMaxFileSize) throw qdrm::exception("File is larger than %zu bytes", kMaxFileSize);
            if (!complete) throw qdrm::exception("Failed to decode and decompress data");
            text = &decoded;
        }
        if (text->size() > kMaxFileSize) throw qdrm::exception("File is larger than %zu bytes", kMaxFileSize);

        const lib::TaskManager::WaitingScope waiting;
        fs::create_directories(target.parent_path());
        WriteNewFile(target, *text);
        created = true;
        Versions versions;
        ReadFirmwareVersion(versions, target);
        if (versions.empty()) throw qdrm::exception("Not a valid firmware file");
        std::lock_guard lock(cache.mutex);
        cache.files[target.string()] = std::move(versions);
    } catch (const std::exception& e) {
        if (created) ::unlink(target.c_str());
        throw qdrm::exception("Failed to add firmware file : %s", e.what());
    }
}

void FirmwareFileStore::Remove(const std::string& fileName) {
    static constexpr const char* kFailure = "Failed to remove firmware file";
    Cache& cache = TheCache();
    try {
        const fs::path target = GetTargetFilename(fileName);
        std::lock_guard changes(cache.changes);
        UpdateHoldingChanges();
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(target, ec))) throw FirmwareStoreError(platform::ErrnoCode(ENOENT), kFailure);
        if (::unlink(target.c_str()) != 0) throw FirmwareStoreError(platform::ErrnoCode(errno), kFailure);
        std::lock_guard lock(cache.mutex);
        cache.files.erase(target.string());
    } catch (const boost::system::system_error& e) {
        throw FirmwareStoreError(e.code(), kFailure);
    } catch (const std::exception& e) {
        throw qdrm::exception("Failed to remove firmware file : %s", e.what());
    }
}

}  // namespace qdrm::api
