/*
 * Tests the descriptor that names a hub connection, together with the TCP endpoint it carries: its
 * text form, comparison, hashing, copying and name resolution. Equality, ordering and hash
 * deliberately look at different fields, so two serial descriptors can be equal yet be two map
 * keys, or be unequal yet share one. Two helpers build serial descriptors and render them as text
 * for the cases. Name resolution fills in the endpoint, which is itself part of the hash, while
 * the password travels with copies, moves and swaps but takes no part in comparing.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CapturingAppender.h"
#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmcommon/TcpEndpointAsio.h"
#include "qdrmlib/HashCombine.h"
#include "qdrmplatform/FixedString.h"

namespace {

using qdrm::common::ConnectionDescriptor;
using qdrm::common::TcpEndpoint;
using Type = ConnectionDescriptor::Type;

// Leaving out the serial number gives an empty one, which makes ordering fall back to the path.
ConnectionDescriptor Serial(const std::string& path, const std::string& serialNumber = "") {
    ConnectionDescriptor d(Type::Serial, path);
    d.SetSerialNumber(serialNumber);
    return d;
}

// The string starts out filled, so a result shows whether ToString replaced the old content or
// left it alone: the unknown type 9 below gives back "previous".
std::string Text(const ConnectionDescriptor& d) {
    std::string out = "previous";
    d.ToString(out);
    return out;
}

TEST(ConnectionDescriptor, TextForms) {
    // Built as Null, it prints as Dynamic once it has been given member addresses.
    ConnectionDescriptor dock(Type::Null, "Dock");
    dock.SetDynamicAddresses("A1", "B2");
    const struct {
        ConnectionDescriptor descriptor;
        std::string text;
    } cases[] = {
        {Serial("/dev/cu.usbmodem1", "1452ABC"), "{ Descriptor Serial /dev/cu.usbmodem1 }"},
        {ConnectionDescriptor(), "{ Descriptor null }"},
        {ConnectionDescriptor(Type::UnitTest, "x"), "{ Descriptor UnitTest }"},
        {ConnectionDescriptor(Type::Socket, "hub.local"), "{ Descriptor Socket hub.local }"},
        {dock, "{ Descriptor Dynamic:A1:B2 }"},  // the name is not shown
        {ConnectionDescriptor(Type::Dynamic, "empty"), "{ Descriptor Dynamic }"},
        {ConnectionDescriptor(static_cast<Type>(9), "odd"), "previous"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(c.descriptor), c.text);

    // The old content must be gone here too, and the returned value must be usable as a C string.
    qdrm::FixedString<64> fixed("junk");
    EXPECT_STREQ(Serial("/dev/ttyACM0").ToString(fixed), "{ Descriptor Serial /dev/ttyACM0 }");
}

TEST(ConnectionDescriptor, EqualityAndOrder) {
    const auto pathA1 = Serial("/dev/a", "S1"), pathA2 = Serial("/dev/a", "S2"), pathB1 = Serial("/dev/b", "S1");
    // Same path, other serial number: equal, yet ordered apart.
    EXPECT_TRUE(pathA1 == pathA2);
    // The paths tie, so S1 against S2 decides.
    EXPECT_TRUE(pathA1 < pathA2);
    // Same serial number, other path: unequal, yet the same map key (a hub that moved port).
    EXPECT_FALSE(pathA1 == pathB1);
    // Neither is less than the other, which is what std::map takes as the same key, whatever ==
    // says.
    EXPECT_FALSE(pathA1 < pathB1);
    EXPECT_FALSE(pathB1 < pathA1);
    // Serial before Socket whatever the texts.
    ConnectionDescriptor socket(Type::Socket, "a");
    // The type is compared first: by text alone "zzz" would come after "a".
    EXPECT_TRUE(Serial("zzz", "zzz") < socket);
    EXPECT_FALSE(socket < Serial("zzz", "zzz"));
    // Dynamic ones order by their member lists; the name takes part in equality only.
    ConnectionDescriptor d1, d2;
    d1.SetDynamicAddresses("A", "B");
    d2.SetDynamicAddresses("A", "C");
    EXPECT_TRUE(d1 < d2);
    // The copy keeps the members A and B and differs from d1 in its name alone.
    ConnectionDescriptor named = d1;
    named.SetName("Dock:1");
    EXPECT_FALSE(named == d1);
    EXPECT_FALSE(named < d1 || d1 < named);
}

// Hubs without a serial number (and network hubs) must not share one map key.
TEST(ConnectionDescriptor, EmptySerialNumbersAreOrderedByAddress) {
    std::map<ConnectionDescriptor, int> hubs;
    hubs[Serial("/dev/ttyACM0")] = 1;
    hubs[Serial("/dev/ttyACM1")] = 2;
    hubs[ConnectionDescriptor(Type::Socket, "10.0.0.1")] = 3;
    hubs[ConnectionDescriptor(Type::Socket, "10.0.0.2")] = 4;
    EXPECT_EQ(hubs.size(), 4u);
    EXPECT_EQ(hubs.at(Serial("/dev/ttyACM1")), 2);
    // A serial number still decides over the address when present.
    hubs[Serial("/dev/ttyACM7", "S1")] = 5;
    // Finds the S1 entry made one line above, so 5 becomes 6 and the map grows from 4 entries to
    // 5, not 6. The stored key keeps the first path, as std::map does not replace a key on
    // assignment.
    hubs[Serial("/dev/ttyACM8", "S1")] = 6;
    EXPECT_EQ(hubs.size(), 5u);
    EXPECT_EQ(hubs.at(Serial("/dev/anything", "S1")), 6);
}

TEST(ConnectionDescriptor, CopyMoveSwap) {
    ConnectionDescriptor a = Serial("/dev/a", "S1");
    a.SetPassword("pw");
    ConnectionDescriptor copy = a;
    EXPECT_TRUE(copy == a);
    // Checked on its own because == does not look at the password.
    EXPECT_EQ(copy.GetPassword(), "pw");
    ConnectionDescriptor target(Type::Socket, "old");
    target = std::move(copy);
    EXPECT_EQ(target.GetAddress(), "/dev/a");
    EXPECT_EQ(target.GetSerialNumber(), "S1");
    // A moved-from std::string is only promised to be valid, not empty, so clearing the source is
    // a guarantee of the descriptor itself.
    EXPECT_TRUE(copy.GetAddress().empty());
    EXPECT_TRUE(copy.GetSerialNumber().empty());
    EXPECT_TRUE(copy.GetPassword().empty());
    ConnectionDescriptor b(Type::Socket, "host");
    // Unqualified, so the swap is looked up through the type of its arguments.
    swap(a, b);
    EXPECT_EQ(a.GetType(), Type::Socket);
    EXPECT_EQ(b.GetPassword(), "pw");
}

// The password is a secret: not in the text form, not compared, not hashed.
TEST(ConnectionDescriptor, PasswordStaysOutOfTextEqualityAndHash) {
    ConnectionDescriptor plain(Type::Socket, "hub.example");
    ConnectionDescriptor secret = plain;
    secret.SetPassword("hunter2");
    EXPECT_EQ(Text(secret).find("hunter2"), std::string::npos);
    EXPECT_TRUE(plain == secret);
    EXPECT_EQ(HashValue(plain), HashValue(secret));
}

TEST(ConnectionDescriptor, HashCoversTypeAddressMembersEndpointAndSerialNumber) {
    const ConnectionDescriptor base = Serial("/dev/a", "S1");
    // Rebuilds the hash by hand from a zero seed: the type as 2, the address, no members, a
    // default endpoint, then the serial number. A change to what the descriptor hashes must be
    // made here as well.
    std::uint64_t manual = 0;
    qdrm::lib::hash_combine(manual, 2, std::string("/dev/a"), std::vector<std::string>{}, TcpEndpoint(),
                            std::string("S1"));
    EXPECT_EQ(HashValue(base), manual);
    EXPECT_NE(HashValue(base), HashValue(Serial("/dev/b", "S1")));
    EXPECT_NE(HashValue(base), HashValue(Serial("/dev/a", "S2")));  // equal under ==, hashed apart
    ConnectionDescriptor moved = base;
    // Since the endpoint is hashed, resolving a descriptor can change its hash; one used as a key
    // in a hashed container must not be resolved in place.
    moved.SetEndpoint(TcpEndpoint::V4({127, 0, 0, 1}, 1));
    EXPECT_NE(HashValue(base), HashValue(moved));
    // As the first value of a device hash.
    std::uint64_t seed = 0;
    qdrm::lib::hash_combine(seed, base, true, false, 7, std::string("x"));
    EXPECT_NE(seed, 0u);
}

TEST(ConnectionDescriptor, ResolvesLiteralAddresses) {
    ConnectionDescriptor v4(Type::Socket, "127.0.0.1");
    ASSERT_TRUE(v4.Resolve(5037));
    EXPECT_EQ(v4.GetEndpoint().ToString(), "127.0.0.1:5037");
    EXPECT_EQ(v4.GetType(), Type::Socket);

    ConnectionDescriptor v6(Type::Serial, "::1");  // the type is left as it is
    ASSERT_TRUE(v6.Resolve(43424));
    EXPECT_EQ(v6.GetEndpoint().ToString(), "[::1]:43424");
    EXPECT_EQ(v6.GetType(), Type::Serial);
    // Asio sees the same endpoint.
    EXPECT_EQ(qdrm::common::ToAsioEndpoint(v6.GetEndpoint()).port(), 43424);
    EXPECT_TRUE(qdrm::common::ToAsioEndpoint(v6.GetEndpoint()).address().is_loopback());
}

// "bad..name.invalid" is refused by the C library itself (an empty label), so the
// test sends no query anywhere.
TEST(ConnectionDescriptor, UnresolvableNameTriesFiveTimesAndLogsOnce) {
    // The appender is a shared instance, so it is cleared first and the counts below cover this
    // call only.
    auto& log = qdrm::test::CapturingAppender::Instance();
    log.Clear();
    ConnectionDescriptor d(Type::Socket, "bad..name.invalid");
    // Set beforehand to show that a failed Resolve leaves the endpoint as it was.
    const TcpEndpoint before = TcpEndpoint::V4({10, 1, 2, 3}, 9);
    d.SetEndpoint(before);
    d.SetPassword("hunter2");
    EXPECT_FALSE(d.Resolve(5037));
    EXPECT_EQ(d.GetEndpoint(), before);
    const auto lines = log.Matching("Could not resolve bad..name.invalid after 5 attempts : ");
    // Five attempts give one line; this must be an ASSERT, as the next check reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, qdrm::lib::logger::level::Warn);
    EXPECT_TRUE(log.Matching("hunter2").empty());
}

// An IPv6 result wins even when an IPv4 one follows it; with IPv4 alone the last is taken, and an
// empty list gives no value.
TEST(ConnectionDescriptor, ResolvePrefersTheLastIPv6Result) {
    const TcpEndpoint v4a = *TcpEndpoint::FromLiteral("192.0.2.1", 0);
    const TcpEndpoint v4b = *TcpEndpoint::FromLiteral("192.0.2.2", 0);
    const TcpEndpoint v6a = *TcpEndpoint::FromLiteral("2001:db8::1", 0);
    const TcpEndpoint v6b = *TcpEndpoint::FromLiteral("2001:db8::2", 0);
    using qdrm::common::detail::PreferLastIPv6;
    EXPECT_EQ(PreferLastIPv6(std::vector{v4a, v6a, v4b, v6b, v4a}), v6b);
    EXPECT_EQ(PreferLastIPv6(std::vector{v4a, v4b}), v4b);
    EXPECT_FALSE(PreferLastIPv6(std::vector<TcpEndpoint>{}).has_value());
}

TEST(TcpEndpoint, DefaultLiteralAndAsioRoundTrip) {
    EXPECT_EQ(TcpEndpoint().ToString(), "0.0.0.0:0");
    // A host name is not a literal: it is not looked up here but gives an empty optional.
    EXPECT_FALSE(TcpEndpoint::FromLiteral("localhost", 1).has_value());
    // Each literal is in its shortest standard spelling, because the text must come back exactly
    // as it went in.
    for (const char* literal : {"192.0.2.7", "2001:db8::7", "::1"}) {
        const TcpEndpoint endpoint = *TcpEndpoint::FromLiteral(literal, 443);
        EXPECT_EQ(endpoint.AddressText(), literal);
        EXPECT_EQ(qdrm::common::FromAsioEndpoint(qdrm::common::ToAsioEndpoint(endpoint)), endpoint);
    }
}

}  // namespace
