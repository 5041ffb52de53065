#pragma once
// The program's small persistent key/value store, one JSON object in "<executable>.cfg"
// in the settings folder, saved one second after the last change of a burst; and the
// process-wide folders, the API port and the names of crash-report files.
#include <boost/system/error_code.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmlib/Singleton.h"
#include "qdrmlib/json/RapidJsonFwd.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::json {
class DocumentCreator;
class ValueCopy;  // qdrmlib/json/ValueCopy.h, needed by callers of Get
}  // namespace qdrm::json

namespace qdrm::lib {

class RepeatedFault;
class SettingsFileWatcher;
class TimerHandleBase;

class Settings : public Singleton<Settings> {
public:
    // Reads the settings file at once.
    Settings();
    // Cancels a pending save and its retries and saves an unsaved change now.
    ~Settings() override;

    // The changes that a save could not write, and why, while they are held in memory only.
    struct Unsaved {
        std::vector<std::string> keys;  // empty while every change is in the file
        std::string reason;
    };

    // A copy of the key's value; null when the key is missing or the settings are no object.
    json::ValueCopy Get(std::string_view key) const;
    // A copy of every setting; null when none were read or set.
    json::ValueCopy GetAll() const;
    // Stores the value and schedules a save when it differs from the stored one. Over a
    // document that is no object this throws std::runtime_error("IsObject()").
    void Set(std::string_view key, bool value);
    void Set(std::string_view key, std::int32_t value);
    // Removes the key and schedules a save when it was there.
    void Delete(std::string_view key);
    // Marks the settings changed and schedules the save for one second from now.
    void SetDirty();
    bool IsDirty() const { return m_dirty.load(); }
    Unsaved HeldInMemory() const;
    // The stop's last save, while logging still runs: the retries end, a change not saved
    // yet is written now (over a file emptied a moment ago once the moment has passed), and
    // one that cannot be is logged as lost. A later change is saved as usual.
    void SaveBeforeStop();

    // Writes the keys changed since the last save onto the file as it is now, and reads
    // the settings from the result, so that a hand edit of another key stays and is read
    // from then on; keys deleted stay deleted, and a result that is an empty object
    // deletes the file. A missing or empty file is an empty object. A file that parsed
    // when it was read (or was missing) but no longer parses as an object is left as it is
    // and the save refused (EBADMSG); one that did not parse when read is kept aside and
    // the settings written whole. A failure is logged and leaves the change held in memory:
    // the save is tried again when the file changes, every kRetryPeriod, at the next change
    // and at the stop.
    bool SaveSettingsImpl(boost::system::error_code& ec);
    static constexpr std::chrono::seconds kRetryPeriod{10};
    // Reads the file now and replaces the settings. False with the read's error when it
    // cannot be read, or with EBADMSG when it does not parse; the settings stay as they
    // were. A file that does not parse is kept by the next save as GetBadSettingsFilename(),
    // or when that is taken by an earlier one, with ".1", ".2", ... appended.
    bool RestoreSettingsImpl(boost::system::error_code& ec);
    // Writes the text as the whole settings file and reads the settings from it; a
    // change not saved yet is dropped, and later saves write over this text. False with the write's error when it could not
    // be written (nothing changes then).
    bool ReplaceFile(std::string_view text, boost::system::error_code& ec);

    // The settings file's text as the store reads it: a file emptied or made with "touch"
    // (or holding blanks only) reads as "{}". False with the error when it cannot be read
    // (ENOENT when missing; a path that is no regular file, a folder say, gives EISDIR).
    // `blankBytes`, when given, is set to the bytes a file that read as "{}" held, and to
    // std::string::npos when it held a document.
    static bool ReadFileText(std::string& text, boost::system::error_code& ec, std::size_t* blankBytes = nullptr);
    // The settings folder joined with the executable's name, its extension made "cfg".
    // Throws boost::system::system_error when the executable's path is unknown.
    static std::filesystem::path GetSettingsFilename();
    // The settings file's name with ".bad" appended.
    static std::filesystem::path GetBadSettingsFilename();
    // "<hash, %08zx>-<executable stem><time-stamp mix>.<extension>" in the crash-report
    // folder, which it creates (errors ignored).
    static std::filesystem::path GetCrashFilename(std::uint64_t hash, std::string_view extension);
    // "<hash, %08zx>.count" in the crash-report folder.
    static std::filesystem::path GetCrashHashFilename(std::uint64_t hash);
    // The local calendar time and the part of the current second (microsecond resolution).
    static void GetLocalTime(std::tm& out, std::chrono::nanoseconds& fraction);
    // "-crash-%F_%H-%M-%S-<ms>,<us>_<thread name>" with ".", "/", ":" and "\" made "-".
    static void GetTimeStampThreadNameMix(FixedString<256>& out);

    // The process-wide folders and the API port: written once near the start of a program,
    // before other threads exist, and read without a lock afterwards. An empty path means
    // the current directory.
    static inline std::filesystem::path m_settingsPath{};
    static inline std::filesystem::path m_loggingPath{};
    static inline std::filesystem::path m_crashReportFolder{};
    // The TCP port of the running API server, written by the network transport.
    static inline std::uint16_t m_apiPort = 0;

private:
    // What the save timer's job reaches the store through; cleared by the destructor,
    // which waits for a save job that is running.
    struct Life {
        std::mutex mutex;
        Settings* owner = nullptr;
    };

    template <typename T>
    void SetValue(std::string_view key, T value);
    // Under m_documentMutex: a missing or null document becomes an empty object.
    void MakeObject();
    void ScheduleSave();
    void SaveJob();
    // After a failed save: the save is tried again when the file changes and at a steady
    // pace, until the stop.
    void RetryWhenMended();
    // Tries a save that failed again, when a change is still held in memory.
    void RetrySave();
    // Ends the retries (outside m_fileMutex: the watcher waits for a retry it runs).
    void EndRetries();
    // Under m_fileMutex: the save itself; false (logged) when it failed.
    bool SaveOntoFile(const std::filesystem::path& filename, boost::system::error_code& ec);
    // A save failed or was refused (printf-formatted reason): logged as one episode, which
    // says that the changes are held in memory only.
    void Refused(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Under m_fileMutex: reads the file into the settings; `converted` is set when old
    // entries were converted (the caller saves then).
    bool ReadSettingsFile(boost::system::error_code& ec, bool& converted);
    // Under m_fileMutex: the settings file as it is now, to save over; `whole` when it is
    // to be kept aside and the settings written whole. False (logged) when it must not be
    // written over.
    bool ReadFileAsNow(const std::filesystem::path& filename, rapidjson::Document& document, bool& whole,
                       boost::system::error_code& ec);
    // Under m_documentMutex: writes the changed keys' values, or their absence, onto `target`.
    void ApplyChanges(rapidjson::Document& target) const;
    // Under m_fileMutex: a file that did not parse is kept under its ".bad" name before
    // anything replaces it; false with the error when that failed.
    bool KeepBadSettingsFile(const std::filesystem::path& filename, boost::system::error_code& ec);

    // Null until the file is read or the first value is set.
    std::unique_ptr<json::DocumentCreator> m_document;
    mutable std::mutex m_documentMutex;
    std::atomic<bool> m_dirty{false};
    // The keys set or deleted since the last save (guarded by m_documentMutex).
    std::set<std::string, std::less<>> m_changedKeys;
    // Saves refused because the file on disk may not be written over.
    std::unique_ptr<RepeatedFault> m_refusedSaves;
    std::shared_ptr<TimerHandleBase> m_saveTimer;
    std::mutex m_saveTimerMutex;
    // The retries of a failed save: the settings file watched, and a steady timer. Made by
    // the first failure, kept until the stop (guarded by m_retryMutex).
    std::unique_ptr<SettingsFileWatcher> m_fileWatcher;
    std::shared_ptr<TimerHandleBase> m_retryTimer;
    std::mutex m_retryMutex;
    // Set by the stop's last save: no retries from then until the next change.
    std::atomic<bool> m_stopped{false};
    // Serialises saving and restoring, so that an older text never replaces a newer one.
    std::mutex m_fileMutex;
    // The file on disk did not parse: the next save keeps it under the ".bad" name
    // before it writes (guarded by m_fileMutex).
    bool m_keepBadFile = false;
    // The file read as empty (or was missing) when it was last read (guarded by m_fileMutex).
    bool m_lastReadBlank = false;
    std::shared_ptr<Life> m_life;
};

}  // namespace qdrm::lib
