#pragma once
// The status page the API service shows to every telnet client: a three-line header
// and a column of sections that the user walks with the arrow keys, expands and
// collapses; one section can take the whole terminal (exclusive mode) until ESC.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmapi/console/CoreStatusConsoleItem.h"
#include "qdrmlib/console/StatusConsoleSession.h"

namespace qdrm::api {

class CoreStatusConsole : public lib::StatusConsoleSession {
public:
    using Items = std::vector<std::unique_ptr<CoreStatusConsoleItem>>;
    using ItemFactory = std::function<Items(CoreStatusConsole&)>;

    // The sections come from `items`; the service's own when none is given.
    CoreStatusConsole(int socket, lib::StatusConsoleServer& server, const ItemFactory& items = {});
    ~CoreStatusConsole() override;

    // The service's sections in page order; the cloud's only while the cloud service exists.
    static Items InitialisePage(CoreStatusConsole& console);

    void Update() override;
    void OnReceived(std::string_view text) override;
    void OnKeyFunction(lib::FunctionKey key) override;
    void OnKeyUp(bool ss3) override;
    void OnKeyDown(bool ss3) override;
    void OnKeyLeft(bool ss3) override;
    void OnKeyRight(bool ss3) override;
    void OnKeyHome() override;
    void OnKeyEnd() override;
    void OnKeyPgUp() override;
    void OnKeyPgDown() override;

    // Forgets every selection until the next redraw sets one again.
    void ClearAllSelectedSerialNumbers();
    int WindowWidth() const noexcept { return m_windowWidth; }
    // What a section that has the terminal to itself changes in the session: whether
    // escape sequences become keys, whether the client's size reports are saved, who
    // echoes (the client, or the far end), the output, and the size the user chose.
    void SetProcessEscapes(bool on) noexcept { m_processEscapes = on; }
    void SetSaveWindowSize(bool on) noexcept { m_saveWindowSize = on; }
    void SetRemoteEcho(bool remote) {
        SetOptionRemote(remote ? TelnetOptionClass::WILL : TelnetOptionClass::WONT, TelnetFeature::Echo);
    }
    void AppendOutput(std::string_view bytes) { Append(bytes); }
    void AskForSavedWindowSize() { RestoreWindowSize(); }
    int WindowHeight() const noexcept { return m_windowHeight; }
    // Whether line `index` of the page lands in the window this pass: a section need not
    // write out the lines nobody sees, only count them.
    bool IsPageLineShown(int index) const noexcept { return index >= m_shownFirst && index <= m_shownLast; }

    // "Quendarium Hub API" and the version, its pre-release part in yellow and its build
    // part in bright yellow.
    static std::string ColourVersion(std::string_view version);
    // A page line that takes at most `columns` columns of the terminal: the characters
    // beyond are left out, its colour sequences all kept. A line that wrapped on the last
    // row would scroll the whole page up.
    static std::string FitToColumns(std::string_view line, int columns);

    CoreStatusConsoleItem* m_selectedItem = nullptr;
    CoreStatusConsoleItem* m_exclusiveItem = nullptr;
    Items m_items;
    int m_cursorLine = 0;
    int m_lineCount = 0;
    int m_pageHeight = 0;
    int m_firstVisibleLine = 0;
    int m_lastVisibleLine = 0;
    int m_nextRow = 0;
    bool m_reselectAfterCollapse = false;
    std::string m_selectedSerialNumber;

private:
    // The sections' lines for a window from `first` to `last`; counts them. Sections below
    // the window keep their lines of the last second unless `everySection`.
    void UpdateSections(int first, int last, bool everySection);
    void DrawHeader();
    void PlaceWindow();
    void DrawSections();

    int m_shownFirst = 0;
    int m_shownLast = 0;
    // Set by End until the next pass has counted the page's lines: the cursor then goes
    // this many lines above the last, for the keys that came after End in the same read.
    std::optional<int> m_linesAboveEnd;
};

}  // namespace qdrm::api
