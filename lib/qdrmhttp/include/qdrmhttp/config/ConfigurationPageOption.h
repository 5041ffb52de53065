#pragma once
// The options of the service's configuration page: any part of the program registers
// the settings it owns, each read and written as text.
#include <cstdint>
#include <functional>
#include <list>
#include <string>

namespace qdrm::http {

enum class ConfigurationPageOptionType : std::int32_t {
    Text = 0,
    MultiLineText = 1,
    Number = 2,
    Checkbox = 3,  // "1" when checked, "0" otherwise
};

struct ConfigurationPageOption {
    using Getter = std::function<std::string()>;
    // Returns an empty text on success, else the error to show.
    using Setter = std::function<std::string(const std::string&)>;

    ConfigurationPageOption(std::string key, std::string title, Getter getter, Setter setter,
                            ConfigurationPageOptionType type)
        : m_key(std::move(key)),
          m_title(std::move(title)),
          m_getter(std::move(getter)),
          m_setter(std::move(setter)),
          m_type(type) {}

    std::string m_key;
    std::string m_title;
    std::string m_help;
    Getter m_getter;
    Setter m_setter;
    ConfigurationPageOptionType m_type;
    // Bounds of a number; -1 for none.
    std::int32_t m_min = -1;
    std::int32_t m_max = -1;
};

struct ConfigurationPage {
    // In registration order; owners append during start-up, before connections are accepted.
    static inline std::list<ConfigurationPageOption> m_options;
};

}  // namespace qdrm::http
