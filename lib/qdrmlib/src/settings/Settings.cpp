#include "qdrmlib/Settings.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "LogSections.h"
#include "SettingsFileWatcher.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/RepeatedFault.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmlib/json/BlankText.h"
#include "qdrmlib/json/DocumentCreator.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/ValueCopy.h"
#include "qdrmlib/json/ValueReference.h"
#include "qdrmplatform/ErrnoCode.h"

namespace qdrm::lib {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSaveDelay = 1s;

fs::path ExecutablePath() {
    fs::path executable;
    boost::system::error_code ec;
    if (!GetExecutableFilename(executable, ec)) throw boost::system::system_error(ec, "executable path");
    return executable;
}

// Names for settings files that did not parse: "<file>.bad", then "<file>.bad.1", ...
constexpr unsigned kMostBadFiles = 1000;

fs::path BadFileName(unsigned number) {
    fs::path name = Settings::GetBadSettingsFilename();
    if (number > 0) name += "." + std::to_string(number);
    return name;
}

// The name the next unreadable file will be kept under.
fs::path FreeBadFileName() {
    std::error_code ignored;
    for (unsigned number = 0; number < kMostBadFiles; ++number) {
        fs::path name = BadFileName(number);
        if (!fs::exists(fs::symlink_status(name, ignored))) return name;
    }
    return BadFileName(kMostBadFiles);
}

// Moves the file to the first free keep name, never over a file kept earlier. 0 or the
// errno of the failure.
int KeepBadFile(const fs::path& filename, fs::path& kept) {
    for (unsigned number = 0; number <= kMostBadFiles; ++number) {
        kept = BadFileName(number);
        if (::renameat2(AT_FDCWD, filename.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return 0;
        int error = errno;
        if (error == EINVAL) {
            // A file system without renames that refuse to replace: look first.
            std::error_code ignored;
            if (fs::exists(fs::symlink_status(kept, ignored))) continue;
            if (::rename(filename.c_str(), kept.c_str()) == 0) return 0;
            error = errno;
        }
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

// Earlier versions stored {"type": ..., "value": ...}; converts such an entry in place.
// False when the value is not one; an unknown type is one, left as it is.
bool ConvertLegacyEntry(rapidjson::Value& entry, bool& converted) {
    const auto type = entry.FindMember("type");
    const auto value = entry.FindMember("value");
    if (type == entry.MemberEnd() || !type->value.IsString() || value == entry.MemberEnd() || value->value.IsNull())
        return false;
    const std::string_view typeName(type->value.GetString(), type->value.GetStringLength());
    if (typeName == "int") {
        const rapidjson::Value& number = value->value;
        if (number.IsInt64())
            entry.SetInt64(number.GetInt64());
        else if (number.IsUint64())
            entry.SetUint64(number.GetUint64());
        else
            entry.SetInt(0);
        converted = true;
    } else if (typeName == "bool") {
        entry.SetBool(value->value.IsTrue());
        converted = true;
    }
    return true;
}

// Converts old typed entries in place; any other object stays as it was written.
void NormaliseSettings(rapidjson::Document& document, bool& converted) {
    if (!document.IsObject()) return;
    for (auto& member : document.GetObject())
        if (member.value.IsObject()) ConvertLegacyEntry(member.value, converted);
}

// How long an empty file is taken for a rewrite under way.
constexpr auto kEmptiedMoment = std::chrono::seconds(1);
// How long after a file read empty it is looked at again, when it held a text before.
constexpr auto kSecondLook = std::chrono::milliseconds(50);

// Whether the file's last change lies within the last kEmptiedMoment.
bool ChangedJustNow(const struct stat& status) {
    const auto changed = std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec);
    // A time ahead of the clock (the clock was set back) is no moment ago.
    const auto age = std::chrono::system_clock::now().time_since_epoch() - changed;
    return age >= std::chrono::nanoseconds(0) && age < kEmptiedMoment;
}

// Whether the file, which held `bytes` when it was read, was written since (it holds
// another count now) or was changed within the last kEmptiedMoment.
bool ChangedSinceOrJustNow(const fs::path& filename, std::size_t bytes) {
    struct stat status {};
    if (::stat(filename.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return static_cast<std::size_t>(status.st_size) != bytes || ChangedJustNow(status);
}

// The file is empty and was changed within the last kEmptiedMoment.
bool EmptiedJustNow(const fs::path& filename) {
    struct stat status {};
    if (::stat(filename.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0) return false;
    return ChangedJustNow(status);
}

bool IsMissing(const boost::system::error_code& ec) {
    return ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::not_a_directory;
}

// The keys in one line, cut to a few hundred bytes and escaped.
std::string KeyList(const std::vector<std::string>& keys) {
    constexpr std::size_t kMostBytes = 300;
    std::string list;
    for (const std::string& key : keys) {
        if (!list.empty()) list += ", ";
        list += key;
    }
    if (list.size() > kMostBytes) list = list.substr(0, kMostBytes) + "...";
    return PrintableText(list);
}

// The settings file's text as a log line quotes it: a client's values are saved in it,
// and JSON lets DEL and C1 controls stand raw in its strings.
std::string ShownFileText(std::string_view text) { return PrintableText(LogQuote(text)); }

}  // namespace

Settings::Settings()
    // An administrator's edit under way breaks the file as often as it likes: a file that
    // flaps is one episode, which ends a quiet period after the last refusal.
    : m_refusedSaves(std::make_unique<RepeatedFault>("The settings were not saved", RepeatedFault::kPeriod,
                                                     std::chrono::steady_clock::now, logger::level::Error,
                                                     RepeatedFault::Ending::AfterQuietPeriod)),
      m_life(std::make_shared<Life>()) {
    m_life->owner = this;
    boost::system::error_code ec;
    RestoreSettingsImpl(ec);
    m_dirty.store(false);
}

Settings::~Settings() {
    m_stopped.store(true);
    EndRetries();
    {
        std::lock_guard lock(m_saveTimerMutex);
        m_saveTimer.reset();
    }
    {
        // A save job already handed to the pool finds no store afterwards.
        std::lock_guard lock(m_life->mutex);
        m_life->owner = nullptr;
    }
    if (m_dirty.load()) {
        boost::system::error_code ec;
        SaveSettingsImpl(ec);
    }
}

json::ValueCopy Settings::Get(std::string_view key) const {
    std::lock_guard lock(m_documentMutex);
    if (!m_document) return {};
    return json::ValueCopy(json::ConstValueReference(*m_document)[key].GetValue());
}

json::ValueCopy Settings::GetAll() const {
    std::lock_guard lock(m_documentMutex);
    if (!m_document) return {};
    return json::ValueCopy(m_document->GetDocument());
}

void Settings::Set(std::string_view key, bool value) { SetValue(key, value); }

void Settings::Set(std::string_view key, std::int32_t value) { SetValue(key, value); }

template <typename T>
void Settings::SetValue(std::string_view key, T value) {
    std::lock_guard lock(m_documentMutex);
    MakeObject();
    const json::ConstValueReference current = json::ConstValueReference(*m_document)[key];
    if (current->Is<T>() && current->Get<T>() == value) return;
    json::ValueReference{*m_document}[key] = value;
    m_changedKeys.emplace(key);
    SetDirty();
}

void Settings::MakeObject() {
    if (!m_document) m_document = std::make_unique<json::DocumentCreator>();
    if (m_document->GetDocument().IsNull()) m_document->GetDocument().SetObject();
}

void Settings::Delete(std::string_view key) {
    std::lock_guard lock(m_documentMutex);
    if (!m_document) return;
    rapidjson::Document& document = m_document->GetDocument();
    if (!document.IsObject()) return;
    const auto member = document.FindMember(rapidjson::StringRef(key.data(), key.size()));
    if (member == document.MemberEnd()) return;
    document.EraseMember(member);
    m_changedKeys.emplace(key);
    SetDirty();
}

void Settings::SetDirty() {
    m_dirty.store(true);
    m_stopped.store(false);
    ScheduleSave();
}

void Settings::ScheduleSave() {
    std::lock_guard lock(m_saveTimerMutex);
    // A timer that has been handed to the pool cannot be moved; the next one is added.
    // Asked in one step with the move: a check of its own would race the hand-over.
    if (TimerManager::RescheduleIfWaiting(m_saveTimer, kSaveDelay)) return;
    std::weak_ptr<Life> life = m_life;
    m_saveTimer = TimerManager::Add(
        kSaveDelay,
        [life] {
            const std::shared_ptr<Life> alive = life.lock();
            if (!alive) return;
            std::lock_guard lock(alive->mutex);
            if (alive->owner) alive->owner->SaveJob();
        },
        "Settings::SaveSettings");
}

void Settings::SaveJob() {
    if (!m_dirty.load()) return;
    {
        std::lock_guard lock(m_saveTimerMutex);
        m_saveTimer.reset();
    }
    boost::system::error_code ec;
    SaveSettingsImpl(ec);
}

void Settings::RetryWhenMended() {
    const fs::path filename = GetSettingsFilename();
    {
        std::lock_guard lock(m_retryMutex);
        // Looked at under the lock that the stop's EndRetries takes after setting it.
        if (m_stopped.load() || m_retryTimer) return;
        std::weak_ptr<Life> life = m_life;
        const auto retry = [life] {
            const std::shared_ptr<Life> alive = life.lock();
            if (!alive) return;
            std::lock_guard lock(alive->mutex);
            if (alive->owner) alive->owner->RetrySave();
        };
        // Without timers (a program that is stopping) nothing would run the retries.
        m_retryTimer = TimerManager::AddRepeating(kRetryPeriod, retry, "Settings::RetrySave");
        if (!m_retryTimer || m_fileWatcher) return;
        m_fileWatcher = std::make_unique<SettingsFileWatcher>(filename, retry);
    }
    // The file may have been mended between the refused read and the watch's first look.
    RetrySave();
}

void Settings::RetrySave() {
    if (!m_dirty.load() || !m_refusedSaves->Active() || m_stopped.load()) return;
    boost::system::error_code ec;
    SaveSettingsImpl(ec);
}

void Settings::EndRetries() {
    std::unique_ptr<SettingsFileWatcher> watcher;
    {
        std::lock_guard lock(m_retryMutex);
        m_retryTimer.reset();
        watcher = std::move(m_fileWatcher);
    }
    watcher.reset();
}

void Settings::SaveBeforeStop() {
    m_stopped.store(true);
    EndRetries();
    {
        std::lock_guard lock(m_saveTimerMutex);
        m_saveTimer.reset();
    }
    if (!m_dirty.load()) return;
    // A file emptied a moment ago is left to a rewrite under way; no later try comes after
    // the stop, so the moment is waited out first.
    if (EmptiedJustNow(GetSettingsFilename())) std::this_thread::sleep_for(kEmptiedMoment);
    boost::system::error_code ec;
    if (SaveSettingsImpl(ec)) return;
    const Unsaved unsaved = HeldInMemory();
    QDRM_LOG_ERROR("The settings changed since the last save are lost at this stop: %s (%s)",
                   KeyList(unsaved.keys).c_str(), unsaved.reason.c_str());
}

Settings::Unsaved Settings::HeldInMemory() const {
    Unsaved unsaved;
    if (!m_dirty.load() || !m_refusedSaves->Active()) return unsaved;
    unsaved.reason = m_refusedSaves->Reason();
    std::lock_guard lock(m_documentMutex);
    unsaved.keys.assign(m_changedKeys.begin(), m_changedKeys.end());
    return unsaved;
}

bool Settings::SaveSettingsImpl(boost::system::error_code& ec) {
    ec.clear();
    const fs::path filename = GetSettingsFilename();
    bool saved = false;
    {
        std::lock_guard fileLock(m_fileMutex);
        saved = SaveOntoFile(filename, ec);
    }
    if (saved) {
        m_refusedSaves->Cleared();
    } else if (m_dirty.load()) {
        RetryWhenMended();
    }
    return saved;
}

bool Settings::SaveOntoFile(const fs::path& filename, boost::system::error_code& ec) {
    // The file as it is now: what an administrator wrote into it since it was read stays,
    // and only the keys the service changed are written over it.
    auto merged = std::make_unique<json::DocumentCreator>();
    bool whole = false;
    if (!ReadFileAsNow(filename, merged->GetDocument(), whole, ec)) return false;

    std::string text;
    std::set<std::string, std::less<>> written;
    {
        std::lock_guard lock(m_documentMutex);
        rapidjson::Document& target = merged->GetDocument();
        if (whole) {
            // The file on disk is kept aside: the settings are written as they are.
            if (m_document) target.CopyFrom(m_document->GetDocument(), target.GetAllocator());
        } else {
            ApplyChanges(target);
        }
        text = json::ToString(target, true);
        written = std::move(m_changedKeys);
        m_changedKeys.clear();
        // Cleared with the text taken, so that a change made while the file is written
        // is saved by its own timer.
        m_dirty.store(false);
        // The settings read from here on are the file's, hand edits included.
        m_document = std::move(merged);
    }

    bool saved = !whole || KeepBadSettingsFile(filename, ec);
    const bool none = text.empty() || text == "{}" || text == "null";
    if (saved && none) {
        std::error_code removeError;
        if (fs::remove(filename, removeError) || !removeError) {
            QDRM_LOG_DEBUG(kSettingsSection, "Saved Settings: none");
        } else {
            ec = platform::ErrnoCode(removeError.value());
            saved = false;
        }
    } else if (saved) {
        saved = WriteFile(text, filename, ec);
        if (saved) QDRM_LOG_DEBUG(kSettingsSection, "Saved Settings: %s", ShownFileText(text).c_str());
    }

    if (!saved) {
        {
            std::lock_guard lock(m_documentMutex);
            m_changedKeys.merge(written);
        }
        m_dirty.store(true);
        Refused("the settings file %s could not be written (%s)", filename.c_str(), ec.message().c_str());
    }
    return saved;
}

void Settings::Refused(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char reason[1024];
    std::vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    m_refusedSaves->Occurred("%s; the changes are held in memory only until it can be written", reason);
}

bool Settings::ReadFileAsNow(const fs::path& filename, rapidjson::Document& document, bool& whole,
                             boost::system::error_code& ec) {
    whole = false;
    document.SetObject();
    std::string text;
    std::size_t blankBytes = std::string::npos;
    if (!ReadFileText(text, ec, &blankBytes)) {
        // No file is an empty one; one that cannot be read is not written over.
        if (!IsMissing(ec)) {
            Refused("the settings file %s cannot be read (%s); it is left as it is", filename.c_str(),
                    ec.message().c_str());
            return false;
        }
        ec.clear();
        whole = m_keepBadFile;
        m_lastReadBlank = true;
        return true;
    }
    const bool blankBefore = std::exchange(m_lastReadBlank, blankBytes != std::string::npos);
    // A file that held a text when it was last read is looked at again a little later:
    // while it is being emptied its size may show it before its time does.
    if (m_lastReadBlank && !blankBefore) std::this_thread::sleep_for(kSecondLook);
    if (m_lastReadBlank && ChangedSinceOrJustNow(filename, blankBytes)) {
        // An editor rewrites a file by emptying it first: written over now, what it is
        // about to write would be lost. The next try finds it written, or emptied for good.
        ec = platform::ErrnoCode(EBUSY);
        Refused("the settings file %s was emptied a moment ago, maybe by a rewrite under way; it is left as it is",
                filename.c_str());
        return false;
    }
    const rapidjson::ParseResult parsed = json::ParseJSONFileText(document, text);
    if (parsed && document.IsNull()) document.SetObject();
    if (parsed && document.IsObject()) {
        bool converted = false;
        NormaliseSettings(document, converted);
        // Mended (or emptied) by hand since it was read: nothing is left to keep aside.
        m_keepBadFile = false;
        return true;
    }
    if (m_keepBadFile) {
        // It did not parse when it was read either: it is kept aside before the write.
        document.SetObject();
        whole = true;
        return true;
    }
    // Broken since it was read, most likely by a hand edit under way: left as it is.
    QDRM_LOG_DEBUG(kSettingsSection, "Settings file now: %s", ShownFileText(text).c_str());
    ec = platform::ErrnoCode(EBADMSG);
    if (parsed) {
        Refused("the settings file %s is no longer a JSON object; it is left as it is", filename.c_str());
    } else {
        Refused("the settings file %s is no longer valid JSON (%s at offset %zu); it is left as it is",
                filename.c_str(), json::GetRapidJsonParseErrorString(parsed.Code()), parsed.Offset());
    }
    return false;
}

void Settings::ApplyChanges(rapidjson::Document& target) const {
    if (m_changedKeys.empty()) return;
    auto& allocator = target.GetAllocator();
    const rapidjson::Value* source =
        m_document && m_document->GetDocument().IsObject() ? &m_document->GetDocument() : nullptr;
    // In the settings' own order, so that keys added are written as they were set.
    if (source)
        for (const auto& member : source->GetObject()) {
            const std::string_view key(member.name.GetString(), member.name.GetStringLength());
            if (!m_changedKeys.contains(key)) continue;
            const auto found = target.FindMember(member.name);
            if (found != target.MemberEnd())
                found->value.CopyFrom(member.value, allocator);
            else
                target.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator),
                                 allocator);
        }
    // The keys the service deleted.
    for (const std::string& key : m_changedKeys) {
        const rapidjson::Value name(rapidjson::StringRef(key.data(), key.size()));
        if (source && source->HasMember(name)) continue;
        if (const auto found = target.FindMember(name); found != target.MemberEnd()) target.EraseMember(found);
    }
}

bool Settings::RestoreSettingsImpl(boost::system::error_code& ec) {
    bool converted = false;
    {
        std::lock_guard fileLock(m_fileMutex);
        if (!ReadSettingsFile(ec, converted)) return false;
    }
    // Rewrites the file in the plain form.
    if (converted) SaveSettingsImpl(ec);
    return true;
}

bool Settings::KeepBadSettingsFile(const fs::path& filename, boost::system::error_code& ec) {
    // The file did not parse when it was read; it is kept, never overwritten.
    if (!m_keepBadFile) return true;
    fs::path keep;
    const int error = KeepBadFile(filename, keep);
    if (error == 0) {
        QDRM_LOG_WARN("Kept the settings file that could not be read as %s", keep.c_str());
    } else if (error != ENOENT) {
        ec = platform::ErrnoCode(error);
        return false;
    }
    m_keepBadFile = false;
    return true;
}

bool Settings::ReplaceFile(std::string_view text, boost::system::error_code& ec) {
    bool converted = false;
    {
        std::lock_guard fileLock(m_fileMutex);
        const fs::path filename = GetSettingsFilename();
        if (!KeepBadSettingsFile(filename, ec) || !WriteFile(text, filename, ec)) return false;
        // The new text is what holds: a change not saved yet is dropped with its save.
        {
            std::lock_guard lock(m_saveTimerMutex);
            m_saveTimer.reset();
        }
        m_dirty.store(false);
        m_refusedSaves->Cleared();
        boost::system::error_code readError;
        ReadSettingsFile(readError, converted);
    }
    if (converted) SaveSettingsImpl(ec);
    return true;
}

bool Settings::ReadSettingsFile(boost::system::error_code& ec, bool& converted) {
    const fs::path filename = GetSettingsFilename();
    std::string text;
    std::size_t blankBytes = std::string::npos;
    const bool read = ReadFileText(text, ec, &blankBytes);
    m_lastReadBlank = !read || blankBytes != std::string::npos;
    if (!read) {
        // Nothing there (or nothing readable) is nothing to keep.
        m_keepBadFile = false;
        return false;
    }
    QDRM_LOG_DEBUG(kSettingsSection, "Loading Settings: %s", ShownFileText(text).c_str());

    auto fresh = std::make_unique<json::DocumentCreator>();
    rapidjson::Document& document = fresh->GetDocument();
    const rapidjson::ParseResult parsed = json::ParseJSONFileText(document, text);
    if (!parsed) {
        const fs::path keep = FreeBadFileName();
        QDRM_LOG_WARN("The settings file %s is not valid JSON (%s at offset %zu); it is kept as %s when the "
                      "settings are next saved",
                      filename.c_str(), json::GetRapidJsonParseErrorString(parsed.Code()), parsed.Offset(),
                      keep.c_str());
        m_keepBadFile = true;
        ec = platform::ErrnoCode(EBADMSG);
        return false;
    }
    m_keepBadFile = false;

    NormaliseSettings(document, converted);

    std::lock_guard lock(m_documentMutex);
    m_document = std::move(fresh);
    // What was changed before is now as the file says.
    m_changedKeys.clear();
    if (converted) m_dirty.store(true);
    return true;
}

bool Settings::ReadFileText(std::string& text, boost::system::error_code& ec, std::size_t* blankBytes) {
    const bool read = ReadFile(text, GetSettingsFilename(), ec);
    if (blankBytes) *blankBytes = std::string::npos;
    if (read ? json::IsBlankText(text) : ec == boost::system::errc::no_message_available) {
        if (blankBytes) *blankBytes = read ? text.size() : 0;
        ec.clear();
        text = "{}";
        return true;
    }
    if (!read && !ec) ec = platform::ErrnoCode(EISDIR);
    return read;
}

fs::path Settings::GetSettingsFilename() {
    fs::path name = ExecutablePath().filename();
    name.replace_extension("cfg");
    return m_settingsPath / name;
}

fs::path Settings::GetBadSettingsFilename() {
    fs::path filename = GetSettingsFilename();
    filename += ".bad";
    return filename;
}

fs::path Settings::GetCrashFilename(std::uint64_t hash, std::string_view extension) {
    std::error_code ignored;
    fs::create_directories(m_crashReportFolder, ignored);
    FixedString<256> name;
    name.sprintf("%08zx-%s", static_cast<std::size_t>(hash), ExecutablePath().stem().c_str());
    FixedString<256> mix;
    GetTimeStampThreadNameMix(mix);
    name.append(mix.view());
    // Appended rather than replaced, so that a dot in the executable's name stays.
    name.push_back('.');
    name.append(extension);
    return m_crashReportFolder / name.view();
}

fs::path Settings::GetCrashHashFilename(std::uint64_t hash) {
    FixedString<32> name;
    name.sprintf("%08zx.count", static_cast<std::size_t>(hash));
    return m_crashReportFolder / name.view();
}

void Settings::GetLocalTime(std::tm& out, std::chrono::nanoseconds& fraction) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const std::time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &out);
    fraction = std::chrono::microseconds(now.tv_usec);
}

void Settings::GetTimeStampThreadNameMix(FixedString<256>& out) {
    std::tm local{};
    std::chrono::nanoseconds fraction{};
    GetLocalTime(local, fraction);
    char stamp[64];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "-crash-%F_%H-%M-%S", &local);
    out.clear();
    out.append(std::string_view(stamp, length));
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(fraction).count();
    out.append_sprintf("-%03d,%03d_%s", static_cast<int>(microseconds / 1000), static_cast<int>(microseconds % 1000),
                       GetThreadName(::pthread_self(), true).c_str());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '.' || c == '/' || c == ':' || c == '\\') out[i] = '-';
    }
}

}  // namespace qdrm::lib
