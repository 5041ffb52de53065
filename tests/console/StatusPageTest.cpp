// The status page over a socket pair: its window over the sections, the cursor after a
// collapse, Enter and ESC, the version's colours, the sections it makes, and the cloud
// sections' lines from a cloud source of the test's.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ScopedJobPool.h"
#include "TempFolder.h"
#include "qdrmapi/console/CoreStatusConsole.h"
#include "qdrmapi/console/CoreStatusConsoleCloudItems.h"
#include "qdrmapi/console/CoreStatusConsoleMachineItems.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/console/StatusConsoleServer.h"

namespace qdrm::api {
namespace {

using namespace std::chrono_literals;

// A section of `count` content lines, each keyed "<name>-<line>".
class LinesItem : public CoreStatusConsoleItem {
public:
    LinesItem(CoreStatusConsole& console, std::string name, int count)
        : CoreStatusConsoleItem(console), m_name(std::move(name)), m_count(count) {}
    bool IsExpandable() const override { return m_count > 0; }
    void UpdateContent() override {
        ++m_updates;
        AddHeader("%s", m_name.c_str());
        if (!m_expanded) return;
        for (int i = 1; i <= m_count; ++i) AddLine(m_name + "-" + std::to_string(i), "%s line %d", m_name.c_str(), i);
    }
    void OnReceived(std::string_view text) override { m_received += text; }

    std::string m_name;
    int m_count;
    std::string m_received;
    int m_updates = 0;
};

std::string Naws(int width, int height) {
    return std::string("\xFF\xFA\x1F") + static_cast<char>(width >> 8) + static_cast<char>(width & 0xFF) +
           static_cast<char>(height >> 8) + static_cast<char>(height & 0xFF) + "\xFF\xF0";
}

class StatusPage : public ::testing::Test {
protected:
    void SetUp() override {
        lib::Settings::m_settingsPath = m_folder.Path();
        lib::Settings::CreateOnce();
        m_server = std::make_unique<lib::StatusConsoleServer>(0, nullptr);
    }
    void TearDown() override {
        m_page.reset();
        if (m_peer >= 0) ::close(m_peer);
        m_server.reset();
        lib::Settings::Destroy();
        lib::Settings::m_settingsPath.clear();
    }
    // A page of the given sections whose client answered the negotiation and reports a
    // window of `width` x `height` (the first report is the terminal's own and dropped).
    CoreStatusConsole& Open(const CoreStatusConsole::ItemFactory& items, int width = 80, int height = 24) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        if (m_peer >= 0) ::close(m_peer);
        m_peer = pair[1];
        m_page = std::make_unique<CoreStatusConsole>(pair[0], *m_server, items);
        m_page->ProcessInput("\xFF\xFD\x03" + Naws(1, 1) + Naws(width, height));
        m_page->Update();
        return *m_page;
    }
    static CoreStatusConsole::ItemFactory Sections(std::vector<std::pair<std::string, int>> sections) {
        return [sections](CoreStatusConsole& console) {
            CoreStatusConsole::Items items;
            for (const auto& [name, count] : sections) items.push_back(std::make_unique<LinesItem>(console, name, count));
            return items;
        };
    }
    LinesItem& Item(std::size_t index) { return static_cast<LinesItem&>(*m_page->m_items.at(index)); }
    void Keys(std::string_view keys) {
        m_page->ProcessInput(keys);
        m_page->Update();
    }

    test::TempFolder m_folder;
    std::unique_ptr<lib::StatusConsoleServer> m_server;
    std::unique_ptr<CoreStatusConsole> m_page;
    int m_peer = -1;
};

TEST_F(StatusPage, ShowsTheWindowAroundTheCursorBelowTheFourHeaderRows) {
    CoreStatusConsole& page = Open(Sections({{"a", 29}}));
    Keys(" ");
    ASSERT_EQ(page.m_lineCount, 30);
    EXPECT_EQ(page.m_pageHeight, 20);
    EXPECT_EQ(page.m_firstVisibleLine, 0);
    EXPECT_EQ(page.m_lastVisibleLine, 19);
    for (int i = 0; i < 25; ++i) Keys("\x1b[B");
    EXPECT_EQ(page.m_cursorLine, 25);
    EXPECT_EQ(page.m_firstVisibleLine, 6);
    EXPECT_EQ(page.m_lastVisibleLine, 25);
    EXPECT_EQ(page.m_selectedSerialNumber, "a-25");
    // Home, and End past the last line, clamp.
    Keys("\x1b[H");
    EXPECT_EQ(page.m_cursorLine, 0);
    EXPECT_EQ(page.m_firstVisibleLine, 0);
}

// With every hub's ports expanded the page is far longer than the window: only the lines
// in the window are written out, and those the window moves onto are written before drawing.
TEST_F(StatusPage, WritesOutOnlyTheLinesInTheWindowAndThoseItMovesOnto) {
    CoreStatusConsole& page = Open(Sections({{"a", 100}}));
    Keys(" ");
    ASSERT_EQ(page.m_lineCount, 101);
    ASSERT_EQ(Item(0).m_lines.size(), 101u);
    EXPECT_EQ(Item(0).m_lines[19].view(), "a line 19");
    EXPECT_TRUE(Item(0).m_lines[20].view().empty());
    Keys("\x1b[F");
    EXPECT_EQ(page.m_firstVisibleLine, 81);
    EXPECT_EQ(Item(0).m_lines[81].view(), "a line 81");
    EXPECT_EQ(Item(0).m_lines[100].view(), "a line 100");
    EXPECT_TRUE(Item(0).m_lines[19].view().empty());
    EXPECT_EQ(page.m_selectedSerialNumber, "a-100");
}

// A section wholly below the window only lengthens the page: it is asked again once a
// second, and at once when End needs the page's true length.
TEST_F(StatusPage, ASectionBelowTheWindowIsAskedLessOftenUntilEndNeedsIt) {
    CoreStatusConsole& page = Open(Sections({{"a", 100}, {"b", 3}}));
    Keys("\x1b[B");
    Keys(" ");
    Keys("\x1b[A");
    Keys(" ");
    ASSERT_EQ(page.m_lineCount, 105);
    const auto started = std::chrono::steady_clock::now();
    const int asked = Item(1).m_updates, shown = Item(0).m_updates;
    for (int i = 0; i < 5; ++i) Keys("");
    if (std::chrono::steady_clock::now() - started < 900ms) { EXPECT_EQ(Item(1).m_updates, asked); }
    EXPECT_EQ(Item(0).m_updates, shown + 5);

    Item(1).m_count = 4;
    Keys("\x1b[F");
    EXPECT_EQ(page.m_lineCount, 106);
    EXPECT_EQ(page.m_cursorLine, 105);
    EXPECT_EQ(page.m_selectedSerialNumber, "b-4");
}

// Keys that follow End in one read move from the page's last line, which only the next
// pass knows.
TEST_F(StatusPage, KeysAfterEndInTheSameReadMoveFromTheLastLine) {
    struct Case {
        std::string keys;
        int cursor;
    };
    for (const Case& c : std::vector<Case>{{"\x1b[F\x1b[6~", 100},
                                           {"\x1b[F\x1b[5~", 80},
                                           {"\x1b[F\x1b[A\x1b[A", 98},
                                           {"\x1b[F\x1b[B", 100},
                                           {"\x1b[F\x1b[5~\x1b[6~", 100},
                                           {"\x1b[F\x1b[H", 0},
                                           {"\x1b[6~\x1b[F", 100},
                                           {"\x1b[6~\x1b[6~", 40}}) {
        CoreStatusConsole& page = Open(Sections({{"a", 100}}));
        Keys(" ");
        ASSERT_EQ(page.m_lineCount, 101);
        Keys(c.keys);
        EXPECT_EQ(page.m_cursorLine, c.cursor) << c.keys.substr(1);
        EXPECT_LE(page.m_firstVisibleLine, c.cursor) << c.keys.substr(1);
        EXPECT_GE(page.m_lastVisibleLine, c.cursor) << c.keys.substr(1);
    }
}

TEST_F(StatusPage, CollapsingFromAContentLinePutsTheCursorOnTheSectionsHeader) {
    CoreStatusConsole& page = Open(Sections({{"a", 3}, {"b", 4}}));
    Keys("\x1b[B");  // on b
    Keys(" ");
    for (int i = 0; i < 3; ++i) Keys("\x1b[B");
    ASSERT_EQ(page.m_cursorLine, 4);
    EXPECT_EQ(page.m_selectedSerialNumber, "b-3");
    Keys("\x1b[D");
    EXPECT_EQ(page.m_cursorLine, 1);
    EXPECT_EQ(page.m_selectedItem, &Item(1));
    EXPECT_TRUE(page.m_selectedSerialNumber.empty());
    EXPECT_FALSE(Item(1).m_expanded);
}

TEST_F(StatusPage, EndOnAnEmptyPageEnterOnAPlainSectionAndEscOutsideExclusiveMode) {
    CoreStatusConsole& empty = Open(Sections({}));
    Keys("\x1b[F");
    EXPECT_EQ(empty.m_cursorLine, 0);

    CoreStatusConsole& page = Open(Sections({{"a", 2}}));
    Keys("\r");
    EXPECT_EQ(page.m_exclusiveItem, nullptr);
    Keys("\x1b");
    EXPECT_EQ(Item(0).m_received, "\x1b");
}

// A line longer than the window is cut at its last column, its colours kept: a line that
// wrapped on the last row would scroll the whole page up, and an escaped device string
// is up to four times as long as the string.
TEST_F(StatusPage, ALineLongerThanTheWindowIsCutAtItsLastColumn) {
    struct Case {
        std::string line;
        int columns;
        std::string shown;
    };
    for (const Case& c : std::vector<Case>{
             {"abcdef", 4, "abcd"},
             {"abc", 4, "abc"},
             {"\033[91mred\033[39m and more", 3, "\033[91mred\033[39m"},
             {"a\033[93mbc\033[39md", 2, "a\033[93mb\033[39m"},
             {"\xC3\xBF\xE2\x94\x82x", 2, "\xC3\xBF\xE2\x94\x82"},
             {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 5, "\xE6\x97\xA5\xE6\x9C\xAC"},
             // Emoji a terminal draws two columns wide: a rocket, a check mark, a flag's letter.
             {"\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80x", 4, "\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80"},
             {"\xE2\x9C\x85\xE2\x9C\x85x", 4, "\xE2\x9C\x85\xE2\x9C\x85"},
             {"\xF0\x9F\x87\xA9x", 2, "\xF0\x9F\x87\xA9"},
             {"abc", 0, ""},
             {"ab\033[", 5, "ab\033["},
         })
        EXPECT_EQ(CoreStatusConsole::FitToColumns(c.line, c.columns), c.shown) << c.line << " / " << c.columns;

    // On the page: the tree marks and 38 columns of the line in a window of 40.
    class LongItem : public CoreStatusConsoleItem {
    public:
        using CoreStatusConsoleItem::CoreStatusConsoleItem;
        bool IsExpandable() const override { return false; }
        void UpdateContent() override { AddHeader("%s\033[39m", (std::string(37, 'x') + "yz").c_str()); }
    };
    Open([](CoreStatusConsole& console) {
        CoreStatusConsole::Items items;
        items.push_back(std::make_unique<LongItem>(console));
        return items;
    }, 40, 24);
    ASSERT_TRUE(m_page->Process());  // draws and sends the page
    std::string sent;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) sent.append(buffer, n);
    EXPECT_NE(sent.find("  " + std::string(37, 'x') + "y\033[39m\033[0K"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("yz"), std::string::npos);
}

TEST_F(StatusPage, ColoursTheVersionsPreReleaseAndBuildParts) {
    EXPECT_EQ(CoreStatusConsole::ColourVersion("3.24.0-beta+110"), "3.24.0\033[33m-beta\033[93m+110");
    EXPECT_EQ(CoreStatusConsole::ColourVersion("3.24.0"), "3.24.0");
    EXPECT_EQ(CoreStatusConsole::ColourVersion(std::string(200, '1')).size(), 127u);
}

// The header's fourth row says so while changes of the settings are held in memory only,
// within the window's width, and is empty again once the file took them.
TEST_F(StatusPage, TheHeaderSaysWhileSettingsAreHeldInMemoryOnly) {
    // The text of the fourth row of the last page sent.
    const auto fourthRow = [this] {
        EXPECT_TRUE(m_page->Process());
        std::string sent;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            sent.append(buffer, static_cast<std::size_t>(n));
        const std::string start = "\033[4;1H\033[2K";
        const std::size_t row = sent.rfind(start);
        if (row == std::string::npos) return std::string("<no fourth row>");
        const std::size_t from = row + start.size();
        if (sent.compare(from, 5, "\033[93m") != 0) return std::string();
        return sent.substr(from + 5, sent.find("\033[39m", from) - from - 5);
    };
    const std::filesystem::path file = lib::Settings::GetSettingsFilename();
    Open(Sections({{"a", 1}}), 250, 24);
    EXPECT_EQ(fourthRow(), "");

    m_folder.Write(file.filename(), "{\"console-width\": ");
    lib::Settings::Instance()->Set("apple-fix", false);
    boost::system::error_code ec;
    EXPECT_FALSE(lib::Settings::Instance()->SaveSettingsImpl(ec));
    const std::string said = fourthRow();
    EXPECT_EQ(said.rfind("Settings not saved: the settings file " + file.string() + " is no longer valid JSON", 0), 0u)
        << said;
    EXPECT_NE(said.find("the changes are held in memory only"), std::string::npos) << said;
    Open(Sections({{"a", 1}}), 60, 24);
    EXPECT_EQ(fourthRow().size(), 60u);

    m_folder.Write(file.filename(), "{}");
    EXPECT_TRUE(lib::Settings::Instance()->SaveSettingsImpl(ec)) << ec.message();
    EXPECT_EQ(fourthRow(), "");
}

// The cloud service's state as the test sets it.
class FakeCloud : public CloudConsoleSource {
public:
    std::map<std::string, NodeMap> GetPendingUSBDevices() const override { return m_pending; }
    std::map<std::string, PostedStatus> GetLastPostedStatuses() const override { return m_posted; }
    std::map<std::string, SentItems> GetOrganizationDataSent() const override { return m_sent; }
    std::map<std::string, std::string> GetOrganizationErrors() const override { return m_errors; }

    std::map<std::string, NodeMap> m_pending;
    std::map<std::string, PostedStatus> m_posted;
    std::map<std::string, SentItems> m_sent;
    std::map<std::string, std::string> m_errors;
};

std::shared_ptr<USBNode> Node(const std::string& serial, int hubPort) {
    auto node = std::make_shared<USBNode>();
    node->m_serialNumber = serial;
    node->m_manufacturer = "Maker";
    node->m_description = "Phone";
    if (hubPort >= 0) node->SetHubPort("HUB1", hubPort);
    return node;
}

// What was posted last for a hub or device of the organisation "org".
CloudConsoleSource::PostedStatus Posted(const std::string& serial, std::chrono::system_clock::time_point when,
                                        int count, bool hub) {
    CloudConsoleSource::PostedStatus status;
    status.organization = "org";
    status.serialNumber = serial;
    status.lastPosted = when;
    status.postCount = count;
    status.isHub = hub;
    return status;
}

TEST_F(StatusPage, WithoutACloudSourceThePageHasEightSectionsWithOneTen) {
    CoreStatusConsole& page = Open({});
    EXPECT_EQ(page.m_items.size(), 8u);
    CloudConsoleSource::SetCurrent(std::make_shared<FakeCloud>());
    CoreStatusConsole& cloudPage = Open({});
    CloudConsoleSource::SetCurrent(nullptr);
    ASSERT_EQ(cloudPage.m_items.size(), 10u);
    EXPECT_NE(dynamic_cast<CoreStatusConsoleCloudPending*>(cloudPage.m_items[6].get()), nullptr);
    EXPECT_NE(dynamic_cast<CoreStatusConsoleCloudStatus*>(cloudPage.m_items[7].get()), nullptr);
}

TEST_F(StatusPage, CloudSectionsShowPendingDevicesHeartbeatsGroupsAndWrappedErrors) {
    auto cloud = std::make_shared<FakeCloud>();
    // P3 was on its hub's port and has left it since.
    const auto left = Node("P3", 4);
    left->ClearOnHubPort();
    cloud->m_pending["org"] = {{"P1", Node("P1", 2)}, {"P2", Node("P2", -1)}, {"P3", left}};
    const auto now = std::chrono::system_clock::now();
    cloud->m_sent["late"] = {1, 2, now - 311s};
    cloud->m_sent["ok"] = {3, 4, now - 300s};
    cloud->m_posted["a"] = Posted("PHONE1", now, 1, false);
    cloud->m_posted["b"] = Posted("HUB1", now, 2, true);
    // Longer than any narrow window, and one word with no blank at all.
    cloud->m_errors["org"] = std::string(50, 'x') + " short words follow here " + std::string(30, 'y');
    auto text = [&](int width) {
        Open(
            [cloud](CoreStatusConsole& console) {
                CoreStatusConsole::Items items;
                items.push_back(std::make_unique<CoreStatusConsoleCloudPending>(console, cloud));
                items.push_back(std::make_unique<CoreStatusConsoleCloudStatus>(console, cloud));
                return items;
            },
            width, 200);
        Keys("\x1bOC");  // every section expanded
        std::vector<std::string> lines;
        for (const auto& item : m_page->m_items)
            for (const auto& line : item->m_lines) lines.emplace_back(line.view());
        return lines;
    };
    const auto lines = text(30);
    auto index = [&](const std::string& part) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    EXPECT_NE(index("  Pending Cloud: \033[92m3\033[39m"), -1);
    EXPECT_NE(index("  org: Maker Phone P1 \033[92mUpdate"), -1);
    EXPECT_NE(index("  org: Maker Phone P2 \033[91mRemove"), -1);
    EXPECT_NE(index("  org: Maker Phone P3 \033[91mRemove"), -1);
    EXPECT_NE(index("   Posted Cloud: \033[92m2\033[39m (\033[91m1\033[39m errors)"), -1);
    // The error in a window of 30 columns, wrapped at 20: every piece in order, indented
    // after the first; a word longer than the width without a blank is cut.
    const int first = index("  org : \033[91m" + std::string(50, 'x') + "\033[39m");
    ASSERT_NE(first, -1);
    const std::string indent(41, ' ');
    EXPECT_EQ(lines.at(first + 1), indent + "\033[91mshort words follow\033[39m");
    EXPECT_EQ(lines.at(first + 2), indent + "\033[91mhere\033[39m");
    EXPECT_EQ(lines.at(first + 3), indent + "\033[91m" + std::string(20, 'y') + "\033[39m");
    EXPECT_EQ(lines.at(first + 4), indent + "\033[91m" + std::string(10, 'y') + "\033[39m");
    EXPECT_NE(lines.at(index("\033[96mlate\033[39m")).find("(\033[91m"), std::string::npos);
    EXPECT_NE(lines.at(index("\033[96mok\033[39m")).find("(\033[32m"), std::string::npos);
    // Hubs before devices, each under its organisation.
    const int hub = index("  HUB1 ");
    const int phone = index("  PHONE1 ");
    ASSERT_NE(hub, -1);
    ASSERT_NE(phone, -1);
    EXPECT_LT(hub, phone);
    EXPECT_EQ(lines.at(hub - 1), "Org: \033[32morg\033[39m");
    EXPECT_EQ(lines.at(phone - 1), "Org: \033[32morg\033[39m");
    EXPECT_NE(lines.at(hub).find(" HUB x     2"), std::string::npos) << lines.at(hub);
}

// What the cloud, the settings and a device say, and a timer named after a device, reach
// the terminal escaped in the sections' lines.
TEST_F(StatusPage, OutsideTextInTheCloudAndTimerSectionsIsEscaped) {
    const std::string evil = "\x1b]2;PWNED\x07\x1b[2J\n\xff";
    const std::string shown = "\\e]2;PWNED\\x07\\e[2J\\n\\xFF";
    auto cloud = std::make_shared<FakeCloud>();
    auto node = Node("P" + evil, 2);
    node->m_manufacturer = "M" + evil;
    node->m_description = "D" + evil;
    cloud->m_pending["org" + evil] = {{"P1", node}};
    cloud->m_sent["org" + evil] = {1, 2, std::chrono::system_clock::now()};
    cloud->m_errors["org" + evil] = "refused" + evil;
    auto posted = Posted("S" + evil, std::chrono::system_clock::now(), 1, false);
    posted.organization = "org" + evil;
    posted.node = node;
    cloud->m_posted["a"] = posted;
    std::optional<test::ScopedJobPool> pool(std::in_place, 1);
    const lib::TimerHandle timer = lib::TimerManager::Add(1h, [] {}, "Cloud post: %s", evil.c_str());
    Open(
        [cloud](CoreStatusConsole& console) {
            CoreStatusConsole::Items items;
            items.push_back(std::make_unique<CoreStatusConsoleCloudPending>(console, cloud));
            items.push_back(std::make_unique<CoreStatusConsoleCloudStatus>(console, cloud));
            items.push_back(std::make_unique<CoreStatusConsoleItemTimers>(console));
            return items;
        },
        200, 200);
    Keys("\x1bOC");
    std::string page;
    for (const auto& item : m_page->m_items)
        for (const auto& line : item->m_lines) page += std::string(line.view()) + "|";
    pool.reset();
    for (const std::string& expected :
         {"Organization: org" + shown, "org" + shown + ": M" + shown + " D" + shown + " P" + shown,
          "org" + shown + " : \033[91mrefused" + shown, "\033[96morg" + shown + "\033[39m - Hub x",
          "Org: \033[32morg" + shown, "  S" + shown + " ", ": M" + shown + " D" + shown, "Cloud post: " + shown})
        EXPECT_NE(page.find(expected), std::string::npos) << expected << "\n" << page;
    for (const char* raw : {"\x1b]", "\x07", "\x1b[2J", "\n", "\xff"})
        EXPECT_EQ(page.find(raw), std::string::npos) << testing::PrintToString(std::string(raw)) << page;
}

TEST(WrapOnBlanks, EveryPieceTakesACharacterWhateverTheWidth) {
    struct Case {
        std::string text;
        std::size_t width;
        std::vector<std::string> pieces;
    };
    for (const Case& c : std::vector<Case>{
             {"one two three", 7, {"one two", "three"}},
             {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
             {"abcdefgh ij", 4, {"abcdefgh", "ij"}},
             {"", 5, {""}},
             {"a b", 0, {"a", "b"}},
         }) {
        const auto pieces = WrapOnBlanks(c.text, c.width);
        EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces) << c.text << " / " << c.width;
    }
}

}  // namespace
}  // namespace qdrm::api
