/*
 * Runs one command of the program and turns its outcome into an exit status. Run looks the command
 * up in the Commands table, parses the options that its entry allows and passes them to
 * RunCommand, which builds the client and starts a query or an action on a hub. Mistakes and
 * failed calls travel up as the small structs thrown here, and Run catches them and prints the
 * message. Two optionals owned by Run are filled by the client's callbacks during a call and read
 * afterwards through Session, so they must be checked after the calls and before printing.
 */
#include "IntentsProgram.h"

#include <syslog.h>

#include <cstdlib>

#include "Arguments.h"
#include "Commands.h"
#include "Describe.h"
#include "EntityOutput.h"
#include "qdrmintents/client/JsonRpcClient.h"
#include "qdrmintents/queries/USBDeviceEntityQuery.h"
#include "qdrmintents/queries/USBHubEntityQuery.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::intents::program {

namespace {

// openlog keeps the pointer it is given instead of copying the text, so this must stay valid for
// the whole run, as a literal does.
constexpr const char* kProgram = "Quendarium_Hub_API_Intents";
// Shared by both entity queries. The first bar stands for a real exclusion: RunQuery refuses --id
// together with the other options.
constexpr const char* kQueryUsage =
    "[--id SERIAL]... | [--where PROPERTY equal-to|contains VALUE]... [--any] [--sort PROPERTY[:desc]]... [--limit N]";

// A mistake in the command line: said on standard error, with the way to the help.
struct UsageError {
    // Run escapes this text when it prints it, so a throw may quote the user's argument as it
    // came.
    std::string text;
};

// No answer from the API service: said once, in place of what the command would say.
struct ServiceUnreachable {};

// An answer that says the service could not serve a list, the version or an action's own
// call (a status other than 200, a JSON-RPC error): the command fails with it rather than
// print "nothing" or a false that nobody said.
struct ErrorAnswer {
    IntentsError error;
};

// What a command works with; the client sets `noService` when a call got no answer and
// `errorAnswer` when a call came back with such an error.
struct Session {
    const JsonRpcClient& client;
    const Arguments& arguments;
    const Output& output;
    // This and the next member are references because the client's callbacks fill them after the
    // Session is built; copies would stay empty and hide a failed call.
    const std::optional<std::string>& noService;
    const std::optional<IntentsError>& errorAnswer;
};

// Ends the command with the service's error answer, when one came and the service is
// still there.
void StopOnErrorAnswer(const Session& session) {
    // A lost service outranks an error answer: with both set nothing is thrown here, and Run ends
    // with kServiceUnreachable.
    if (session.errorAnswer && !session.noService) throw ErrorAnswer{*session.errorAnswer};
}

// Outside text (a device's strings, the service's and the hubs' texts) as the terminal
// may show it: control bytes escaped in each line, the lines as they were.
std::string PrintableLines(std::string_view text) {
    std::string out;
    for (std::size_t start = 0;;) {
        // For the last line `end` is npos, and substr cuts the huge count down to what is left.
        // With "a\nb" the first pass adds "a" and the line break, the second adds "b" and returns.
        // A text that ends in a line break gets one last empty piece, so the break is kept.
        const std::size_t end = text.find('\n', start);
        out += PrintableText(text.substr(start, end - start));
        if (end == std::string_view::npos) return out;
        out += '\n';
        start = end + 1;
    }
}

// `name` comes without its dashes, which are added for the message only. Just a missing option is
// refused here; what the value may be is for the callers to check.
std::string Required(const Arguments& arguments, const char* name) {
    const std::optional<std::string> value = arguments.Value(name);
    if (!value) throw UsageError{std::string("--") + name + " is required"};
    return *value;
}

// Checks only that the text is a whole number. No range is applied, so a port goes on to the
// action as it was typed.
std::int64_t RequiredInteger(const Arguments& arguments, const char* name) {
    const std::string text = Required(arguments, name);
    const std::optional<std::int64_t> value = query::ParseInteger(text);
    if (!value) throw UsageError{std::string("--") + name + " takes a whole number, not '" + text + "'"};
    return *value;
}

// Words are compared exactly, so "ON" is refused. A missing flag is an error too and is not taken
// as off.
bool RequiredFlag(const Arguments& arguments, const char* name) {
    const std::string text = Required(arguments, name);
    for (const char* on : {"on", "true", "yes", "1"})
        if (text == on) return true;
    for (const char* off : {"off", "false", "no", "0"})
        if (text == off) return false;
    throw UsageError{std::string("--") + name + " takes on or off, not '" + text + "'"};
}

// A choice by its raw value, or by one of the extra names.
template <typename E>
E RequiredChoice(const Arguments& arguments, const char* name,
                 std::initializer_list<std::pair<const char*, E>> names = {}) {
    // The extra names are tried before the raw values, so a word that is both means what the extra
    // name says.
    const std::string text = Required(arguments, name);
    for (const auto& [word, value] : names)
        if (text == word) return value;
    if (const std::optional<E> value = FromRawValue<E>(text)) return *value;
    std::string choices;
    // The message lists the extra names when there are some, and the raw values otherwise. For the
    // port modes it reads "off, on, charge, biased", although the raw values are accepted as well.
    for (const auto& [word, value] : names) choices += (choices.empty() ? "" : ", ") + std::string(word);
    if (choices.empty())
        for (const EnumCase& c : EnumTraits<E>::cases) choices += (choices.empty() ? "" : ", ") + std::string(c.rawValue);
    throw UsageError{std::string("--") + name + " takes one of " + choices + ", not '" + text + "'"};
}

// "on" means PortMode::Sync. These words are also spelled out in the usage texts of the Commands
// table, so a change here needs one there.
PortMode RequiredPortMode(const Arguments& arguments) {
    return RequiredChoice<PortMode>(arguments, "mode",
                                    {{"off", PortMode::Off}, {"on", PortMode::Sync}, {"charge", PortMode::Charge},
                                     {"biased", PortMode::Biased}});
}

// The hub as the platform hands it to an action: resolved through the hub query.
Result<USBHubEntity> ResolveHub(const Session& session) {
    // A missing --hub throws before any request is made.
    const std::string serial = Required(session.arguments, "hub");
    std::vector<USBHubEntity> hubs = USBHubEntityQuery(session.client).entities(std::vector<std::string>{serial});
    // An empty list has three possible causes, told apart in this order: no answer, an error
    // answer, and a hub that is really not listed. Only the last may be reported as "No hub", so
    // both checks must come before it.
    if (hubs.empty() && session.noService) throw ServiceUnreachable{};
    StopOnErrorAnswer(session);
    if (hubs.empty()) {
        IntentsError error;
        error.description = "No hub " + serial + " is listed by the Quendarium API";
        error.recoverySuggestion = "Check the serial number with \"hubs\", and that the Quendarium API is running";
        return error;
    }
    // One serial was asked for, so the first entity is the hub; the list is not used again and can
    // be moved from.
    return std::move(hubs.front());
}

// Returns the status as well as printing, so that callers can end with it. Descriptions may span
// lines, hence PrintableLines, which keeps their breaks.
int Failed(const Output& output, const IntentsError& error) {
    std::string text =
        error.domain + " error " + std::to_string(error.code) + ": " + PrintableLines(error.description) + '\n';
    if (error.recoverySuggestion) text += PrintableLines(*error.recoverySuggestion) + '\n';
    output.err(text);
    return kActionError;
}

// A true or false is printed only when every call was answered: an action whose service
// went away meanwhile says so rather than "false". A text (the version) stays, empty.
template <typename T>
int Print(const Session& session, const Result<T>& result) {
    const Output& output = session.output;
    const bool json = session.arguments.json;
    // A text result passes this line even without a service and is printed; Run still replaces the
    // 0 returned below with kServiceUnreachable.
    if (session.noService && (std::is_same_v<T, bool> || !result)) throw ServiceUnreachable{};
    // Comes before the look at `result`, so the service's own error is reported rather than the
    // action's result or error.
    StopOnErrorAnswer(session);
    if (!result) return Failed(output, result.error());
    if constexpr (std::is_same_v<T, bool>) {
        // These words are valid JSON already, so --json makes no difference for a true or false.
        output.out(result.value() ? "true\n" : "false\n");
    } else if (json) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        // The length is passed explicitly, so a zero byte inside the text does not cut it short.
        writer.String(result.value().data(), static_cast<rapidjson::SizeType>(result.value().size()));
        output.out(PrintableJson(std::string_view(buffer.GetString(), buffer.GetSize())) + '\n');
    } else {
        output.out(PrintableText(result.value()) + '\n');
    }
    // A printed false also ends with 0: the status says that the action ran, not what it answered.
    return 0;
}

// Runs an action on the hub the arguments name.
template <typename Make>
int RunHubAction(const Session& session, Make make) {
    // The hub is resolved first, and `make` is called only when there is one. It receives the hub,
    // builds the action around it, and the action then makes its own call through the same client.
    Result<USBHubEntity> hub = ResolveHub(session);
    if (!hub) return Failed(session.output, hub.error());
    return Print(session, make(hub.value()).perform(session.client));
}

// Prints the entities once the service has answered every call for them.
template <typename Entity>
int PrintEntities(const Session& session, const std::vector<Entity>& entities) {
    // Does not stop for a service that gave no answer: the list is then printed as it came, and
    // Run adds the error line and the status.
    StopOnErrorAnswer(session);
    session.output.out(EntitiesText(entities, session.arguments.json));
    return 0;
}

// Serves both entity types. The entity type is taken from suggestedEntities inside decltype, which
// is never evaluated, so naming it sends no request.
template <typename Query>
int RunQuery(const Query& query, const Session& session) {
    using Entity = std::decay_t<decltype(query.suggestedEntities().front())>;
    const Arguments& arguments = session.arguments;
    // True when any option that filters, sorts or limits was given. --any counts even without a
    // condition, so that it cannot slip through beside --id.
    const bool matching =
        !arguments.conditions.empty() || !arguments.sorts.empty() || arguments.any || arguments.Value("limit");
    if (!arguments.ids.empty()) {
        if (matching) throw UsageError{"--id cannot be combined with --where, --any, --sort or --limit"};
        return PrintEntities(session, query.entities(arguments.ids));
    }
    // A bare command lists the suggested entities, without predicates, order or limit.
    if (!matching) return PrintEntities(session, query.suggestedEntities());
    std::vector<Predicate<Entity>> predicates;
    // Each condition is checked in three steps: the property must be one the query declares, the
    // comparator one that this property offers, and the value one that the comparator can read.
    // The entities are asked for only at the end of the function, so a mistake in any condition or
    // sort costs no request.
    for (const Condition& condition : arguments.conditions) {
        const auto& properties = Query::properties();
        const auto property = std::find_if(properties.begin(), properties.end(),
                                           [&](const auto& p) { return condition.property == p.name; });
        if (property == properties.end()) throw UsageError{"'" + condition.property + "' cannot be searched"};
        const auto comparator =
            std::find_if(property->comparators.begin(), property->comparators.end(),
                         [&](const auto& c) { return condition.comparator == ComparatorName(c.kind); });
        if (comparator == property->comparators.end())
            throw UsageError{"'" + condition.property + "' cannot be compared with '" + condition.comparator + "'"};
        // `make` turns the typed text into a predicate and gives nothing when the text does not
        // fit the property.
        std::optional<Predicate<Entity>> predicate = comparator->make(condition.value);
        if (!predicate) throw UsageError{"'" + condition.value + "' is no value of " + condition.property};
        predicates.push_back(std::move(*predicate));
    }
    std::vector<SortCriterion> criteria;
    for (const std::string& sort : arguments.sorts) {
        // Without a colon, find gives npos and substr takes the whole text as the property.
        // "p:desc" gives property "p" and order "desc"; "p" alone gives "asc"; "p:" gives an empty
        // order, which is refused below.
        SortCriterion criterion{sort.substr(0, sort.find(':')), true};
        const std::string order = sort.find(':') == std::string::npos ? "asc" : sort.substr(sort.find(':') + 1);
        if (order != "asc" && order != "desc") throw UsageError{"sort order '" + order + "' is neither asc nor desc"};
        criterion.ascending = order == "asc";
        const auto& sortable = Query::sortingOptions();
        if (std::find(sortable.begin(), sortable.end(), criterion.property) == sortable.end())
            throw UsageError{"'" + criterion.property + "' cannot be sorted by"};
        // The criteria keep the order of the --sort options on the command line.
        criteria.push_back(std::move(criterion));
    }
    // Stays empty without --limit, which the query can tell apart from a limit of 0.
    std::optional<long long> limit;
    if (arguments.Value("limit")) limit = RequiredInteger(arguments, "limit");
    // Without --any the conditions are joined with And, so an entity has to meet all of them.
    const ComparatorMode mode = arguments.any ? ComparatorMode::Or : ComparatorMode::And;
    return PrintEntities(session, query.entities(predicates, mode, criteria, limit));
}

std::string HelpText() {
    std::string out = std::string("Usage: ") + kProgram + " COMMAND [OPTIONS] [--json] [--verbose]\n" +
                      "Runs one automation action or entity query against the Quendarium API on this computer "
                      "(port 43424).\nActions print their result (true or false, or a text); --json prints JSON. "
                      "--verbose also prints the log lines.\n\nExit status:\n"
                      "  0  done (an action's result may be false: the service refused, or the hub is not there)\n"
                      "  1  the action failed: its error on standard error (also the service's error answer to the\n"
                      "     hub list, the devices or the version, or one that did not serve an action's own call;\n"
                      "     or the output could not be written)\n"
                      "  2  a wrong command line\n"
                      "  3  the Quendarium API service is not reachable: one line on standard error says where it was\n"
                      "     asked and why; hubs and devices print nothing, get-api-version an empty line\n\nCommands:\n";
    // The list is built from the Commands table, so a new row shows up in the help by itself. The
    // port and the exit statuses above are plain text and must be kept in step by hand.
    for (const CommandInfo& command : Commands()) {
        out += "  " + std::string(command.name) + "  " +
               (command.action ? std::string("\"") + command.action->title + "\"" : std::string(command.summary)) + '\n';
        // Looks at the first character to see whether there is a usage text, so a row without one
        // needs "" and not a null pointer. Rows without an action stop at the next line, before
        // their null `action` would be used.
        if (*command.usage) out += "      " + std::string(command.usage) + '\n';
        if (!command.action) continue;
        for (const ParameterDescription& parameter : command.action->parameters)
            out += "      --" + std::string(parameter.name) + "  \"" + parameter.title + "\": " + parameter.description + '\n';
    }
    return out + "\n" + kProgram + " COMMAND --help shows one command.\n";
}

// Shows more than the general help: the action's type name, its result type and the type of each
// parameter. A command without an action has only its summary.
std::string CommandHelpText(const CommandInfo& command) {
    std::string out = std::string("Usage: ") + kProgram + " " + command.name + (*command.usage ? " " : "") +
                      command.usage + " [--json] [--verbose]\n";
    if (!command.action) return out + command.summary + '\n';
    out += std::string(command.action->title) + " (" + command.action->typeName + "), result: " +
           command.action->resultType + '\n';
    for (const ParameterDescription& parameter : command.action->parameters)
        out += "  --" + std::string(parameter.name) + "  \"" + parameter.title + "\" (" + parameter.type +
               "): " + parameter.description + '\n';
    return out;
}

// The client's log lines go to the system log, and with --verbose to standard error too.
// The first call without an answer is kept in `noService`, the first error answer in
// `errorAnswer`.
ClientOptions MakeClientOptions(bool verbose, const Output& output, std::optional<std::string>& noService,
                                std::optional<IntentsError>& errorAnswer) {
    ClientOptions options;
    // An unset or empty variable leaves the port that ClientOptions starts with.
    if (const char* port = std::getenv(kPortVariable); port && *port) {
        const std::optional<std::int64_t> number = query::ParseInteger(port);
        // The range is checked before the cast to 16 bits, which would otherwise turn 65537 into
        // port 1 without a word.
        if (!number || *number < 1 || *number > 65535)
            throw UsageError{std::string(kPortVariable) + " must be a port number, not '" + port + "'"};
        options.port = static_cast<std::uint16_t>(*number);
    }
    ::openlog(kProgram, LOG_PID, LOG_USER);
    // `output` is captured by reference and must outlive the client. The line is passed to syslog
    // as the argument of "%s", so a percent sign in it is not read as a format.
    options.log = [verbose, &output](const std::string& line) {
        // A reply quoted in the line may hold a device's strings.
        const std::string printable = PrintableText(line);
        ::syslog(LOG_INFO, "%s", printable.c_str());
        if (verbose) output.err(printable + '\n');
    };
    // Only the first failure is kept, as later ones would overwrite the address and reason that
    // Run prints. The captured optional belongs to Run and outlives the client.
    options.unreachable = [&noService](const std::string& address, const std::string& reason) {
        if (!noService) noService = address + ": " + reason;
    };
    options.errorAnswer = [&errorAnswer](const IntentsError& error) {
        if (!errorAnswer) errorAnswer = error;
    };
    return options;
}

// Reads the options a command needs, then starts it. Commands are told apart by name, so a name
// here must match its row in the table.
int RunCommand(const CommandInfo& command, const Arguments& arguments, const Output& output,
               std::optional<std::string>& noService, std::optional<IntentsError>& errorAnswer) {
    const std::string name = command.name;
    // Handled before the client exists, so describe needs no service and does not look at the port
    // variable.
    if (name == "describe") {
        if (arguments.json) throw UsageError{"describe prints text only: --json is not taken"};
        output.out(Describe());
        return 0;
    }
    // Must be built before the session, which keeps a reference to it. A bad port variable throws
    // here, before any request.
    const JsonRpcClient client(MakeClientOptions(arguments.verbose, output, noService, errorAnswer));
    const Session session{client, arguments, output, noService, errorAnswer};
    if (name == "get-api-version") return Print(session, QAPI_Get_Api_Version{}.perform(client));
    if (name == "hubs") return RunQuery(USBHubEntityQuery(client), session);
    if (name == "devices") return RunQuery(USBDeviceEntityQuery(client), session);
    // Every value is read before the hub is resolved, so that a mistake costs no request.
    if (name == "port-mode") {
        const std::int64_t port = RequiredInteger(arguments, "port");
        const PortMode mode = RequiredPortMode(arguments);
        // `port` and `mode` are captured by reference, which holds because RunHubAction calls the
        // lambda before it returns. The hub is taken by value and moved into the action.
        return RunHubAction(session, [&](USBHubEntity hub) { return QAPI_Get_Port_Control{std::move(hub), port, mode}; });
    }
    if (name == "port-mode-all") {
        const PortMode mode = RequiredPortMode(arguments);
        return RunHubAction(session, [&](USBHubEntity hub) { return QAPI_Get_Port_Control_All{std::move(hub), mode}; });
    }
    if (name == "led-control") {
        // No extra names are given, so only the raw values are accepted and a mistake lists them.
        const LEDControlMode mode = RequiredChoice<LEDControlMode>(arguments, "mode");
        return RunHubAction(session,
                            [&](USBHubEntity hub) { return QAPI_Get_LED_Control_Enable{std::move(hub), mode}; });
    }
    if (name == "led") {
        const std::int64_t port = RequiredInteger(arguments, "port");
        const LEDColourRGB colour = RequiredChoice<LEDColourRGB>(arguments, "colour");
        return RunHubAction(session,
                            [&](USBHubEntity hub) { return QAPI_Get_LED_Control_RGB{std::move(hub), port, colour}; });
    }
    // Reached by led-legacy without a test of its name. A command added to the table without a
    // branch above would end up here too and be asked for these options.
    const std::int64_t port = RequiredInteger(arguments, "port");
    // The three flags are read in this order, so the first one missing or wrong is the one
    // reported. All three are required; there is no "leave as it is".
    const bool green = RequiredFlag(arguments, "green"), yellow = RequiredFlag(arguments, "yellow"),
               red = RequiredFlag(arguments, "red");
    return RunHubAction(session, [&](USBHubEntity hub) {
        return QAPI_Get_LED_Control_Simple{std::move(hub), port, green, yellow, red};
    });
}

}  // namespace

// The one table behind the lookup, the allowed options and the help. A null action marks a query
// or describe, which then need a summary instead. The rows keep the addresses of the actions'
// descriptions, so those must live as long as the program.
const std::vector<CommandInfo>& Commands() {
    static const std::vector<CommandInfo> commands{
        {"get-api-version", &QAPI_Get_Api_Version::Description(), "", ""},
        {"port-mode", &QAPI_Get_Port_Control::Description(), "--hub SERIAL --port N --mode off|on|charge|biased", ""},
        {"port-mode-all", &QAPI_Get_Port_Control_All::Description(), "--hub SERIAL --mode off|on|charge|biased", ""},
        {"led-control", &QAPI_Get_LED_Control_Enable::Description(), "--hub SERIAL --mode off|on|auto", ""},
        {"led", &QAPI_Get_LED_Control_RGB::Description(),
         "--hub SERIAL --port N --colour off|red|green|blue|yellow|magenta|cyan|white", ""},
        {"led-legacy", &QAPI_Get_LED_Control_Simple::Description(),
         "--hub SERIAL --port N --green on|off --yellow on|off --red on|off", ""},
        {"hubs", nullptr, kQueryUsage, "\"Quendarium Hub\": the hubs the API service lists"},
        {"devices", nullptr, kQueryUsage, "\"Find USB Devices\": the USB devices on the hubs' ports"},
        {"describe", nullptr, "", "What the actions, choice lists, entities and queries declare"},
    };
    return commands;
}

int Run(const std::vector<std::string>& arguments, const Output& output) {
    // Help that nobody asked for is an error and goes to standard error; asked for, below, it goes
    // to standard output with status 0.
    if (arguments.empty()) {
        output.err(HelpText());
        return kUsageError;
    }
    if (arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help") {
        output.out(HelpText());
        return 0;
    }
    const auto& commands = Commands();
    const auto command = std::find_if(commands.begin(), commands.end(),
                                      [&](const CommandInfo& c) { return arguments[0] == c.name; });
    if (command == commands.end()) {
        output.err(std::string(kProgram) + ": unknown command '" + PrintableText(arguments[0]) + "' (see --help)\n");
        return kUsageError;
    }
    // An action's options are the parameter names in its description. RunCommand reads them by the
    // same names, so a parameter renamed in only one place could no longer be given.
    std::vector<std::string> allowed;
    if (command->action)
        for (const ParameterDescription& parameter : command->action->parameters) allowed.push_back(parameter.name);
    // True for hubs and devices only: describe has no action either, but takes none of the query
    // options.
    const bool query = !command->action && std::string(command->name) != "describe";
    if (query) allowed.push_back("limit");

    Arguments parsed;
    std::string error;
    const auto usageError = [&](const std::string& text) {
        output.err(std::string(kProgram) + " " + command->name + ": " + PrintableText(text) + " (see --help)\n");
        return kUsageError;
    };
    // The command's own name is skipped; only what follows it is parsed.
    if (!ParseArguments({arguments.begin() + 1, arguments.end()}, allowed, query, parsed, error)) return usageError(error);
    // Answered before the required options are checked, so "port-mode --help" works without a hub
    // or a port.
    if (parsed.help) {
        output.out(CommandHelpText(*command));
        return 0;
    }
    // Declared outside the try block so that they outlive the client whose callbacks write to them
    // and can still be read after a throw. ServiceUnreachable is thrown only where `noService` is
    // set, so the message at the end always has a text to print.
    std::optional<std::string> noService;
    std::optional<IntentsError> errorAnswer;
    try {
        const int status = RunCommand(*command, parsed, output, noService, errorAnswer);
        // With `noService` set the command's status is dropped, even a 0, and control goes on to
        // the message below.
        if (!noService) return status;
    } catch (const UsageError& usage) {
        return usageError(usage.text);
    } catch (const ErrorAnswer& answer) {
        // Ends with the same status as an action that failed by itself.
        return Failed(output, answer.error);
    } catch (const ServiceUnreachable&) {
    }
    // The queries have printed their empty lists, get-api-version its empty line.
    output.err(std::string(kProgram) + ": the Quendarium API service is not reachable at " + PrintableText(*noService) +
               '\n');
    return kServiceUnreachable;
}

}  // namespace qdrm::intents::program
