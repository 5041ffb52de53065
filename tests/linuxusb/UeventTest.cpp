// Kernel device events in the kernel's own form and in the form udev forwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "qdrmplatform/usb/Uevent.h"
#include "qdrmplatform/usb/UeventSocket.h"

namespace qdrm::test {
namespace {

using platform::ParseUevent;
using platform::Uevent;

// Feeds hand-made messages to the uevent parser and then to a live netlink socket. Fields joins
// "KEY=value" texts, each ended by a NUL as the kernel does; the tests put either a kernel header
// line or a binary udev header in front and pass the bytes through Parse. The refusal tests start
// from such messages and bend them. The socket test needs kernel events to be available and skips
// itself where the socket can't be opened.
std::string Fields(std::initializer_list<std::string> fields) {
    std::string text;
    for (const std::string& field : fields) text += field + '\0';
    return text;
}

// Passes the size along with the data, because the message has NULs inside and can't be treated as
// a C string.
bool Parse(const std::string& message, Uevent& out) {
    return ParseUevent({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, out);
}

// The udev form: "libudev", the magic in network order, then header size, offset and
// length of the fields, and filter words, in host order.
std::string UdevMessage(const std::string& fields, std::uint32_t offsetShift = 0, std::uint32_t lengthShift = 0) {
    // The length is given because the constructor would otherwise stop at the NUL, which belongs
    // to the prefix.
    std::string header("libudev\0", 8);
    const std::uint32_t magic = htonl(0xFEEDCAFE);
    // The header is 8 bytes of prefix, 4 of magic and seven 4-byte words, 40 in all, so the fields
    // start at offset 40. The two shifts let a test make the offset or length disagree with the
    // real message.
    const std::uint32_t words[] = {40, 40 + offsetShift, static_cast<std::uint32_t>(fields.size()) + lengthShift,
                                   0,  0,                0,
                                   0};
    header.append(reinterpret_cast<const char*>(&magic), 4);
    header.append(reinterpret_cast<const char*>(words), sizeof words);
    return header + fields;
}

TEST(Uevent, KernelFormGivesActionPathSubsystemTypeAndFields) {
    const std::string path = "/devices/pci0000:00/0000:00:14.0/usb1/1-4";
    Uevent event;
    ASSERT_TRUE(Parse("add@" + path + '\0' +
                          Fields({"ACTION=add", "DEVPATH=" + path, "SUBSYSTEM=usb", "DEVTYPE=usb_device",
                                  "PRODUCT=403/6015/1000", "BUSNUM=001", "SEQNUM=4242"}),
                      event));
    EXPECT_EQ(event.m_action, "add");
    EXPECT_EQ(event.m_devicePath, path);
    EXPECT_EQ(event.m_subsystem, "usb");
    EXPECT_EQ(event.m_deviceType, "usb_device");
    EXPECT_EQ(event.DeviceName(), "1-4");
    EXPECT_EQ(event.Field("PRODUCT"), "403/6015/1000");
    EXPECT_EQ(event.Field("MISSING"), "");
    // Seven counts the KEY=value entries only; the "add@" line in front is not a field.
    EXPECT_EQ(event.m_fields.size(), 7u);
}

TEST(Uevent, UdevFormGivesTheSameEvent) {
    const std::string fields = Fields({"ACTION=remove", "DEVPATH=/devices/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0",
                                       "SUBSYSTEM=tty", "DEVNAME=/dev/ttyUSB0", "SEQNUM=7"});
    Uevent event;
    ASSERT_TRUE(Parse(UdevMessage(fields), event));
    EXPECT_EQ(event.m_action, "remove");
    EXPECT_EQ(event.m_subsystem, "tty");
    EXPECT_EQ(event.DeviceName(), "ttyUSB0");
    // The message has no DEVTYPE, which leaves the type empty but doesn't spoil the event.
    EXPECT_EQ(event.m_deviceType, "");

    // Fields that reach past the message, or start inside the header, are refused.
    EXPECT_FALSE(Parse(UdevMessage(fields, 0, 1), event));
    // The cast wraps, so 40 + offsetShift comes to 36, four bytes inside the header. The end still
    // lies within the message, so only the start can be the reason for the refusal.
    EXPECT_FALSE(Parse(UdevMessage(fields, static_cast<std::uint32_t>(-4)), event));
    std::string badMagic = UdevMessage(fields);
    // Byte 8 is the first byte of the magic, right after the 8-byte prefix.
    badMagic[8] = 0;
    EXPECT_FALSE(Parse(badMagic, event));
    // Twenty bytes end in the middle of the header's words, before any field.
    EXPECT_FALSE(Parse(UdevMessage(fields).substr(0, 20), event));
}

TEST(Uevent, EventsThatDoNotHoldTogetherAreRefused) {
    const std::string good = "/devices/usb1/1-1";
    const auto kernel = [](const std::string& header, const std::string& fields) { return header + '\0' + fields; };
    // The cases with a bad path repeat it in the header and in DEVPATH, so the two agree and the
    // path itself has to cause the refusal.
    const std::string cases[] = {
        // the header and the fields disagree
        kernel("add@" + good, Fields({"ACTION=remove", "DEVPATH=" + good, "SUBSYSTEM=usb"})),
        kernel("add@/devices/usb1/1-2", Fields({"ACTION=add", "DEVPATH=" + good, "SUBSYSTEM=usb"})),
        // a field without a name or without "="
        kernel("add@" + good, Fields({"ACTION=add", "DEVPATH=" + good, "SUBSYSTEM=usb", "=x"})),
        kernel("add@" + good, Fields({"ACTION=add", "DEVPATH=" + good, "SUBSYSTEM=usb", "JUNK"})),
        // no subsystem, no header
        kernel("add@" + good, Fields({"ACTION=add", "DEVPATH=" + good})),
        kernel("add", Fields({"ACTION=add", "DEVPATH=" + good, "SUBSYSTEM=usb"})),
        // paths outside the device tree
        kernel("add@/devices/../../etc", Fields({"ACTION=add", "DEVPATH=/devices/../../etc", "SUBSYSTEM=usb"})),
        kernel("add@/etc/passwd", Fields({"ACTION=add", "DEVPATH=/etc/passwd", "SUBSYSTEM=usb"})),
        kernel("add@/devices//x", Fields({"ACTION=add", "DEVPATH=/devices//x", "SUBSYSTEM=usb"})),
        "",
        std::string(platform::kMaxUeventSize + 1, 'a'),
    };
    for (const std::string& message : cases) {
        // A fresh event for each message, so that nothing is left over from the one before.
        Uevent event;
        EXPECT_FALSE(Parse(message, event)) << message;
    }
}

// Any process may send to the socket's own port: such a message, however well formed,
// is no kernel event and is skipped, as is one too long to read whole.
TEST(UeventSocket, MessagesFromAProcessAreSkipped) {
    platform::UeventSocket socket;
    boost::system::error_code ec;
    if (!socket.Open(ec)) GTEST_SKIP() << "no kernel device events here: " << ec.message();
    sockaddr_nl own{};
    socklen_t length = sizeof own;
    // The port number is the address the forged messages are sent to, and it is known only once
    // the socket is open.
    ASSERT_EQ(::getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&own), &length), 0);

    const int sender = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sender, 0) << std::strerror(errno);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = own.nl_pid;
    const std::string forged =
        Fields({"add@/devices/pci0000:00/0000:00:14.0/usb1/1-4", "ACTION=add",
                "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-4", "SUBSYSTEM=usb", "DEVTYPE=usb_device"});
    // Starts with the well-formed message, so what sets it apart is its length.
    const std::string tooLong = forged + std::string(platform::kMaxUeventSize, 'x');
    for (const std::string* message : {&forged, &tooLong}) {
        ASSERT_EQ(::sendto(sender, message->data(), message->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(message->size()))
            << std::strerror(errno);
        pollfd ready{socket.Fd(), POLLIN, 0};
        // Waits at most five seconds, so a message that never arrives fails the test and doesn't
        // hang it.
        ASSERT_EQ(::poll(&ready, 1, 5000), 1);
        // The machine's own events may come in between; ours never comes out as one.
        bool skipped = false;
        // Reads until nothing is left, so the second message starts with an empty queue.
        for (;;) {
            Uevent event;
            const auto result = socket.Read(event, ec);
            if (result == platform::UeventSocket::Result::NoMore) break;
            ASSERT_NE(result, platform::UeventSocket::Result::Failed) << ec.message();
            skipped = skipped || result == platform::UeventSocket::Result::Skipped;
            if (result == platform::UeventSocket::Result::Event) {
                EXPECT_NE(event.m_devicePath, "/devices/pci0000:00/0000:00:14.0/usb1/1-4");
            }
        }
        // Needed beside the path check above, which would also pass if the message had never been
        // read.
        EXPECT_TRUE(skipped) << message->size();
    }
    ::close(sender);
}

}  // namespace
}  // namespace qdrm::test
