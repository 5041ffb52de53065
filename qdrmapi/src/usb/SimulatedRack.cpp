#include "qdrmapi/usb/SimulatedRack.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "LogSections.h"
#include "qdrmapi/usb/RegistryFixture.h"
#include "qdrmapi/usb/RegistryFixtureDiff.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeScenario.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::api {

namespace {

bool ReadText(const std::filesystem::path& file, std::string& text) {
    boost::system::error_code ec;
    if (lib::ReadFile(text, file, ec)) return true;
    QDRM_LOG_WARN("Simulated rack: cannot read %s (%s)", file.c_str(), ec.message().c_str());
    return false;
}

}  // namespace

std::filesystem::path SimulatedRack::FixtureFromEnvironment() {
    const char* file = std::getenv(kUSBFixtureVariable);
    return file && *file ? std::filesystem::path(file) : std::filesystem::path();
}

std::shared_ptr<platform::InMemoryRegistry> SimulatedRack::LoadRegistry(const std::filesystem::path& file,
                                                                        std::string& loadedText) {
    auto registry = std::make_shared<platform::InMemoryRegistry>();
    loadedText = "{}";
    std::string text, error;
    if (!ReadText(file, text)) return registry;
    if (!LoadRegistryFixture(*registry, text, file.parent_path(), error)) {
        QDRM_LOG_WARN("Simulated rack: %s is no registry fixture: %s", file.c_str(), error.c_str());
        return std::make_shared<platform::InMemoryRegistry>();
    }
    loadedText = std::move(text);
    QDRM_LOG_INFO("Simulated rack: the USB tree comes from %s", file.c_str());
    return registry;
}

SimulatedRack::SimulatedRack(USBTree& tree, std::shared_ptr<platform::InMemoryRegistry> registry,
                             const std::filesystem::path& file, std::string loadedText)
    // The file stands in for hot-plug events, which come at once; it is replaced whole
    // (renamed into place), so one change is one short burst of folder events.
    : lib::FileSystemWatcher(file, std::chrono::milliseconds(10)),
      m_file(file),
      m_scenario(std::make_unique<USBTreeScenario>(tree, std::move(registry), file.parent_path())),
      m_text(std::move(loadedText)) {
    m_scenario->Start();
    Start();
    // A change made between loading and watching is not lost.
    Reload();
}

SimulatedRack::~SimulatedRack() { Detach(); }

void SimulatedRack::OnFolderChanged(const std::filesystem::path&, lib::FileSystemWatcherEvent event) {
    if (event != lib::FileSystemWatcherEvent::FileRemoved) Reload();
}

bool SimulatedRack::Reload() {
    std::lock_guard lock(m_mutex);
    std::string text, steps, error;
    if (!ReadText(m_file, text)) return false;
    if (text == m_text) return true;
    if (!DiffRegistryFixtures(m_text, text, steps, error) || !m_scenario->RunSteps(steps, error)) {
        // Half a change may have been played; the next good version is compared with
        // what was loaded before.
        QDRM_LOG_WARN("Simulated rack: %s not applied: %s", m_file.c_str(), error.c_str());
        return false;
    }
    QDRM_LOG_DEBUG(kUSBTreeSection, "Simulated rack: %s", steps.c_str());
    m_text = std::move(text);
    return true;
}

}  // namespace qdrm::api
