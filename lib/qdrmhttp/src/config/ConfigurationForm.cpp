/*
 * Turns a submitted form body into pairs of option and value text, without applying them. The body
 * is cut into pairs, each is matched by name against the given options and its value decoded, and
 * a second pass supplies the checkboxes the body did not mention. The results point into the
 * caller's option list, so that list must outlive them.
 */
#include "qdrmhttp/config/ConfigurationForm.h"

#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/StringHelpers.h"

namespace qdrm::http {

namespace {

// A pair "name=value" whose two parts are both there, and nothing more.
bool SplitPair(std::string_view pair, std::string_view& name, std::string_view& value) {
    std::vector<std::string_view> parts;
    tokenise(parts, pair, "=");
    // The cut comes before decoding, so a "=" sent as "%3D" within a value does not split it.
    if (parts.size() != 2) return false;
    name = parts[0];
    value = parts[1];
    return true;
}

// A form value as browsers send it: "+" for a blank, then percent escapes.
std::string DecodeFormValue(std::string_view value) {
    std::string text(value);
    // A real plus arrives as "%2B": replacing after the decoding would turn that into a blank as
    // well.
    for (char& c : text)
        if (c == '+') c = ' ';
    return DecodeURI(text);
}

}  // namespace

std::vector<std::pair<const ConfigurationPageOption*, std::string>> ReadConfigurationForm(
    std::string_view body, const std::list<ConfigurationPageOption>& options) {
    std::vector<std::string_view> pairs;
    tokenise(pairs, body, "&");
    std::vector<std::pair<const ConfigurationPageOption*, std::string>> values;
    for (const std::string_view pair : pairs) {
        std::string_view name, raw;
        if (!SplitPair(pair, name, raw)) continue;
        for (const ConfigurationPageOption& option : options) {
            if (option.m_key != name) continue;
            std::string value = DecodeFormValue(raw);
            // Browsers send "on" for a ticked box, while the options keep "1" or "0", which the
            // page compares with when it draws the box.
            if (option.m_type == ConfigurationPageOptionType::Checkbox)
                value = (value == "on" || value == "true" || value == "yes") ? "1" : "0";
            values.emplace_back(&option, std::move(value));
        }
    }
    // Browsers leave unchecked boxes out of the form.
    for (const ConfigurationPageOption& option : options) {
        if (option.m_type != ConfigurationPageOptionType::Checkbox) continue;
        bool submitted = false;
        for (const std::string_view pair : pairs) {
            std::string_view name, value;
            if (SplitPair(pair, name, value) && name == option.m_key) submitted = true;
        }
        // These follow the submitted values, in option order.
        if (!submitted) values.emplace_back(&option, "0");
    }
    return values;
}

}  // namespace qdrm::http
