#pragma once
// Base of every hub-state record: its validity and the rule by which hub text is stored.
#include <string>
#include <string_view>

#include "qdrmlib/TextEscapes.h"

namespace qdrm::api {

class IDataInterface {
public:
    IDataInterface() = default;
    IDataInterface(const IDataInterface&) = default;
    IDataInterface& operator=(const IDataInterface&) = default;
    virtual ~IDataInterface() = default;

    // True when the record's reply was read completely and its content is usable.
    virtual bool IsValid() const = 0;

    // Stores hub text as UTF-8. Text holding any byte outside printable ASCII is
    // stored readable inside "<corrupted value '...'>", never raw.
    template <typename Destination, typename Source>
    static void SafeAssignWithCorruptionCheck(Destination& destination, const Source& source) {
        // Converting into a separate text keeps a source that aliases the destination intact.
        std::string converted;
        CP1252toUTF8(converted, source, true);
        if (converted.size() == source.size()) {
            destination.assign(converted.data(), converted.size());
            return;
        }
        destination.clear();
        destination.append(kCorruptedPrefix.data(), kCorruptedPrefix.size());
        destination.append(converted.data(), converted.size());
        destination.append(kCorruptedSuffix.data(), kCorruptedSuffix.size());
    }

    // What encloses hub text that held a byte outside printable ASCII.
    static constexpr std::string_view kCorruptedPrefix = "<corrupted value '";
    static constexpr std::string_view kCorruptedSuffix = "'>";

    // Set when a complete reply has been read and IsValid held; cleared when a
    // later complete reply fails IsValid.
    bool m_valid = false;
    // The hub answered the record's command with an error line.
    bool m_commandError = false;
};

}  // namespace qdrm::api
