/*
 * Builds the "describe" text from the declarations the program itself uses: the command table for
 * actions, the enum traits for choice lists, and the entity and query types for properties,
 * comparators and sort options. Each section is appended to one string, in the order in which its
 * source lists the entries. No hub or device is looked up; the entities are described through
 * samples made from default JSON values.
 */
#include "Describe.h"


#include "Commands.h"
#include "qdrmintents/actions/ActionChoices.h"
#include "qdrmintents/queries/USBDeviceEntityQuery.h"
#include "qdrmintents/queries/USBHubEntityQuery.h"

namespace qdrm::intents::program {

namespace {

// E cannot be deduced from the arguments, so the caller names it; typeName is the C++ name,
// printed beside the title that the traits declare.
template <typename E>
void DescribeChoices(std::string& out, const char* typeName) {
    out += "  " + std::string(typeName) + " \"" + std::string(EnumTraits<E>::typeName) + "\"\n";
    for (const EnumCase& c : EnumTraits<E>::cases) {
        out += "    " + std::string(c.rawValue) + "  \"" + std::string(c.title) + "\": " + std::string(c.subtitle);
        // The bracketed image name is left out when a case has none.
        if (!c.image.empty()) out += " [" + std::string(c.image) + "]";
        out += '\n';
    }
}

// The sample is needed because Properties() is a member of an entity object. Its names and titles
// are printed, but not its values, so an empty entity will do.
template <typename Entity, typename Query>
void DescribeEntity(std::string& out, const char* typeName, const char* queryName, const Entity& sample) {
    const TypeDisplayRepresentation& type = Entity::typeDisplayRepresentation();
    out += "  " + std::string(typeName) + " \"" + type.name + "\" (\"" + type.numericFormat + "\"), query " + queryName +
           '\n';
    for (const PropertyView& property : sample.Properties())
        out += "    " + std::string(property.name) + "  \"" + property.title + "\"\n";
    out += "    searchable:";
    // Starts as a space and becomes a comma after the first entry, which gives "searchable: a (x,
    // y), b (x)" with no trailing comma. It is reset for the sortable list below.
    const char* separator = " ";
    for (const auto& property : Query::properties()) {
        out += separator + std::string(property.name) + " (";
        for (std::size_t i = 0; i < property.comparators.size(); ++i)
            out += (i ? ", " : "") + std::string(ComparatorName(property.comparators[i].kind));
        out += ")";
        separator = ", ";
    }
    out += "\n    sortable:";
    separator = " ";
    for (const std::string& property : Query::sortingOptions()) {
        out += separator + property;
        separator = ", ";
    }
    out += '\n';
}

}  // namespace

std::string Describe() {
    std::string out = "Actions\n";
    for (const CommandInfo& command : Commands()) {
        // Queries and "describe" carry no action, so they have no parameters to list here.
        if (!command.action) continue;
        const ActionDescription& action = *command.action;
        out += "  " + std::string(command.name) + "  " + action.typeName + " \"" + action.title + "\" -> " +
               action.resultType + '\n';
        // An action without parameters gets just its heading line.
        for (const ParameterDescription& parameter : action.parameters)
            out += "    --" + std::string(parameter.name) + " (" + parameter.type + ") \"" + parameter.title +
                   "\": " + parameter.description + '\n';
    }
    out += "Choice lists\n";
    DescribeChoices<PortMode>(out, "PortMode");
    DescribeChoices<LEDControlMode>(out, "LEDControlMode");
    DescribeChoices<LEDColourRGB>(out, "LEDColourRGB");
    DescribeChoices<DeviceType>(out, "DeviceType");
    out += "Entities\n";
    // This hub serves as the sample for its own section and as the parent that the device sample's
    // constructor takes.
    const USBHubEntity hub{JSON_Hub{}};
    DescribeEntity<USBHubEntity, USBHubEntityQuery>(out, "USBHubEntity", "USBHubEntityQuery (hubs)", hub);
    DescribeEntity<USBDeviceEntity, USBDeviceEntityQuery>(out, "USBDeviceEntity", "USBDeviceEntityQuery (devices)",
                                                          USBDeviceEntity(JSON_Device{}, 0, hub));
    out += "    find action: \"" + std::string(USBDeviceEntityQuery::findIntentDescription) + "\"\n";
    return out;
}

}  // namespace qdrm::intents::program
