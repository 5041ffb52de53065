// Requests beyond what the kernel keeps go to the device through usbfs, here a
// umockdev device node whose ioctls the test answers.
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

#include "DeviceTestbed.h"
#include "qdrmplatform/usb/LinuxUSBDevice.h"
#include "qdrmplatform/usb/USBStringDescriptor.h"

namespace qdrm::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers the control transfers made on one usbfs node, on a thread of its own, from
// descriptors by wValue; others stall. Records every setup it is given.
class UsbfsDevice {
public:
    // The handler is made and attached while m_context is this thread's default context, and the
    // worker then iterates that same context. The test's own thread can't do the answering: it is
    // blocked inside the ioctl until the answer comes.
    UsbfsDevice(DeviceTestbed& testbed, const char* node, std::map<std::uint16_t, Bytes> answers)
        : m_testbed(testbed), m_node(node), m_answers(std::move(answers)), m_context(g_main_context_new()) {
        g_main_context_push_thread_default(m_context);
        m_handler = umockdev_ioctl_base_new();
        g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&UsbfsDevice::OnIoctl), this);
        GError* error = nullptr;
        // A failure only leaves m_attached false, so a test has to check Attached before it relies
        // on the answers.
        m_attached = umockdev_testbed_attach_ioctl(m_testbed.Get(), m_node, m_handler, &error);
        if (error) g_error_free(error);
        g_main_context_pop_thread_default(m_context);
        // Started in the constructor's body, when all members are initialised, including m_mutex
        // and m_setups, which are declared after m_thread.
        m_thread = std::thread([this] {
            while (!m_stop.load()) g_main_context_iteration(m_context, TRUE);
        });
    }
    // The order matters. The flag is set before the wakeup, or the worker could go round once more
    // and block again; the join comes before the detach and the unrefs, so no callback runs on
    // objects already released.
    ~UsbfsDevice() {
        m_stop.store(true);
        g_main_context_wakeup(m_context);
        m_thread.join();
        if (m_attached) umockdev_testbed_detach_ioctl(m_testbed.Get(), m_node, nullptr);
        g_object_unref(m_handler);
        g_main_context_unref(m_context);
    }

    bool Attached() const { return m_attached; }
    // Returns a copy made under the lock, as the worker may still be adding to the list.
    std::vector<usbdevfs_ctrltransfer> Setups() {
        std::lock_guard lock(m_mutex);
        return m_setups;
    }

private:
    // TRUE marks the request as handled, which holds for refusals too: Answer completes the client
    // on each of its paths.
    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<UsbfsDevice*>(self)->Answer(client);
        return TRUE;
    }
    void Answer(UMockdevIoctlClient* client) {
        if (umockdev_ioctl_client_get_request(client) != USBDEVFS_CONTROL) {
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return;
        }
        UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
        // The ioctl's argument is a pointer in the calling program, so the structure behind it has
        // to be resolved before it can be read.
        UMockdevIoctlData* transfer = umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_ctrltransfer), nullptr);
        if (!transfer) {
            umockdev_ioctl_client_complete(client, -1, EIO);
            return;
        }
        // Recorded before the answer is looked up, so a request that ends in a stall still shows
        // up in Setups.
        const auto setup = *reinterpret_cast<const usbdevfs_ctrltransfer*>(transfer->data);
        {
            std::lock_guard lock(m_mutex);
            m_setups.push_back(setup);
        }
        const auto answer = m_answers.find(setup.wValue);
        // Follows the structure's own data pointer to the caller's buffer of wLength bytes.
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(transfer, offsetof(usbdevfs_ctrltransfer, data), setup.wLength, nullptr);
        if (answer == m_answers.end() || !data) {
            // EPIPE is how usbfs reports a stalled control transfer.
            umockdev_ioctl_client_complete(client, -1, EPIPE);
            return;
        }
        // Gives no more than was asked for and returns the number of bytes, as the kernel does:
        // the 12-byte bos gives 5 bytes for a wLength of 5, and 12 for 255.
        const std::size_t length = std::min<std::size_t>(answer->second.size(), setup.wLength);
        std::copy_n(answer->second.begin(), length, data->data);
        umockdev_ioctl_client_complete(client, static_cast<glong>(length), 0);
    }

    DeviceTestbed& m_testbed;
    const char* const m_node;
    const std::map<std::uint16_t, Bytes> m_answers;
    GMainContext* const m_context;
    UMockdevIoctlBase* m_handler = nullptr;
    bool m_attached = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<usbdevfs_ctrltransfer> m_setups;
};

TEST(UsbfsRequests, RequestsTheKernelCannotAnswerGoToTheDevice) {
    DeviceTestbed testbed;
    std::string error;
    ASSERT_TRUE(testbed.Add("P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\nN: bus/usb/001/002\n"
                            "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: busnum=1\nA: devnum=2\n"
                            "A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: manufacturer=Google\n",
                            error))
        << error;
    const std::string device = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    ASSERT_TRUE(testbed.AddDescriptors(device, std::string(QDRM_USB_FIXTURES) + "/usb2-hub.usb", error)) << error;

    const Bytes bos{0x05, 0x0f, 0x0c, 0x00, 0x01, 0x07, 0x10, 0x02, 0x1e, 0xa4, 0x00, 0x00};
    const Bytes languages{0x04, 0x03, 0x09, 0x04};
    Bytes name;
    ASSERT_TRUE(platform::MakeUSBStringDescriptor("Hub Name", name));
    // The keys are wValues, with the descriptor type in the high byte and the index in the low
    // one: 0x0304 is string 4, and 0x0300 the list of languages.
    UsbfsDevice usbfs(testbed, "/dev/bus/usb/001/002", {{0x0F00, bos}, {0x0300, languages}, {0x0304, name}});
    ASSERT_TRUE(usbfs.Attached());

    // substr(5) cuts off "/sys/". An absolute path on the right of the slash operator would
    // replace SysDir and lead out of the test bed.
    const auto access = platform::LinuxUSBDevice::Open(platform::SysfsDevice::Open(testbed.SysDir() / device.substr(5)),
                                                       std::make_shared<platform::LinuxUSBDevice::Context>());
    ASSERT_TRUE(access);
    const auto request = [&](std::uint8_t requestType, std::uint16_t value, std::uint16_t length,
                             boost::system::error_code& ec) {
        std::array<std::uint8_t, 256> data{};
        std::size_t returned = 0;
        const bool done = access->DeviceRequest({requestType, 0x06, value, 0x0409, length}, data, returned, ec);
        // A failed request gives empty bytes, so the caller has to look at ec for the reason.
        return done ? Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(returned)) : Bytes();
    };
    boost::system::error_code ec;
    EXPECT_EQ(request(0x80, 0x0F00, 5, ec), Bytes(bos.begin(), bos.begin() + 5));
    EXPECT_EQ(request(0x80, 0x0F00, 255, ec), bos);
    EXPECT_EQ(request(0x80, 0x0300, 255, ec), languages);
    EXPECT_EQ(request(0x80, 0x0304, 255, ec), name);
    // A string the device does not have stalls.
    EXPECT_TRUE(request(0x80, 0x0307, 255, ec).empty());
    EXPECT_EQ(ec.value(), EPIPE);
    // What sysfs holds never reaches the device, and nothing is ever sent to it.
    EXPECT_EQ(request(0x80, 0x0100, 18, ec).size(), 18u);
    // Request type 0x00 has the direction bit clear, which means host to device, so it is refused.
    EXPECT_TRUE(request(0x00, 0x0100, 0, ec).empty());

    const auto setups = usbfs.Setups();
    // Four answered requests and the stalled one. The last two requests above are missing from the
    // record, which shows that they never got to the node.
    ASSERT_EQ(setups.size(), 5u);
    EXPECT_EQ(setups[0].bRequestType, 0x80);
    EXPECT_EQ(setups[0].bRequest, 0x06);
    EXPECT_EQ(setups[0].wValue, 0x0F00);
    EXPECT_EQ(setups[0].wIndex, 0x0409);
    EXPECT_EQ(setups[0].wLength, 5);
    EXPECT_EQ(setups[4].wValue, 0x0307);
}

}  // namespace
}  // namespace qdrm::test
