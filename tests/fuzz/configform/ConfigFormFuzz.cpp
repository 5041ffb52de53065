// Submitted configuration forms: any bytes give values only for registered options, a
// checkbox only "0" or "1", and every checkbox a value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qdrmhttp/config/ConfigurationForm.h"

namespace {

// Returns the same list on each call. The check below compares element addresses with the pointers
// in the parsed values, so a list rebuilt per call would break it.
const std::list<qdrm::http::ConfigurationPageOption>& Options() {
    using qdrm::http::ConfigurationPageOption;
    using Type = qdrm::http::ConfigurationPageOptionType;
    static const std::list<ConfigurationPageOption> options = [] {
        std::list<ConfigurationPageOption> list;
        auto none = [] { return std::string(); };
        auto take = [](const std::string&) { return std::string(); };
        list.emplace_back("name", "Name", none, take, Type::Text);
        list.emplace_back("box", "Box", none, take, Type::Checkbox);
        list.emplace_back("count", "Count", none, take, Type::Number);
        // Shares its name with the earlier checkbox, so one submitted "box" field concerns two
        // separate options.
        list.emplace_back("box", "Box again", none, take, Type::Checkbox);
        return list;
    }();
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto values = qdrm::http::ReadConfigurationForm(body, Options());
    std::size_t boxes = 0;
    for (const auto& [option, value] : values) {
        bool registered = false;
        // Compares by address, because the name "box" would not tell the two checkboxes apart.
        for (const auto& known : Options()) registered = registered || &known == option;
        if (!registered) __builtin_trap();
        // Text and number options may be missing from the result, but one that is present must
        // have a non-empty value.
        if (option->m_type == qdrm::http::ConfigurationPageOptionType::Checkbox) {
            if (value != "0" && value != "1") __builtin_trap();
            ++boxes;
        } else if (value.empty() || value.size() > body.size()) {
            // A decoded value is never longer than the form.
            __builtin_trap();
        }
    }
    // Both checkboxes must appear whatever the form holds: an empty body still has to give two
    // values, each "0" or "1".
    if (boxes < 2) __builtin_trap();
    return 0;
}
