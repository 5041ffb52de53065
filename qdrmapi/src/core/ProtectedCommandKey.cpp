/*
 * Reads the key pieces for protected hub commands from a small JSON file and holds them for the
 * whole process. LoadConfigured takes the path from the settings, Load checks and reads the file,
 * Parse validates its members, and SetCurrent publishes the result. Readers get the key through
 * Current, or the reason for its absence through Why. One mutex guards both, and a published key
 * is const, so it can be used without the lock.
 */
#include "qdrmapi/core/ProtectedCommandKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "LogSections.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/ValueCopy.h"

namespace qdrm::api {

namespace {

// Bounds the memory spent on a wrong file; a valid one holds four short texts and a number.
constexpr std::size_t kMaxFileSize = 4096;
constexpr const char* kUnusableFile = "the key pieces file named in the settings cannot be used (the service's log says why)";

// The key and the reason change together under m_mutex. A null m_key means that protected commands
// are off, and m_why then says why.
struct Store {
    std::mutex m_mutex;
    std::shared_ptr<const ProtectedCommandKey> m_key;
    std::string m_why = "no key pieces file has been read";
};

// Created on first use, so it does not depend on the order in which static objects of other source
// files are built.
Store& TheStore() {
    static Store store;
    return store;
}

// Accepts 0x20 to 0x7E. The cast matters where char is signed: bytes from 0x80 up would otherwise
// be negative. An empty text passes, so ReadPiece checks the length as well.
bool IsPrintableAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    return true;
}

// The member `name` as a printable text of `length` characters.
bool ReadPiece(const rapidjson::Value& object, const char* name, std::size_t length, std::string& piece,
               std::string& reason) {
    const auto found = object.FindMember(name);
    if (found == object.MemberEnd() || !found->value.IsString()) {
        reason = std::string("\"") + name + "\" is missing or not a text";
        return false;
    }
    const std::string_view text(found->value.GetString(), found->value.GetStringLength());
    if (text.size() != length || !IsPrintableAscii(text)) {
        // The reason names the member and its required length but not its value, because
        // LoadConfigured logs it.
        reason = std::string("\"") + name + "\" must be " + std::to_string(length) + " printable ASCII characters";
        return false;
    }
    piece.assign(text);
    return true;
}

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

// Writes key only after every check has passed; on failure it keeps its old value and reason is
// set.
bool ProtectedCommandKey::Parse(std::string_view text, ProtectedCommandKey& key, std::string& reason) {
    rapidjson::Document document;
    if (json::ParseJSONText(document, text).IsError() || !document.IsObject()) {
        reason = "the file is not a JSON object";
        return false;
    }
    ProtectedCommandKey parsed;
    if (!ReadPiece(document, "key-prefix", 3, parsed.m_keyPrefix, reason) ||
        !ReadPiece(document, "key-suffix", 2, parsed.m_keySuffix, reason) ||
        !ReadPiece(document, "nonce-prefix", 3, parsed.m_noncePrefix, reason) ||
        !ReadPiece(document, "nonce-suffix", 2, parsed.m_nonceSuffix, reason))
        return false;
    // Key and nonce are hashed the same way around the same session id, so equal pieces would give
    // equal digests. Each pair must differ by itself: two equal prefixes are refused even when the
    // suffixes differ.
    if (parsed.m_noncePrefix == parsed.m_keyPrefix || parsed.m_nonceSuffix == parsed.m_keySuffix) {
        reason = "the nonce pieces must differ from the key pieces";
        return false;
    }
    const auto counter = document.FindMember("initial-counter");
    if (counter == document.MemberEnd() || !counter->value.IsUint()) {
        reason = "\"initial-counter\" must be a whole number from 0 to 4294967295";
        return false;
    }
    parsed.m_initialCounter = counter->value.GetUint();
    key = std::move(parsed);
    return true;
}

// Looks at the path, opens it, checks that the open file is the same one, then reads and parses
// it. On failure reason is set and key stays unchanged.
bool ProtectedCommandKey::Load(const std::filesystem::path& path, ProtectedCommandKey& key, std::string& reason) {
    // A device node, a FIFO or a link is refused before it is opened: opening some has
    // effects of its own, and a FIFO without a writer would hold the start.
    struct stat named {};
    // lstat describes a link itself, not its target, so a link fails the regular file check below.
    if (::lstat(path.c_str(), &named) != 0) {
        reason = "cannot open " + path.string() + ": " + ErrnoText(errno);
        return false;
    }
    if (!S_ISREG(named.st_mode)) {
        reason = path.string() + " is not a regular file";
        return false;
    }
    // The path may change after lstat: O_NOFOLLOW refuses a link put there since, and O_NONBLOCK
    // keeps a FIFO from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reason = "cannot open " + path.string() + ": " + ErrnoText(errno);
        return false;
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        reason = "cannot read " + path.string() + ": " + ErrnoText(errno);
        return false;
    }
    // Replaced between the two looks: the file opened must be the one looked at.
    if (!S_ISREG(status.st_mode) || status.st_dev != named.st_dev || status.st_ino != named.st_ino) {
        reason = path.string() + " is not a regular file";
        return false;
    }
    // The mask 077 covers all group and other bits: 0600 and 0400 pass, 0640 leaves 040 and is
    // refused.
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        reason = path.string() + " must belong to the service's user and be readable by it alone (mode 0600)";
        return false;
    }
    if (status.st_size > static_cast<off_t>(kMaxFileSize)) {
        reason = path.string() + " is too large for a key pieces file";
        return false;
    }
    std::string text;
    char buffer[1024];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the read is repeated.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            reason = "cannot read " + path.string() + ": " + ErrnoText(errno);
            return false;
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
        // The size is checked again because the file can grow after fstat. With 1024-byte reads,
        // text never exceeds 5120 bytes.
        if (text.size() > kMaxFileSize) {
            reason = path.string() + " is too large for a key pieces file";
            return false;
        }
    }
    if (!Parse(text, key, reason)) {
        reason = path.string() + ": " + reason;
        return false;
    }
    return true;
}

// Returns null while no key is loaded. A caller's copy stays valid after a later SetCurrent.
std::shared_ptr<const ProtectedCommandKey> ProtectedCommandKey::Current() {
    Store& store = TheStore();
    std::lock_guard lock(store.m_mutex);
    return store.m_key;
}

// Empty while a key is loaded, even if a reason was stored with it.
std::string ProtectedCommandKey::Why() {
    Store& store = TheStore();
    std::lock_guard lock(store.m_mutex);
    return store.m_key ? std::string() : store.m_why;
}

void ProtectedCommandKey::SetCurrent(std::shared_ptr<const ProtectedCommandKey> key, std::string why) {
    Store& store = TheStore();
    std::lock_guard lock(store.m_mutex);
    store.m_key = std::move(key);
    store.m_why = std::move(why);
}

// Every outcome goes through SetCurrent, so a failed load also removes a key that was loaded
// before.
bool ProtectedCommandKey::LoadConfigured() {
    std::string path;
    {
        const json::ValueCopy value = lib::Settings::CreateOnce().Get(kSettingsKey);
        // A value that is not a text leaves path empty and counts as not set.
        if (value->IsString()) path.assign(value->GetString(), value->GetStringLength());
    }
    if (path.empty()) {
        const std::string why = std::string("no key pieces file is set (settings key \"") + kSettingsKey + "\")";
        QDRM_LOG_DEBUG(kCoreSection, "Protected hub commands are off: %s", why.c_str());
        SetCurrent(nullptr, why);
        return false;
    }
    // Filled in privately and published only once Load has succeeded, so other threads see no
    // half-read key.
    auto key = std::make_shared<ProtectedCommandKey>();
    std::string reason;
    if (!Load(path, *key, reason)) {
        QDRM_LOG_WARN("Protected hub commands are off: %s", reason.c_str());
        // Clients read this: whether a path exists, and what it is, stays in the log.
        SetCurrent(nullptr, kUnusableFile);
        return false;
    }
    QDRM_LOG_INFO("Protected hub commands: key pieces read from %s", path.c_str());
    SetCurrent(std::move(key));
    return true;
}

}  // namespace qdrm::api
