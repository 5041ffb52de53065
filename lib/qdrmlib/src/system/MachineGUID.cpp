/*
 * Returns the machine id from the first of two files that holds a well-formed one, or an empty
 * string when neither does.
 */
#include "qdrmlib/MachineGUID.h"

#include <algorithm>
#include <cctype>

#include "qdrmlib/WholeFile.h"

namespace qdrm::lib {

std::string GetMachineGUID() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string text;
        boost::system::error_code ec;
        if (!ReadFile(text, path, ec)) continue;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        // Checked after trailing whitespace is cut: 32 digits and a newline pass, uppercase digits
        // or dashes do not.
        const bool valid = text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
                               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           });
        // "uninitialized" before the first full boot is no identity.
        if (valid) return text;
    }
    return {};
}

}  // namespace qdrm::lib
