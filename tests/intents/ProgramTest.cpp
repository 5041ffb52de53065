// Quendarium_Hub_API_Intents end to end: the program against the real API service with a
// rack of simulated hubs, the commands the hubs receive, the devices and hubs it lists,
// and what it does without a service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "FakeAdbServer.h"
#include "HeldPort.h"
#include "RackService.h"
#include "ScriptedHttpServer.h"

namespace qdrm::intents {
namespace {

using namespace std::chrono_literals;

// Starts the program as a child process and judges it from outside: by exit status, standard
// output, standard error and, for actions, the commands a simulated hub took in. The service's
// port reaches the child through an environment variable, so one run helper serves the rack
// fixtures, the scripted HTTP answers and the ports where nothing listens. Tests on a rack poll
// until a listing shows what they wait for, since hubs and devices turn up with a delay. The
// expected statuses are 0 for done, 1 for a failure, 2 for a wrong command line and 3 for an
// unreachable service.
struct ProgramRun {
    // The exit code, or -1 when the program did not exit by itself within the wait. No expected
    // status is -1, so such a run fails the comparison.
    int status;
    std::string out;
    std::string err;
};

// The program with its API port set to `port`.
ProgramRun RunIntents(std::uint16_t port, const std::vector<std::string>& arguments) {
    // The child is given this list as its environment, so the variables of the test process are
    // copied first and the port is added to them.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back("QUENDARIUM_INTENTS_API_PORT=" + std::to_string(port));
    std::vector<std::string> argv{QDRM_INTENTS_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    test::ChildProcess program(argv, &environment, {}, true);
    const int status = program.Wait(60s);
    // The exit code may be read from a wait status only when WIFEXITED holds; a child ended by a
    // signal has none, hence the fallback to -1.
    return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, program.Output(), program.Errors()};
}

// Gives each test a rack of three hubs, SIM00001 to SIM00003, and a service that already lists
// them all.
class IntentsProgram : public test::RackService {
protected:
    void SetUp() override {
        // The rack's make-up has to be set before the base SetUp, which starts from these members.
        m_portsPerHub = 0;
        m_models = "Velquor8S,Brisolt3-C10,Velquor8S";  // the second has RGB LEDs
        RackService::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so it has to be asked
        // about here; otherwise the polling below would run for its full minute without a rack.
        if (HasFatalFailure()) return;
        // An action looks its hub up in the service's list first: the tests start once
        // the service lists every hub of the rack, which takes a while on a loaded machine.
        ProgramRun run;
        // The text listing prints one line for each hub, so three line breaks mean the whole rack
        // is there. The last run is kept outside the lambda to be printed if the wait fails.
        ASSERT_TRUE(Eventually(
            [&] {
                run = Intents({"hubs"});
                return std::count(run.out.begin(), run.out.end(), '\n') == 3;
            },
            60s))
            << run.out << run.err;
    }
    ProgramRun Intents(const std::vector<std::string>& arguments) const { return RunIntents(m_port, arguments); }

    // Runs the program and returns the commands hub `hub` received meanwhile.
    std::string CommandsFor(const std::string& hub, const std::vector<std::string>& arguments, const char* result) {
        // Clearing first, then running, then reading means the returned text holds only what this
        // run caused. The order matters: several tests drive the same hub again and again.
        EXPECT_EQ(Tell("hub " + hub + " clear-commands"), "ok");
        const ProgramRun run = Intents(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, result);
        // The line break put in front lets a caller search for "\nmode s 2\n" even when that is
        // the first command. With a break on both sides a whole line has to match, so "mode s 20"
        // would not pass for it.
        return "\n" + TellAll("hub " + hub + " commands");
    }
};

TEST_F(IntentsProgram, ActionsReachTheSimulatedHubs) {
    // The name given on the command line becomes the hub's letter: on is s, off is o, charge is c
    // and biased is b.
    EXPECT_NE(CommandsFor("2", {"port-mode", "--hub", "SIM00002", "--port", "2", "--mode", "on"}, "true\n")
                  .find("\nmode s 2\n"),
              std::string::npos);
    // The command for all ports carries no port number, only the mode. The options are written
    // with an equals sign here, which has to work like the form with a space.
    EXPECT_NE(CommandsFor("2", {"port-mode-all", "--hub=SIM00002", "--mode=biased"}, "true\n").find("\nmode b\n"),
              std::string::npos);
    // --port takes the number forms of --where: hexadecimal, and a sign.
    EXPECT_NE(CommandsFor("2", {"port-mode", "--hub", "SIM00002", "--port", "0xA", "--mode", "off"}, "true\n")
                  .find("\nmode o 10\n"),
              std::string::npos);
    EXPECT_NE(CommandsFor("2", {"port-mode", "--hub", "SIM00002", "--port=+4", "--mode", "charge"}, "true\n")
                  .find("\nmode c 4\n"),
              std::string::npos);
    EXPECT_NE(CommandsFor("1", {"led-control", "--hub", "SIM00001", "--mode", "on"}, "true\n").find("\nremote\n"),
              std::string::npos);
    EXPECT_NE(CommandsFor("1", {"led-control", "--hub", "SIM00001", "--mode", "off"}, "true\n").find("\nremote exit\n"),
              std::string::npos);
    EXPECT_NE(CommandsFor("1", {"led-control", "--hub", "SIM00001", "--mode", "auto"}, "true\n").find("\nremote auto\n"),
              std::string::npos);
    EXPECT_NE(CommandsFor("2", {"led", "--hub", "SIM00002", "--port", "3", "--colour", "cyan"}, "true\n")
                  .find("\nled 3 cyan\n"),
              std::string::npos);
    // One action makes three commands, one for each light. The second number picks the light (1
    // green, 3 yellow, 2 red) and the third is 255 for on and 0 for off.
    const std::string legacy =
        CommandsFor("3", {"led-legacy", "--hub", "SIM00003", "--port", "2", "--green", "on", "--yellow", "off", "--red", "on"},
                    "true\n");
    const std::size_t green = legacy.find("\nledb 2 1 255\n"), yellow = legacy.find("\nledb 2 3 0\n"),
                      red = legacy.find("\nledb 2 2 255\n");
    // Checking only red for npos is enough: npos is the largest value of its type, so once red is
    // found, green < yellow < red can hold only if the other two were found as well.
    ASSERT_NE(red, std::string::npos) << legacy;
    EXPECT_LT(green, yellow);
    EXPECT_LT(yellow, red);

    // A port the hub lacks is refused: the result is false, not an error.
    ProgramRun run = Intents({"port-mode", "--hub", "SIM00001", "--port", "0", "--mode", "off"});
    // A refusal still counts as a completed action, so scripts have to read the printed false; the
    // status does not tell it from a success.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "false\n");
    // A hub without RGB LEDs does not know the command: the action fails with the hub's line.
    run = Intents({"led", "--hub", "SIM00001", "--port", "3", "--colour", "red"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The whole text is compared, with the blank line between the action's own message and the
    // line the hub answered.
    EXPECT_EQ(run.err, "com.quendarium.intents error 1: Could not set LED colour\n\n"
                       "Quendarium Command Error: *E400: Command 'led' not recognised. Try 'help'\n");
    run = Intents({"port-mode", "--hub", "SIM00009", "--port", "1", "--mode", "off"});
    EXPECT_EQ(run.status, 1);
    // rfind with position 0 matches only at the start of the text, so this asks whether the error
    // output begins with the message.
    EXPECT_EQ(run.err.rfind("com.quendarium.intents error 1: No hub SIM00009 is listed by the Quendarium API\n", 0), 0u)
        << run.err;
    run = Intents({"get-api-version", "--json"});
    EXPECT_EQ(run.status, 0);
    // With --json the version is a JSON string, quotes included. The comparison is exact, so it
    // has to follow the version the service reports.
    EXPECT_EQ(run.out, "\"3.24.0-beta+110\"\n");
}

TEST_F(IntentsProgram, QueriesListTheRacksDevicesAndHubsAsAsked) {
    // Each line gives hub, port, an optional kind, the vendor and product ids, the serial number
    // and the product name. The last device has "-" for its serial number.
    for (const char* line : {"attach 1 3 android 18d1 4ee7 PHONE1 Pixel", "attach 2 1 drive 0781 5581 DRIVE1 Cruzer",
                             "attach 2 4 apple 05ac 12a8 IPHONE1 iPhone", "attach 3 5 1234 5678 GADGET1 Gadget",
                             "attach 3 6 0001 0001 - NoSerial"})
        ASSERT_EQ(Tell(line), "ok") << line;
    ProgramRun run;
    // Five devices are attached but four lines are awaited: the one without a serial number is not
    // listed.
    ASSERT_TRUE(Eventually([&] {
        run = Intents({"devices", "--sort", "deviceType"});
        return std::count(run.out.begin(), run.out.end(), '\n') == 4;
    })) << run.out << run.err;
    // The types come as Android, FlashDrive, Other, iPhone, which agrees with a byte comparison,
    // where capitals precede small letters. The location carries hub and port: 20130000 is hub 1,
    // port 3, and 20350000 is hub 3, port 5.
    EXPECT_EQ(run.out,
              "PHONE1\tPixel on port 3\tPixel (PHONE1) @ 20130000 on port 3 of Velquor8S (SIM00001)\n"
              "DRIVE1\tCruzer on port 1\tCruzer (DRIVE1) @ 20210000 on port 1 of Brisolt3-C10 (SIM00002)\n"
              "GADGET1\tGadget on port 5\tGadget (GADGET1) @ 20350000 on port 5 of Velquor8S (SIM00003)\n"
              "IPHONE1\tiPhone on port 4\tiPhone (IPHONE1) @ 20240000 on port 4 of Brisolt3-C10 (SIM00002)\n");
    // Descending order puts the iPhone type first. The limit of 1 does not shorten this listing,
    // which has no --where: all four lines are still expected.
    run = Intents({"devices", "--sort", "deviceType:desc", "--sort", "portNumber:desc", "--limit", "1"});
    EXPECT_EQ(run.out.substr(0, run.out.find('\t')), "IPHONE1");
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4);

    // With --any one matching condition is enough. The vendor id picks DRIVE1, and "PHONE" is
    // contained in both PHONE1 and IPHONE1; GADGET1 meets neither condition and must be absent.
    // Sorting by serial number then gives DRIVE1, IPHONE1, PHONE1.
    run = Intents({"devices", "--where", "vid", "equal-to", "0x781", "--where", "serialNumber", "contains", "PHONE",
                   "--any", "--sort", "serialNumber", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(R"({"id":"DRIVE1","title":"Cruzer on port 1",)"), std::string::npos) << run.out;
    // In JSON an enum is written as its raw value and a property without a value as null, not left
    // out.
    EXPECT_NE(run.out.find(R"("deviceType":"FlashDrive","imei":null,)"), std::string::npos) << run.out;
    EXPECT_LT(run.out.find("\"DRIVE1\""), run.out.find("\"IPHONE1\""));
    EXPECT_LT(run.out.find("\"IPHONE1\""), run.out.find("\"PHONE1\""));
    EXPECT_EQ(run.out.find("GADGET1"), std::string::npos);

    // An id that no device has is passed over: GONE yields no line, and the device that was found
    // is still printed.
    run = Intents({"devices", "--id", "GADGET1", "--id", "GONE"});
    EXPECT_EQ(run.out.substr(0, 8), "GADGET1\t");
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);

    // The second sort key decides only between equals: 10 ports come first, then the two hubs with
    // 8 ports in descending serial order, SIM00003 before SIM00001.
    run = Intents({"hubs", "--sort", "ports:desc", "--sort", "serialNumber:desc"});
    EXPECT_EQ(run.out, "SIM00002\tBrisolt3-C10\tBrisolt3-C10 (SIM00002) @ " + m_ports[1] + " with 10 ports\n" +
                           "SIM00003\tVelquor8S\tVelquor8S (SIM00003) @ " + m_ports[2] + " with 8 ports\n" +
                           "SIM00001\tVelquor8S\tVelquor8S (SIM00001) @ " + m_ports[0] + " with 8 ports\n");
    // The contains comparison heeds case, so "velquor" does not match "Velquor8S" and the list is
    // empty.
    run = Intents({"hubs", "--where", "hardware", "contains", "velquor"});
    EXPECT_EQ(run.out, "");
    run = Intents({"hubs", "--where", "hardware", "equal-to", "Velquor8S", "--json"});
    EXPECT_NE(run.out.find(R"("id":"SIM00001")"), std::string::npos);
    EXPECT_NE(run.out.find(R"("serialPort":")" + m_ports[2] + "\""), std::string::npos);
    EXPECT_EQ(run.out.find("SIM00002"), std::string::npos);
}

// A device that names itself with a title change, a clear screen, a tab, a line break and
// a C1 control (the rack's escapes) is listed on one line of three fields, its bytes
// escaped; --json gives its texts as JSON, with nothing a terminal would obey.
TEST_F(IntentsProgram, ADevicesControlBytesReachTheTerminalEscaped) {
    // The raw string hands the backslashes on unchanged, and the rack turns them into the real
    // bytes. The bytes c2 9b are the UTF-8 form of the control U+009B; the 1 after them is an
    // ordinary character. The first space ends the serial number and begins the product name.
    ASSERT_EQ(Tell(R"(attach 1 3 1234 5678 EVIL\t\n\xc2\x9b1 \e]2;PWNED\a\e[2J\tx\ny)"), "ok");
    ProgramRun run;
    ASSERT_TRUE(Eventually([&] { return !(run = Intents({"devices"})).out.empty(); })) << run.err;
    // The expected text output, again in a raw string, so each backslash is a printed character.
    // The bell, sent as \a, comes back as \x07, while escape, tab and line break keep their short
    // forms.
    const std::string product = R"(\e]2;PWNED\x07\e[2J\tx\ny)";
    // The C1 control is shown by its code, 9B, and not as the two bytes that encode it.
    const std::string serial = R"(EVIL\t\n\x9B1)";
    EXPECT_EQ(run.out, serial + "\t" + product + " on port 3\t" + product + " (" + serial +
                           ") @ 20130000 on port 3 of Velquor8S (SIM00001)\n");
    run = Intents({"devices", "--json"});
    EXPECT_NE(run.out.find(R"("description":"\u001B]2;PWNED\u0007\u001B[2J\tx\ny")"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("serialNumber":"EVIL\t\n\u009B1")"), std::string::npos) << run.out;
    // Both forms of output are searched for the raw controls. Tab and line break are not among
    // them, because the text listing itself uses them to separate fields and lines.
    for (const std::string& out : {run.out, Intents({"devices"}).out})
        for (const char* raw : {"\x1b", "\x07", "\xc2\x9b"})
            EXPECT_EQ(out.find(raw), std::string::npos) << testing::PrintToString(std::string(raw));
}

// With an adb server that knows the phone, whose battery pass then reads its model.
class IntentsProgramWithPhone : public IntentsProgram {
protected:
    // The replies of the adb server and the settings that point to it have to be in place before
    // the base SetUp starts the rack and the service.
    void SetUp() override {
        m_adb.On("host:devices", {test::FakeAdbServer::Okay("PHONE1\tdevice\n")});
        m_adb.AddDevice("PHONE1");
        m_adb.Shell("PHONE1", "dumpsys battery", "Current Battery Service state:\n  status: 2\n  level: 64\n");
        // The phone's answer, "Pixel 7", differs on purpose from the USB name "Pixel" used in the
        // test, so the two cannot be mistaken for each other.
        m_adb.Shell("PHONE1", "settings list global | grep default_device_name", "default_device_name=Pixel 7\n");
        m_settings = R"({"battery-adb-server": "127.0.0.1:)" + std::to_string(m_adb.Port()) + R"("})";
        IntentsProgram::SetUp();
    }

    // Constructed with the fixture, so its port is already known when SetUp writes it into the
    // settings.
    test::FakeAdbServer m_adb;
};

// A device is listed under its USB product name before and after the phone has said its
// own model, which comes as its phoneModel.
TEST_F(IntentsProgramWithPhone, ADeviceKeepsItsUSBNameOnceThePhoneSaidItsModel) {
    ASSERT_EQ(Tell("attach 1 3 android 18d1 4ee7 PHONE1 Pixel"), "ok");
    const std::string line = "PHONE1\tPixel on port 3\tPixel (PHONE1) @ 20130000 on port 3 of Velquor8S (SIM00001)\n";
    ProgramRun run;
    // Waits only for the device to be listed. The expected line is the same whether or not the
    // model has been read by then, so the check cannot depend on timing.
    ASSERT_TRUE(Eventually([&] { return (run = Intents({"devices", "--id", "PHONE1"})).out != ""; })) << run.err;
    EXPECT_EQ(run.out, line);
    // The model arrives later, from the battery pass, so the JSON form is polled until it shows.
    // Only then do the checks below prove that title and text line kept the USB name.
    ASSERT_TRUE(Eventually([&] {
        run = Intents({"devices", "--id", "PHONE1", "--json"});
        return run.out.find(R"("phoneModel":"Pixel 7")") != std::string::npos;
    })) << run.out << run.err;
    EXPECT_NE(run.out.find(R"("title":"Pixel on port 3")"), std::string::npos) << run.out;
    EXPECT_EQ(Intents({"devices", "--id", "PHONE1"}).out, line);
}

// The one line every command ends with when the service did not answer at `port`.
std::string NoAnswerLine(std::uint16_t port) {
    // Ends after the colon and space, because the reason that follows varies; callers therefore
    // compare it as a beginning and not as a whole line.
    return "Quendarium_Hub_API_Intents: the Quendarium API service is not reachable at http://localhost:" +
           std::to_string(port) + "/: ";
}

// Without a service, and without a rack.
TEST(IntentsProgramAlone, WithoutTheServiceEveryCommandSaysWhereItAskedWithStatusThree) {
    // Nothing answers at this port, and the runs below expect the connection to be refused.
    const test::HeldPort closed;
    const std::uint16_t nowhere = closed.Port();
    struct Case {
        std::vector<std::string> arguments;
        const char* out;  // what the command prints without a service
    };
    // The version command still prints its line break, with an empty version before it, while the
    // lists and actions print nothing. Status 3 is what tells an empty list here from a rack
    // without hubs.
    for (const Case& c : {
             Case{{"get-api-version"}, "\n"},
             Case{{"hubs"}, ""},
             Case{{"devices", "--sort", "vid"}, ""},
             Case{{"led", "--hub", "SIM00001", "--port", "3", "--colour", "red"}, ""},
             Case{{"port-mode", "--hub", "SIM00001", "--port", "3", "--mode", "off"}, ""},
         }) {
        SCOPED_TRACE(c.arguments.front());
        const ProgramRun run = RunIntents(nowhere, c.arguments);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.out, c.out);
        // One line, naming the address and the reason; no "No hub ... is listed".
        EXPECT_EQ(run.err.rfind(NoAnswerLine(nowhere), 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find("Connection refused"), std::string::npos) << run.err;
    }
    // With --verbose the log lines come too, the last line still says it.
    ProgramRun run = RunIntents(nowhere, {"led", "--hub", "SIM00001", "--port", "3", "--colour", "red", "--verbose"});
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("Error running qdrm_discover : Error Domain=com.quendarium.intents Code=1 "
                           "\"The Quendarium API is not running\""),
              std::string::npos)
        << run.err;
    // The line break in front shows that the message begins a line of its own after the log
    // output.
    EXPECT_NE(run.err.find("\n" + NoAnswerLine(nowhere)), std::string::npos) << run.err;
}

// A service that takes the connection and closes it unanswered is no service either, nor
// one whose answer breaks off with a reset.
TEST(IntentsProgramAlone, AServiceThatClosesUnansweredIsNotReached) {
    // Announces 400 bytes of body but sends far fewer, so the client is still waiting for the rest
    // when the connection ends.
    const std::string brokenOff = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"jsonrpc\": \"2.0\", ";
    // The empty string stands for a connection closed without a single byte of answer.
    for (const std::string& answer : {std::string(), brokenOff}) {
        SCOPED_TRACE(answer);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address was zeroed, so its port is 0 and bind lets the system choose a free one;
        // getsockname then reads it back. Listening before the program starts means its connection
        // is queued even if the thread has not reached accept yet.
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 16), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const std::uint16_t port = ntohs(address.sin_port);
        std::atomic<bool> stop = false;
        // The thread uses listener, answer and stop by reference, so it has to be joined before
        // any of them goes away.
        std::thread closer([&] {
            while (!stop) {
                pollfd ready{listener, POLLIN, 0};
                // The 50 ms limit brings the loop back to look at stop. A plain accept would block
                // once the program has finished, and the join below would never return.
                if (::poll(&ready, 1, 50) != 1) continue;
                const int connection = ::accept(listener, nullptr, nullptr);
                if (!answer.empty()) {
                    // Takes in the request before answering, so the reset strikes while the client
                    // is reading the answer and not while it is still sending.
                    qdrm::test::ReadScriptedRequest(connection);
                    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                    // Lingering switched on with a time of zero makes close drop the connection
                    // with a reset instead of the usual orderly end.
                    const linger reset{1, 0};
                    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                ::close(connection);
            }
        });
        const ProgramRun run = RunIntents(port, {"port-mode-all", "--hub", "SIM00001", "--mode", "off"});
        // The order is needed: set the flag, wait for the thread to leave its loop, and only then
        // close the socket it polls.
        stop = true;
        closer.join();
        ::close(listener);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(NoAnswerLine(port), 0), 0u) << run.err;
    }
}

// A service that answers with an error: the lists, the version and an action's look-up of
// its hub end with status 1 and the error's text, printing nothing, rather than report no
// hubs, no devices, an empty version or a hub that is not listed. (A port the hub lacks,
// which the service refuses, is the action's false: see ActionsReachTheSimulatedHubs.)
TEST(IntentsProgramAlone, AnErrorAnswerEndsWithStatusOneAndItsText) {
    struct Answer {
        int status;
        std::string body;
        // Searched for as a part of the output, since for the last two answers only a piece of the
        // message is given.
        const char* error;  // the line on standard error
    };
    const std::string busy =
        R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": "No memory to spare"}})";
    // A status other than 200 is reported by its number and the body is not quoted: the same busy
    // body gives "Response code 503" with 503, but "-32000 - No memory to spare" with 200. The
    // last two answers have status 200 and fail on reading, one for not being JSON, the other for
    // a result of the wrong type.
    for (const Answer& answer : {
             Answer{503, busy, "com.quendarium.intents error 1: Response code 503\n"},
             Answer{401, R"({"error": "invalid_token"})", "com.quendarium.intents error 1: Response code 401\n"},
             Answer{200, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32603, "message": "Internal error"}})",
                    "com.quendarium.intents error 1: Error: -32603 - Internal error\n"},
             Answer{200, busy, "com.quendarium.intents error 1: Error: -32000 - No memory to spare\n"},
             Answer{200, "<html>Busy</html>", ": The data is not valid JSON: "},
             Answer{200, R"({"jsonrpc": "2.0", "id": 1, "result": "none"})",
                    "could not be read: typeMismatch at result"},
         }) {
        const test::ScriptedHttpServer api([&answer](const std::string&) {
            return test::ScriptedHttpServer::Answer{answer.status, answer.body};
        });
        // The JSON forms are run too, because an empty list or an empty string printed there would
        // look like a real answer.
        for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
                 {"hubs"},
                 {"hubs", "--json"},
                 {"devices", "--id", "PHONE1"},
                 {"get-api-version"},
                 {"get-api-version", "--json"},
                 {"port-mode", "--hub", "SIM00001", "--port", "3", "--mode", "off"},
             }) {
            SCOPED_TRACE(answer.body + " " + arguments.front());
            const ProgramRun run = RunIntents(api.Port(), arguments);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find(answer.error), std::string::npos) << run.err;
            // Exactly one line break: the error is reported once, even where a command needs more
            // than one request.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
    }

    // The devices were found, but the list of their hubs came as an error.
    const std::string found = R"({"jsonrpc": "2.0", "id": 1, "result": {"PHONE1": {"Device": {"VID": 1, "PID": 2, )"
                              R"("SerialNumber": "PHONE1", "Description": "Pixel", "LocationID": 3, "USBVersion": 2}, )"
                              R"("HostDevice": "SIM00001", "HostSerial": "/dev/pts/1", "HostPort": 3}}})";
    // Listing devices takes a second request for their hubs. This service answers the first with
    // one phone and everything else with 503, so the failure comes after a device has already been
    // found.
    const test::ScriptedHttpServer halfway([&found](const std::string& target) {
        return target.find("qdrm_find") != std::string::npos ? test::ScriptedHttpServer::Answer{200, found}
                                                               : test::ScriptedHttpServer::Answer{503, "{}"};
    });
    ProgramRun run = RunIntents(halfway.Port(), {"devices"});
    EXPECT_EQ(run.status, 1);
    // The phone already found must not be printed, since a partial list would pass for a complete
    // one.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "com.quendarium.intents error 1: Response code 503\n");

    // The hub is listed, but the action's own call was not served: that is no refusal.
    const std::string hubs = R"({"jsonrpc": "2.0", "id": 1, "result": {"SIM00001": {"Status": "active", )"
                             R"("Manufacturer": "q", "Firmware": "1.79", "Bootloader": "0.12", "SerialNumber": )"
                             R"("SIM00001", "Group": "-", "FormFactor": "un", "PanelID": 0, "Hardware": "HUB-A", )"
                             R"("LocationID": 1, "HostPortLocationID": 2, "RootLocationIDs": [], "nrOfPorts": 8, )"
                             R"("ExtPSU": false, "Uptime_sec": 1, "Rebooted": false, "HardwareFlags": "", )"
                             R"("Devices": {}}}})";
    // Builds an error reply in a body sent with status 200. The message is put in as it is, so it
    // must not contain quotes or backslashes.
    const auto rpcError = [](int code, const char* message) {
        return R"({"jsonrpc": "2.0", "id": 1, "error": {"code": )" + std::to_string(code) + R"(, "message": ")" +
               message + "\"}}";
    };
    struct ActionAnswer {
        test::ScriptedHttpServer::Answer answer;
        int status;
        const char* out;
        const char* err;
    };
    // Only the code -32602, invalid parameters in JSON-RPC, turns into a printed false with status
    // 0. Every other failure here ends with status 1 and nothing on standard output.
    for (const ActionAnswer& action : {
             ActionAnswer{{503, busy}, 1, "", "com.quendarium.intents error 1: Response code 503\n"},
             ActionAnswer{{200, rpcError(-32603, "Internal error")}, 1, "",
                          "com.quendarium.intents error 1: Error: -32603 - Internal error\n"},
             ActionAnswer{{200, rpcError(-32000, "No memory to spare")}, 1, "",
                          "com.quendarium.intents error 1: Error: -32000 - No memory to spare\n"},
             // The service's refusal of a port the hub lacks stays the action's false.
             ActionAnswer{{200, rpcError(-32602, "Invalid port specified")}, 0, "false\n", ""},
         }) {
        SCOPED_TRACE(action.answer.body);
        // The look-up of the hub succeeds with the list above, so the answer under test reaches
        // the action's own call and not the step before it.
        const test::ScriptedHttpServer api([&](const std::string& target) {
            return target.find("qdrm_discover") != std::string::npos ? test::ScriptedHttpServer::Answer{200, hubs}
                                                                     : action.answer;
        });
        // Both actions must treat the replies alike, including false for the refusal, although
        // led-control has no port.
        for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
                 {"port-mode", "--hub", "SIM00001", "--port", "3", "--mode", "off"},
                 {"led-control", "--hub", "SIM00001", "--mode", "on"},
             }) {
            SCOPED_TRACE(arguments.front());
            run = RunIntents(api.Port(), arguments);
            EXPECT_EQ(run.status, action.status);
            EXPECT_EQ(run.out, action.out);
            EXPECT_EQ(run.err, action.err);
        }
    }
}

// Writing to /dev/full fails with "No space left on device", which lets the test provoke a failed
// write without filling a disk.
TEST(IntentsProgramAlone, AResultThatCannotBeWrittenEndsWithStatusOne) {
    for (const char* command : {"describe", "--help"}) {
        SCOPED_TRACE(command);
        // The shell is there only for the redirection. The program's path arrives as $0, and exec
        // replaces the shell, so the status and the error text are the program's own.
        test::ChildProcess program({"/bin/sh", "-c", std::string("exec \"$0\" ") + command + " > /dev/full",
                                    QDRM_INTENTS_PATH},
                                   nullptr, {}, true);
        const int status = program.Wait(60s);
        ASSERT_TRUE(status != -1 && WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(program.Errors(),
                  "Quendarium_Hub_API_Intents: could not write to standard output: No space left on device\n");
    }
}

TEST(IntentsProgramAlone, RefusesWrongCommandLinesWithStatusTwo) {
    // The port has no service behind it, so status 2 instead of 3 shows that the command line is
    // refused before the service is missed.
    const test::HeldPort closed;
    const std::uint16_t nowhere = closed.Port();
    ProgramRun run;

    struct Usage {
        std::vector<std::string> arguments;
        const char* error;
    };
    // Choices are matched by name and with their case: neither "S" for a mode nor "Red" for a
    // colour will do. A number has to be complete, so "3x" and the bare prefix "0x" are refused
    // like "x". For --sort and --where, the property decides what is possible: imei cannot be
    // sorted by, and vid cannot be compared with contains.
    for (const Usage& usage : {
             Usage{{"port-mode", "--hub", "S", "--port", "2", "--mode", "S"},
                   "port-mode: --mode takes one of off, on, charge, biased, not 'S'"},
             Usage{{"port-mode", "--hub", "S", "--mode", "on"}, "port-mode: --port is required"},
             Usage{{"led", "--hub", "S", "--port", "x", "--colour", "red"}, "led: --port takes a whole number, not 'x'"},
             Usage{{"led", "--hub", "S", "--port", "3x", "--colour", "red"}, "led: --port takes a whole number, not '3x'"},
             Usage{{"led", "--hub", "S", "--port", "0x", "--colour", "red"}, "led: --port takes a whole number, not '0x'"},
             Usage{{"describe", "--json"}, "describe: describe prints text only: --json is not taken"},
             Usage{{"led", "--hub", "S", "--port", "1", "--colour", "Red"}, "led: --colour takes one of off, red, green"},
             Usage{{"devices", "--sort", "imei"}, "devices: 'imei' cannot be sorted by"},
             Usage{{"devices", "--where", "vid", "contains", "1"}, "devices: 'vid' cannot be compared with 'contains'"},
             Usage{{"devices", "--id", "A", "--any"}, "devices: --id cannot be combined"},
             Usage{{"hubs", "--where", "ports"}, "hubs: --where needs a property, a comparator and a value"},
             Usage{{"fly"}, "unknown command 'fly'"},
         }) {
        SCOPED_TRACE(usage.error);
        run = RunIntents(nowhere, usage.arguments);
        EXPECT_EQ(run.status, 2);
        // Several of the expected texts stop before the message ends, such as the list of colours,
        // so they are searched for and not compared whole.
        EXPECT_NE(run.err.find(usage.error), std::string::npos) << run.err;
    }
}

TEST(IntentsProgramAlone, DescribesWhatItDeclaresAndTheHostApplicationSaysWhatItIs) {
    const test::HeldPort closed;
    // Describing needs no service: the port is closed and the status is still 0.
    const ProgramRun describe = RunIntents(closed.Port(), {"describe"});
    EXPECT_EQ(describe.status, 0);
    // The indentation is part of each text, as it marks the level: two spaces for an action or
    // type, four for its parameters, cases and properties. The letters o and s listed under
    // PortMode are the ones the hubs receive in their mode commands.
    for (const char* line : {
             "  port-mode  QAPI_Get_Port_Control \"Port Mode\" -> boolean\n",
             "    --port (integer) \"Port\": The port number to change mode of\n",
             "  led-legacy  QAPI_Get_LED_Control_Simple \"Set LED (Legacy)\" -> boolean\n",
             "    --red (boolean) \"Red\": Turn on the Red Light!\n",
             "  PortMode \"Set Port Mode\"\n    o  \"Off\": Turn the port off\n    s  \"On\": Turn the port on, and allow USB data.\n",
             "    auto  \"Auto\": Turn on LED control. LEDs will automatically reset if a device is removed. [circle.fill]\n",
             "    magenta  \"Magenta\": Set the LED to magenta [circle.fill]\n",
             "    iPhone  \"Apple\": An Apple phone or pad [iPhone]\n",
             "  USBHubEntity \"Quendarium Hub\" (\"%lld Quendarium Hubs\")",
             "    formFactor  \"Firmware Type\"\n",
             "    batterLevel  \"Battery level\"\n",
             "    searchable: serialNumber (equal-to, contains), hardware (equal-to, contains)\n",
             "    sortable: serialNumber, manufacturer, description, deviceType, locationID, phoneECID, vid, pid, portNumber\n",
             "    find action: \"Find USB Devices\"\n",
         })
        EXPECT_NE(describe.out.find(line), std::string::npos) << line;

    const ProgramRun help = RunIntents(closed.Port(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status:\n  0  done"), std::string::npos) << help.out;
    // The leading line break makes sure that each status starts a line of its own in the list.
    for (const char* status : {"\n  1  the action failed", "\n  2  a wrong command line",
                               "\n  3  the Quendarium API service is not reachable"})
        EXPECT_NE(help.out.find(status), std::string::npos) << status;
    EXPECT_NE(help.out.find("  led  \"Set LED\"\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("      --colour  \"Colour\": Select the colour\n"), std::string::npos);

    // The host application is a separate program, started directly with the default environment
    // because it is not told any API port.
    test::ChildProcess about({QDRM_HOST_APP_PATH, "--about"});
    ASSERT_NE(about.Wait(20s), -1);
    EXPECT_EQ(about.Output(),
              "Intents Package Application\n\nThis application is only intended to supply the Quendarium Intents Package "
              "(https://quendarium.example/) to the system. It has no meaningful user interface at this time.\n");
}

}  // namespace
}  // namespace qdrm::intents
