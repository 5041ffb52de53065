#pragma once
// Fills the installer's file templates. Placeholders are "${NAME}"; each is replaced
// in one pass over the template, so text put in is never read as a placeholder again.
#include <map>
#include <string>
#include <string_view>

#include "qdrmlib/InstallOptions.h"

namespace qdrm::service::detail {

struct ServiceFileFormat {
    std::string_view m_template;
    // Appended once per program argument; holds "${ARGUMENT}".
    std::string_view m_argumentPiece;
    // Whether the service manager accepts this program path at all.
    bool (*m_programAllowed)(std::string_view path);
    // Writes the program path, or one argument, so that the file keeps it whole and literal.
    std::string (*m_quoteProgram)(std::string_view path);
    std::string (*m_quoteArgument)(std::string_view argument);
    // The same for a plain text setting (label, description).
    std::string (*m_quoteText)(std::string_view value);
};

// The systemd unit and the launchd property list.
const ServiceFileFormat& SystemdUnitFormat();
const ServiceFileFormat& LaunchdPlistFormat();

struct ServiceFileValues {
    std::string m_serviceName;
    std::string m_label;
    std::string m_description;
    std::string m_executable;
    std::string m_loggingPath;
    InstallOptions m_options;
};

// The arguments that differ from the defaults: "--port=", "--api-port=", "--telnet-port=".
std::string MakeArguments(const ServiceFileFormat& format, const InstallOptions& options);

std::string ReplacePlaceholders(std::string_view text, const std::map<std::string, std::string, std::less<>>& values);

std::string FillServiceFile(const ServiceFileFormat& format, const ServiceFileValues& values);

}  // namespace qdrm::service::detail
