// The saved peak figures of USB host controllers: read, merge and rewrite of the
// file, checked against protoc's reading of the schema and against fixed bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Protoc.h"
#include "TempFolder.h"
#include "USBTreeSavedData.pb.h"
#include "WireHelpers.h"
#include "qdrmapi/usb/StoredUSBTreeData.h"
#include "qdrmlib/Settings.h"

namespace {

using namespace qdrm;
using api::HostControllerType;
using api::USBRootFigures;
using Peaks = std::pair<std::uint32_t, std::uint32_t>;

// Both directions of the protoc calls use this schema, so the file is judged by protoc and not by
// the code that wrote it.
const char* const Schema = "USBTreeSavedData.proto";

// Turns protobuf text into wire bytes. A failing protoc is recorded as a test failure, but the
// call still returns whatever output there was.
std::string Encode(const std::string& text) {
    const test::ProtocResult encoded = test::ProtocEncode("qdrm.pbs.USBTreeSavedData", Schema, text);
    EXPECT_EQ(encoded.m_exitCode, 0) << encoded.m_err;
    return encoded.m_out;
}

// The file's entries as protoc reads them: key, then the two peaks.
std::map<std::string, Peaks> ReadWithProtoc(const std::filesystem::path& file) {
    // protoc decodes the file to text, that text is encoded again, and the generated class parses
    // the result. Bytes that protoc cannot read thus fail here, before any figure is compared.
    const test::ProtocResult decoded = test::ProtocDecode("qdrm.pbs.USBTreeSavedData", Schema, test::TempFolder::Read(file));
    EXPECT_EQ(decoded.m_exitCode, 0) << decoded.m_err;
    // Read back through our own classes from protoc's text, which protoc has checked.
    pbs::USBTreeSavedData saved;
    EXPECT_TRUE(saved.ParseFromString(Encode(decoded.m_out)));
    std::map<std::string, Peaks> entries;
    // A peak that is not in the file reads as 0, which the tests with shortened entries rely on.
    for (const auto& [key, peaks] : saved.m_hostcontrollers()) entries[key] = {peaks.m_peakmemory(), peaks.m_peakendpoints()};
    return entries;
}

// Builds the figures of one controller as a scan would deliver them. The peak members are left at
// their defaults, since filling them is the job of the update.
USBRootFigures Root(std::string id, HostControllerType type, std::uint32_t memory, std::uint32_t endpoints) {
    USBRootFigures root;
    root.m_hostControllerHardwareID = std::move(id);
    root.m_hostControllerType = type;
    root.m_memoryUsage = memory;
    root.m_openEndpoints = endpoints;
    return root;
}

// Each test gets its own folder, and the file does not exist until a test or an update writes it.
class StoredUSBTreeData : public ::testing::Test {
protected:
    // The roots are passed by reference because the update writes the merged peaks back into them.
    // An error code counts as a failure here, so the test of a failing write calls the function
    // directly.
    bool Update(std::vector<USBRootFigures>& roots) {
        boost::system::error_code ec;
        const bool written = api::UpdateStoredUSBTreeData(m_file, roots, ec);
        EXPECT_FALSE(ec) << ec.message();
        return written;
    }

    test::TempFolder m_folder;
    // Built from m_folder, which must therefore stay declared before it: members are initialised
    // in the order of their declaration.
    std::filesystem::path m_file = m_folder / "usbtree-saved-data.dat";
};

TEST_F(StoredUSBTreeData, FileLiesInTheSettingsFolder) {
    // The path is static and shared with the other tests of the process, so it is put back at the
    // end. EXPECT instead of ASSERT lets that last line run even after a mismatch.
    const auto previous = lib::Settings::m_settingsPath;
    lib::Settings::m_settingsPath = "/var/lib/quendarium";
    EXPECT_EQ(api::GetUSBTreeSavedDataFilename(), "/var/lib/quendarium/usbtree-saved-data.dat");
    lib::Settings::m_settingsPath = previous;
}

// The XHCI controllers are stored with their current figures as first peaks. The Thunderbolt and
// the unknown one stay out of the file, and their peaks remain 0.
TEST_F(StoredUSBTreeData, FirstScanStoresEachCountedController) {
    std::vector<USBRootFigures> roots{Root("PCI0@14", HostControllerType::XHCI, 12000, 40),
                                      Root("TB3@1", HostControllerType::Thunderbolt, 9000, 30),
                                      Root("PCI0@15", HostControllerType::XHCI, 800, 3),
                                      Root("none", HostControllerType::Unknown, 100, 1)};
    ASSERT_TRUE(Update(roots));
    EXPECT_EQ(ReadWithProtoc(m_file), (std::map<std::string, Peaks>{{"PCI0@14", {12000, 40}}, {"PCI0@15", {800, 3}}}));
    EXPECT_EQ(Peaks(roots[0].m_peakEndpointMemory, roots[0].m_peakOpenEndpoints), Peaks(12000, 40));
    EXPECT_EQ(Peaks(roots[1].m_peakEndpointMemory, roots[1].m_peakOpenEndpoints), Peaks(0, 0));
    EXPECT_EQ(Peaks(roots[2].m_peakEndpointMemory, roots[2].m_peakOpenEndpoints), Peaks(800, 3));
    EXPECT_EQ(Peaks(roots[3].m_peakEndpointMemory, roots[3].m_peakOpenEndpoints), Peaks(0, 0));
}

TEST_F(StoredUSBTreeData, OneEntryHasItsExactBytes) {
    std::vector<USBRootFigures> roots{Root("k", HostControllerType::EHCI, 1, 2)};
    ASSERT_TRUE(Update(roots));
    // Fixed bytes catch what the protoc round trip cannot: a changed field number in the schema
    // would alter both the writing and the reading side and go unnoticed there.
    EXPECT_EQ(test::Hex(test::TempFolder::Read(m_file)), "0A 09 0A 01 6B 12 04 08 01 10 02");
}

// The file is seeded with three controllers and the scan brings two of them, so the third shows
// what happens to an entry without a root.
TEST_F(StoredUSBTreeData, PeaksOnlyRiseAndGoneControllersStay) {
    m_folder.Write("usbtree-saved-data.dat", Encode(R"(
        m_hostControllers { key: "PCI0@14" value { m_peakMemory: 5000 m_peakEndpoints: 10 } }
        m_hostControllers { key: "gone" value { m_peakMemory: 7 m_peakEndpoints: 2147483648 } }
        m_hostControllers { key: "big" value { m_peakMemory: 2147483648 m_peakEndpoints: 1 } })"));

    // Each figure is merged on its own: stored 5000 and 10 against scanned 3000 and 12 gives 5000
    // and 12.
    std::vector<USBRootFigures> roots{Root("PCI0@14", HostControllerType::XHCI, 3000, 12),
                                      Root("big", HostControllerType::XHCI, 5, 0)};
    ASSERT_TRUE(Update(roots));
    EXPECT_EQ(Peaks(roots[0].m_peakEndpointMemory, roots[0].m_peakOpenEndpoints), Peaks(5000, 12));
    // Compared unsigned: 2^31 is the larger figure.
    EXPECT_EQ(Peaks(roots[1].m_peakEndpointMemory, roots[1].m_peakOpenEndpoints), Peaks(2147483648u, 1));

    // Only the memory rises now, from the stored 5000 to 6000. The endpoints stay at 12, and the
    // entry named gone is still in the file after two rewrites.
    roots[0].m_memoryUsage = 6000;
    ASSERT_TRUE(Update(roots));
    EXPECT_EQ(roots[0].m_peakEndpointMemory, 6000u);
    EXPECT_EQ(ReadWithProtoc(m_file), (std::map<std::string, Peaks>{{"PCI0@14", {6000, 12}},
                                                                    {"gone", {7, 2147483648u}},
                                                                    {"big", {2147483648u, 1}}}));
}

TEST_F(StoredUSBTreeData, FileCutInsideAnEntryKeepsTheWholeOnes) {
    const std::string first = Encode(R"(m_hostControllers { key: "first" value { m_peakMemory: 100 m_peakEndpoints: 4 } })");
    const std::string second = Encode(R"(m_hostControllers { key: "second" value { m_peakMemory: 200 m_peakEndpoints: 5 } })");
    // Every cut from just after the first entry to one byte short of the end.
    for (std::size_t cut = 1; cut < second.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The update rewrites the file, so the damaged content has to be laid down again for each
        // cut.
        m_folder.Write("usbtree-saved-data.dat", first + second.substr(0, cut));
        std::vector<USBRootFigures> roots{Root("new", HostControllerType::XHCI, 1, 1)};
        ASSERT_TRUE(Update(roots));
        // The new entry must be readable too, which shows that the fragment was dropped and not
        // left in front of it.
        EXPECT_EQ(ReadWithProtoc(m_file), (std::map<std::string, Peaks>{{"first", {100, 4}}, {"new", {1, 1}}}));
    }
}

TEST_F(StoredUSBTreeData, EntryTheRuntimeRefusesIsDroppedAlone) {
    const std::string first = Encode(R"(m_hostControllers { key: "first" value { m_peakMemory: 100 } })");
    const std::string third = Encode(R"(m_hostControllers { key: "third" value { m_peakMemory: 300 } })");
    // A whole entry whose key is not UTF-8.
    const std::string bad = test::Bytes({0x0A, 0x07, 0x0A, 0x01, 0xFF, 0x12, 0x02, 0x08, 0x09});
    m_folder.Write("usbtree-saved-data.dat", first + bad + third);
    // Even without roots the update reports a written file, and the rewrite is what removes the
    // bad entry.
    std::vector<USBRootFigures> roots;
    ASSERT_TRUE(Update(roots));
    EXPECT_EQ(ReadWithProtoc(m_file), (std::map<std::string, Peaks>{{"first", {100, 0}}, {"third", {300, 0}}}));
}

// Reading, merging and writing have to be one undivided step. If one thread read the file while b
// stood at 39 and wrote it back after b had stored 40, b would end at 39.
TEST_F(StoredUSBTreeData, ConcurrentUpdatesLoseNothing) {
    auto updates = [this](std::string key) {
        // The figures rise to 40, so 40 is the peak expected for each key.
        for (std::uint32_t i = 1; i <= 40; ++i) {
            std::vector<USBRootFigures> roots{Root(key, HostControllerType::XHCI, i, i)};
            boost::system::error_code ec;
            // The result is not looked at within the threads; the file is compared once both have
            // ended.
            api::UpdateStoredUSBTreeData(m_file, roots, ec);
        }
    };
    std::thread a(updates, "a"), b(updates, "b");
    a.join();
    b.join();
    EXPECT_EQ(ReadWithProtoc(m_file), (std::map<std::string, Peaks>{{"a", {40, 40}}, {"b", {40, 40}}}));
}

TEST_F(StoredUSBTreeData, FailedWriteStillGivesTheRootsTheirPeaks) {
    // A plain file stands where the path needs a folder, so nothing can be opened below it.
    m_folder.Write("plain-file", "x");
    std::vector<USBRootFigures> roots{Root("PCI0@14", HostControllerType::XHCI, 10, 2)};
    boost::system::error_code ec;
    EXPECT_FALSE(api::UpdateStoredUSBTreeData(m_folder / "plain-file" / "usbtree-saved-data.dat", roots, ec));
    EXPECT_TRUE(ec);
    // The peaks are merged in memory even though they could not be stored, so the caller still has
    // figures to show.
    EXPECT_EQ(roots[0].m_peakEndpointMemory, 10u);
}

}  // namespace
