#pragma once
// The one check that every route writing the settings makes before it writes: no key twice,
// no guarded key changed by a client that may not change it, and no changed key of a type
// its reader does not take (which the next start would silently replace by the default).
#include <string>
#include <string_view>

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::lib {

enum class SettingsChangeForm {
    WholeFile,  // the posted object replaces the settings: a key it lacks is removed
    Members,    // the posted object's members are set: a key it lacks stays as it is
};

struct SettingsRefusal {
    enum class Reason {
        None,
        DuplicateKey,  // an object of the posted document names a key twice
        Guarded,       // a guarded key would change, and the client may not change it
        WrongType,     // a known key would change to a value its reader does not take
    };
    Reason m_reason = Reason::None;
    // The key at fault.
    std::string m_key;

    explicit operator bool() const { return m_reason != Reason::None; }
    // One sentence for the client that names the key.
    std::string Text() const;
};

// Checks `posted` against the settings as they stand (`stored`; anything but an object
// counts as none). A value is unchanged only when its type and value are exactly the
// stored ones (4 and 4.0 differ); a missing key and a null value are the same. A value
// left as it is passes whatever its type, so a file read, edited and posted back keeps
// working. `mayChangeGuarded`: the client is an administrator or on this computer. The
// first fault found, in this order: a duplicate key, a guarded change, a wrong type.
SettingsRefusal CheckSettingsChange(const rapidjson::Value& stored, const rapidjson::Value& posted,
                                    SettingsChangeForm form, bool mayChangeGuarded);

}  // namespace qdrm::lib
