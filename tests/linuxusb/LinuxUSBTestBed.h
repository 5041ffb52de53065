#pragma once
#include <optional>
// A USB tree over any registry and disks, with the job pool and timers it runs on, and
// a line per node that holds every fact a scan gives it, so that two trees can be
// compared node for node.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CapturingAppender.h"
#include "TempFolder.h"
#include "USBTreeTestBed.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "ScopedJobPool.h"
#include "qdrmlib/TimerManager.h"

namespace qdrm::test {

class LinuxUSBTestBed : public ::testing::Test {
protected:
    std::optional<ScopedJobPool> m_pool;

    void SetUp() override {
        // The log sink joins the logger before any thread logs.
        CapturingAppender::Instance();
        m_pool.emplace(8);
        lib::Settings::m_settingsPath = m_settings.Path();
    }
    void TearDown() override {
        api::USBTree::Destroy();
        // No pool worker may outlive the test: at exit it would log into a destroyed logger.
        m_pool.reset();
    }

    static api::USBTree& MakeTree(platform::RegistryPtr registry, platform::DiskInformationPtr disks,
                                  api::USBTreeTiming timing = ManualTiming()) {
        return api::USBTree::Create(api::USBTreePlatform{std::move(registry), std::move(disks)}, timing);
    }
    // One scan cycle on this thread.
    static void Scan() {
        boost::system::error_code ec;
        api::USBTree::Instance()->StartDiscover(ec);
    }

    // Every node of the current tree, depth first, each as one line of its facts (the
    // free space of a volume left out: a live file system's changes between two reads).
    static std::vector<std::string> DescribeTree(const api::USBTree& tree) {
        std::vector<std::string> lines;
        const auto visit = [&](const auto& self, const api::USBTree::NodeList& nodes, int depth) -> void {
            for (const auto& node : nodes) {
                lines.push_back(std::string(2 * depth, ' ') + Describe(tree, *node));
                self(self, node->m_children, depth + 1);
            }
        };
        visit(visit, tree.GetUSBNodeChildEntries(nullptr), 0);
        return lines;
    }

    static std::string Describe(const api::USBTree& tree, const api::USBNode& node) {
        std::ostringstream line;
        line << std::hex << node.m_locationID << " (" << node.m_usb3CompanionLocationID << ") ["
             << node.m_vidPid.m_vendorID << ":" << node.m_vidPid.m_productID << "] v" << node.m_usbVersion.m_version
             << std::dec << " speed " << node.m_speed.m_value << "/" << int{node.m_speed.m_unit} << " capable "
             << node.m_capabilitySpeed.m_value << "/" << int{node.m_capabilitySpeed.m_unit} << " hub "
             << node.m_isHub << " controller " << static_cast<int>(node.m_hostControllerType) << " '"
             << node.GetHostControllerHardwareID() << "' '" << node.m_manufacturer << "' '" << node.m_description
             << "' '" << node.m_serialNumber << "' port '" << node.GetVirtualSerialPort() << "' type "
             << static_cast<int>(node.GetDeviceType()) << " status " << static_cast<int>(node.m_connectionStatus)
             << " pipes " << node.m_openEndpoints << "/" << node.m_maxEndpoints << " power "
             << static_cast<int>(tree.GetCurrentPowerState(node));
        std::string containerID;
        if (node.GetContainerID(containerID)) line << " container " << containerID;
        if (node.m_errors)
            for (const auto& error : *node.m_errors) line << " error " << static_cast<int>(error.m_error);
        if (const auto volume = node.GetVolume()) {
            line << " drive '" << volume->m_path << "' " << volume->m_size;
            for (const auto& [id, each] : volume->m_volumes)
                line << " volume " << id << " '" << each.m_path << "' '" << each.m_name << "' '" << each.m_format
                     << "' " << each.m_size;
        }
        return line.str();
    }

    TempFolder m_settings;
};

}  // namespace qdrm::test
