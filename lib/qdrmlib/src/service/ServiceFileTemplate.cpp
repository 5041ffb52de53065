#include "ServiceFileTemplate.h"

#include <cstdio>
#include <string>

#include "qdrmlib/TextEscapes.h"

namespace qdrm::service::detail {

namespace {

// systemd refuses a program path holding quotes, backslashes or control characters,
// however they are escaped.
bool SystemdAcceptsProgram(std::string_view path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
    }
    return true;
}

bool AnyProgram(std::string_view) { return true; }

// The program path of ExecStart: double-quoted, "%%" for a literal '%' (specifiers).
// Variables are not expanded in it, so '$' stays as it is.
std::string QuoteSystemdProgram(std::string_view path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// An ExecStart argument: double-quoted, with backslash escapes for backslash and
// quote, "%%" for a literal '%' (specifiers) and "$$" for a literal '$' (variables).
std::string QuoteSystemdArgument(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%' || c == '$') out += c;
        out += c;
    }
    out += '"';
    return out;
}

// A one-line setting value: '%' doubled, line breaks made spaces.
std::string SystemdSettingValue(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '%')
            out += "%%";
        else if (c == '\n' || c == '\r')
            out += ' ';
        else
            out += c;
    }
    return out;
}

// A service comes back whenever it ends, for as long as its cause lasts (a full disk, a
// missing device): no limit on the starts, which would leave it down for good after a few
// failed ones, and a pause between them that keeps a start that fails from running
// without a break.
constexpr std::string_view kSystemdUnit =
    "[Unit]\n"
    "Description=${DESCRIPTION}\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=${EXECUTABLE}${ARGUMENTS}\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "${LISTENERS}\n"
    "${DEBUGGING}\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

constexpr std::string_view kLaunchdPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "  <dict>\n"
    "    <key>Label</key>\n"
    "    <string>${LABEL}</string>\n"
    "    <key>Program</key>\n"
    "    <string>${EXECUTABLE}</string>\n"
    "    <key>ProgramArguments</key>\n"
    "    <array>\n"
    "      <string>${EXECUTABLE}</string>${ARGUMENTS}\n"
    "    </array>\n"
    "    <key>ThrottleInterval</key>\n"
    "    <integer>1</integer>\n"
    "    <key>KeepAlive</key>\n"
    "    <${KEEP_ALIVE}/>\n"
    "    ${LISTENERS}\n"
    "    ${DEBUGGING}\n"
    "  </dict>\n"
    "</plist>\n";

}  // namespace

const ServiceFileFormat& SystemdUnitFormat() {
    static const ServiceFileFormat format{kSystemdUnit,         " ${ARGUMENT}",       SystemdAcceptsProgram,
                                          QuoteSystemdProgram,  QuoteSystemdArgument, SystemdSettingValue};
    return format;
}

const ServiceFileFormat& LaunchdPlistFormat() {
    static const ServiceFileFormat format{kLaunchdPlist, "\n      <string>${ARGUMENT}</string>", AnyProgram,
                                          EscapeMarkup,  EscapeMarkup,                             EscapeMarkup};
    return format;
}

std::string ReplacePlaceholders(std::string_view text, const std::map<std::string, std::string, std::less<>>& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find("${", at);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) break;
        const auto found = values.find(text.substr(open + 2, close - open - 2));
        out.append(text.substr(at, open - at));
        if (found != values.end())
            out += found->second;
        else
            out.append(text.substr(open, close + 1 - open));
        at = close + 1;
    }
    out.append(text.substr(at));
    return out;
}

std::string MakeArguments(const ServiceFileFormat& format, const InstallOptions& options) {
    std::string arguments;
    auto add = [&](std::uint16_t value, std::uint16_t defaultValue, const char* pattern) {
        if (value == defaultValue) return;
        char argument[64];
        std::snprintf(argument, sizeof argument, pattern, static_cast<unsigned>(value));
        arguments += ReplacePlaceholders(format.m_argumentPiece, {{"ARGUMENT", format.m_quoteArgument(argument)}});
    };
    add(options.m_port, options.m_defaultPort, "--port=%u");
    add(options.m_apiPort, options.m_defaultApiPort, "--api-port=%u");
    add(options.m_telnetPort, options.m_defaultTelnetPort, "--telnet-port=%u");
    return arguments;
}

std::string FillServiceFile(const ServiceFileFormat& format, const ServiceFileValues& values) {
    const InstallOptions& options = values.m_options;
    std::map<std::string, std::string, std::less<>> replacements{
        {"LISTENERS", ""},
        {"NAME", values.m_serviceName},
        {"LABEL", format.m_quoteText(values.m_label)},
        {"DESCRIPTION", format.m_quoteText(values.m_description)},
        {"EXECUTABLE", format.m_quoteProgram(values.m_executable)},
        {"ARGUMENTS", MakeArguments(format, options)},
        {"LISTEN_PORT", options.m_port != 0 && options.m_listen ? std::to_string(options.m_port) : std::string()},
        {"KEEP_ALIVE", "true"},
        {"DEBUGGING", ""},
    };
    if (!values.m_loggingPath.empty()) replacements.emplace("LOGGING_PATH", values.m_loggingPath);
    return ReplacePlaceholders(format.m_template, replacements);
}

}  // namespace qdrm::service::detail
