/*
 * Drives the version 1 and 2 packet codecs from both ends: formatted packets are compared with
 * fixed bytes or with zlib, and hand-built replies are fed to the parsers one byte at a time.
 * ReplyV1 and ReplyV2 lay out a reply body, Escaped gives it its wire form, and Feed passes that
 * to a parser, which keeps its state between calls. The parser answers 0 for an ignored byte, 2
 * for a complete reply and 3 for an error status. The bootloader operations run against FakeLink,
 * which handles bare payloads and so leaves the framing out.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "FailureText.h"
#include "firmware_updater/FirmwareException.h"
#include "firmware_updater/PcpHandlerFactory.h"
#include "firmware_updater/PcpHandlerV1.h"
#include "firmware_updater/PcpHandlerV2.h"

using namespace qdrm::firmware_updater;
using qdrm::test::FailureOf;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Escapes a body as a bootloader would and puts the start byte in front.
Bytes Escaped(const Bytes& body) {
    Bytes out{0x01};
    for (const std::uint8_t b : body) {
        // These three values are reserved on the wire and are sent as 0x10 followed by the value
        // plus 0x64: 0x01 becomes 0x10 0x65, 0x03 becomes 0x10 0x67 and 0x10 becomes 0x10 0x74.
        // The second byte is never reserved itself, so a bare 0x01 can only be a start byte.
        if (b == 0x01 || b == 0x03 || b == 0x10) {
            out.push_back(0x10);
            out.push_back(static_cast<std::uint8_t>(b + 0x64));
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// The unescaped body of a packet the codec made.
Bytes Unescaped(const Bytes& packet) {
    Bytes body;
    // Index 0 is the start byte and is skipped. An escape prefix also consumes the byte after it,
    // so a packet must not end in a lone 0x10.
    for (std::size_t i = 1; i < packet.size(); ++i)
        body.push_back(packet[i] == 0x10 ? static_cast<std::uint8_t>(packet[++i] - 0x64) : packet[i]);
    return body;
}

// Body of a version 1 reply: the payload length in 4-byte words, the payload and a checksum that
// brings the sum of the body to 0 modulo 256. The payload 01 10 FF 03 sums to 0x114 with its
// length, so the checksum is 0xEC. A checksumError other than 0 spoils it.
Bytes ReplyV1(const Bytes& payload, int checksumError = 0) {
    Bytes body{static_cast<std::uint8_t>(payload.size() / 4)};
    body.insert(body.end(), payload.begin(), payload.end());
    std::uint8_t sum = 0;
    for (const std::uint8_t b : body) sum = static_cast<std::uint8_t>(sum + b);
    body.push_back(static_cast<std::uint8_t>(-sum + checksumError));
    return Escaped(body);
}

// Body of a version 2 reply: seven header bytes ending in the word count, four status bytes, the
// payload and four CRC bytes, with count and status low byte first. The default 0xFFFF means that
// the payload is counted; another value goes into the header as it is, so a test can announce a
// length the payload does not have.
Bytes ReplyV2(const Bytes& payload, std::uint32_t status = 0, std::uint16_t words = 0xFFFF) {
    if (words == 0xFFFF) words = static_cast<std::uint16_t>(payload.size() / 4);
    Bytes body{'f', 0x00, 0x00, 0x00, 0x80, static_cast<std::uint8_t>(words), static_cast<std::uint8_t>(words >> 8)};
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(status >> (8 * i)));
    body.insert(body.end(), payload.begin(), payload.end());
    body.insert(body.end(), {0xAA, 0xBB, 0xCC, 0xDD});  // a CRC that is not checked
    return Escaped(body);
}

// Feeds bytes one by one; the results of every byte.
std::vector<int> Feed(PcpBaseClass& codec, const Bytes& bytes, Bytes& payload) {
    std::vector<int> results;
    for (const std::uint8_t b : bytes) results.push_back(codec.parseRxPcpPacket(b, payload));
    return results;
}

// A packet link that records what the codec sends and answers with scripted replies.
class FakeLink : public PcpPacketLink {
public:
    struct Sent {
        std::uint8_t command;
        Bytes payload;
    };
    void txPcpPacket(std::uint8_t command, std::span<const std::uint8_t> payload) override {
        m_sent.push_back({command, Bytes(payload.begin(), payload.end())});
    }
    void rxPcpPacket(ByteString& payload) override {
        if (m_replies.empty()) throw firmware_exception("Device is not responding");
        payload = m_replies.front();
        m_replies.pop_front();
    }
    void RequestFirmwareEraseProgress() override { ++m_progressRequests; }

    std::vector<Sent> m_sent;
    std::deque<Bytes> m_replies;
    int m_progressRequests = 0;
};

}  // namespace

// The checksum is the negated sum of the unescaped command, length and payload. In the first
// packet 0x64 + 0x01 + 0x01 + 0x03 + 0x03 + 0x07 = 0x73, which gives 0x8D; the second sums to
// 0x9C, which gives 0x64. The length counts words, so four bytes are 1.
TEST(PcpHandlerV1, FramesEscapesAndChecksums) {
    const PcpHandlerV1 handler;
    // The echo request a serial link probes with; the length and the 0x01/0x03 bytes are escaped.
    EXPECT_EQ(handler.formatTxPcpPacket(0x64, Bytes{0x01, 0x03, 0x03, 0x07}),
              (Bytes{0x01, 0x64, 0x10, 0x65, 0x10, 0x65, 0x10, 0x67, 0x10, 0x67, 0x07, 0x8D}));
    // 0x10 itself is escaped as well.
    EXPECT_EQ(handler.formatTxPcpPacket(0x64, Bytes{0x10, 0x20, 0x03, 0x04}),
              (Bytes{0x01, 0x64, 0x10, 0x65, 0x10, 0x74, 0x20, 0x10, 0x67, 0x04, 0x64}));
    // An empty payload: command, length 0 and the checksum.
    EXPECT_EQ(handler.formatTxPcpPacket(0x68, Bytes{}), (Bytes{0x01, 0x68, 0x00, 0x98}));
}

TEST(PcpHandlerV1, RefusesPayloadsOfIllegalSize) {
    for (const int version : {1, 2}) {
        const auto handler = PcpHandlerFactory::CreatePcpHandler(version);
        for (const std::size_t size : {std::size_t{6}, std::size_t{769}, std::size_t{772}})
            EXPECT_EQ(FailureOf([&] { handler->formatTxPcpPacket(0x66, Bytes(size, 0)); }),
                      "Illegal payload size for Tx to device: " + std::to_string(size) + " byte(s)");
    }
    // The largest legal payload. Its bytes, its length 0xC0 and its checksum 0xDA need no escape,
    // so the packet size is the plain sum of the parts.
    EXPECT_EQ(PcpHandlerV1().formatTxPcpPacket(0x66, Bytes(768, 0x41)).size(), 1u + 1 + 1 + 768 + 1);
}

TEST(PcpHandlerV1, ParsesRepliesByteByByte) {
    PcpHandlerV1 parser;
    Bytes payload;
    // Bytes before a start byte are ignored; the escaped length and payload bytes come out whole.
    Bytes stream{0x55, 0x10, 0x41};
    const Bytes reply = ReplyV1({0x01, 0x10, 0xFF, 0x03});
    stream.insert(stream.end(), reply.begin(), reply.end());
    // The pair 0x10 0x41 in the lead-in is no known escape, yet it raises nothing because no start
    // byte has come. The version 2 parser fails on the same pair.
    const std::vector<int> results = Feed(parser, stream, payload);
    EXPECT_EQ(results.front(), 0);
    EXPECT_EQ(results.back(), 2);
    EXPECT_EQ(std::count(results.begin(), results.end(), 2), 1);
    EXPECT_EQ(payload, (Bytes{0x01, 0x10, 0xFF, 0x03}));

    // A start byte in the middle of a reply, also right after an escape prefix, starts afresh.
    for (const std::size_t cut : {std::size_t{3}, std::size_t{4}}) {
        // The reply starts 01 10 65 10 on the wire. Three bytes stop after the decoded length,
        // four stop inside the next escape pair; the assertion below holds the test to that
        // layout.
        Bytes restarted(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(cut));
        ASSERT_EQ(restarted.back() == 0x10, cut == 4u);
        const Bytes second = ReplyV1({9, 8, 7, 6});
        restarted.insert(restarted.end(), second.begin(), second.end());
        EXPECT_EQ(Feed(parser, restarted, payload).back(), 2);
        EXPECT_EQ(payload, (Bytes{9, 8, 7, 6}));
    }
}

TEST(PcpHandlerV1, RefusesBadChecksumsEscapesAndLongReplies) {
    PcpHandlerV1 parser;
    Bytes payload;
    EXPECT_EQ(FailureOf([&] { Feed(parser, ReplyV1({0, 0, 0, 0}, 1), payload); }),
              "Invalid response from device (packet checksum error)");
    // The second 0x01 is unescaped and therefore a new start, not a length. The failure comes from
    // 0x41 after the prefix, where an escape pair needs 0x65, 0x67 or 0x74.
    EXPECT_EQ(FailureOf([&] { Feed(parser, Bytes{0x01, 0x01 + 0, 0x10, 0x41}, payload); }),
              "Invalid response from device (unrecognised escape sequence)");
    // 192 words (768 bytes) is the longest payload; one word more is refused at its length byte.
    EXPECT_EQ(Feed(parser, ReplyV1(Bytes(768, 0x22)), payload).back(), 2);
    EXPECT_EQ(payload.size(), 768u);
    EXPECT_EQ(FailureOf([&] { Feed(parser, Bytes{0x01, 193}, payload); }),
              "Invalid response from device (payload of 772 bytes is too long)");
    // After a failure the parser waits for the next start byte.
    EXPECT_EQ(Feed(parser, ReplyV1({1, 2, 3, 4}), payload).back(), 2);
}

TEST(PcpHandlerV1, DescribesHowFarTheParserGot) {
    PcpHandlerV1 parser;
    Bytes payload;
    EXPECT_EQ(parser.getRxErrorInfo(), "\r\n\r\nSOH: Missing\r\nLEN: Missing\r\nIn escape sequence: No\r\n"
                                       "Payload bytes received: 0");
    Feed(parser, Bytes{0x01, 0x02, 0xAA, 0x10}, payload);
    EXPECT_EQ(parser.getRxErrorInfo(), "\r\n\r\nSOH: Received\r\nLEN: Received\r\nIn escape sequence: Yes\r\n"
                                       "Payload bytes received: 1 of 8");
}

TEST(PcpHandlerV2, HeaderAndCrcMatchZlib) {
    std::mt19937 random(7);
    const PcpHandlerV2 handler;
    for (int round = 0; round < 50; ++round) {
        Bytes payload(4 * (random() % 193));
        for (std::uint8_t& b : payload) b = static_cast<std::uint8_t>(random());
        const Bytes body = Unescaped(handler.formatTxPcpPacket('f', payload));
        ASSERT_EQ(body.size(), 11 + payload.size() + 4);
        EXPECT_EQ(Bytes(body.begin(), body.begin() + 11),
                  (Bytes{'f', 0x00, 0x00, 0x00, 0x80, static_cast<std::uint8_t>(payload.size() / 4),
                         static_cast<std::uint8_t>(payload.size() / 4 >> 8), 0, 0, 0, 0}));
        EXPECT_EQ(Bytes(body.begin() + 11, body.end() - 4), payload);
        // The CRC covers the header and payload before escaping and leaves out its own four bytes.
        // It travels low byte first; the top byte is widened to unsigned before its shift, as 0x80
        // or more would overflow an int.
        const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), body.data(), static_cast<uInt>(body.size() - 4));
        const std::uint32_t sent = body[body.size() - 4] | body[body.size() - 3] << 8 | body[body.size() - 2] << 16 |
                                   static_cast<std::uint32_t>(body[body.size() - 1]) << 24;
        EXPECT_EQ(sent, static_cast<std::uint32_t>(crc));
    }
}

TEST(PcpHandlerV2, ParsesPayloadsStatusesAndErrors) {
    PcpHandlerV2 parser;
    Bytes payload;
    EXPECT_EQ(Feed(parser, ReplyV2({0x10, 0x01, 0x03, 0x7F}), payload).back(), 2);
    EXPECT_EQ(payload, (Bytes{0x10, 0x01, 0x03, 0x7F}));
    // Without a payload the status bytes are handed out.
    EXPECT_EQ(Feed(parser, ReplyV2({}, 0x00030200), payload).back(), 2);
    // The status travels low byte first, so 0x00030200 arrives as 00 02 03 00. Its low byte is 0,
    // and the other bytes do not make it an error.
    EXPECT_EQ(payload, (Bytes{0x00, 0x02, 0x03, 0x00}));
    // A status whose low byte is set marks an error, and the parser keeps its place.
    EXPECT_EQ(Feed(parser, ReplyV2({1, 2, 3, 4}, 5), payload).back(), 3);
    EXPECT_EQ(parser.getRxErrorInfo(), "State: READ_CRC (4 bytes received of 4)");
    // After a complete reply the next one can follow directly, as above. After an error status the
    // parser still stands at the end of the CRC; the reset takes it to idle and clears both
    // counts.
    parser.resetRxParser();
    EXPECT_EQ(parser.getRxErrorInfo(), "State: IDLE (0 bytes received of 0)");
    // Before a start byte bytes are ignored, yet an invalid escape among them still fails.
    EXPECT_EQ(Feed(parser, Bytes{0x41, 0x42}, payload), (std::vector<int>{0, 0}));
    EXPECT_EQ(FailureOf([&] { Feed(parser, Bytes{0x10, 0x41}, payload); }),
              "Invalid response from device (unrecognised escape sequence)");
    // A start byte after an escape prefix starts afresh.
    Bytes restarted{0x01, 'f', 0x10};
    const Bytes reply = ReplyV2({5, 6, 7, 8});
    restarted.insert(restarted.end(), reply.begin(), reply.end());
    EXPECT_EQ(Feed(parser, restarted, payload).back(), 2);
    EXPECT_EQ(payload, (Bytes{5, 6, 7, 8}));
    // The length field is checked against the longest payload.
    EXPECT_EQ(FailureOf([&] { Feed(parser, ReplyV2({}, 0, 193), payload); }),
              "Invalid response from device (payload of 772 bytes is too long)");
}

TEST(PcpHandlerFactory, MakesBothVersionsOnly) {
    EXPECT_NE(dynamic_cast<PcpHandlerV1*>(PcpHandlerFactory::CreatePcpHandler(1).get()), nullptr);
    EXPECT_NE(dynamic_cast<PcpHandlerV2*>(PcpHandlerFactory::CreatePcpHandler(2).get()), nullptr);
    EXPECT_EQ(FailureOf([] { PcpHandlerFactory::CreatePcpHandler(3); }), "Invalid PCP protocol 3 requested");
}

TEST(PcpBootloaderOperations, SendTheirCommandsAndReturnTheSignedResult) {
    const Bytes at{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}, kt{1, 2, 3, 4}, crc{0xDE, 0xAD, 0xBE, 0xEF};
    for (const int version : {1, 2}) {
        const auto codec = PcpHandlerFactory::CreatePcpHandler(version);
        FakeLink link;
        // Four replies for five commands. The first byte of each is the result, read as a signed
        // number: 0xFF gives -1 whatever the three bytes after it hold.
        link.m_replies = {{0, 0, 0, 0}, {0xFF, 9, 9, 9}, {2, 0, 0, 0}, {6, 0, 0, 0}};
        EXPECT_EQ(codec->pcpCryptInit(link, at, kt), 0);
        EXPECT_EQ(codec->pcpWriteFlash(link, Bytes(768, 0x42)), -1);
        EXPECT_EQ(codec->pcpCheckFlash(link, crc), 2);
        EXPECT_EQ(codec->pcpWriteFlash(link, Bytes(4, 0)), 6);
        codec->pcpReboot(link);
        ASSERT_EQ(link.m_sent.size(), 5u);
        EXPECT_EQ(link.m_sent[0].command, 'i');
        // Version 1 joins the two values as they are. Version 2 puts a 32-bit length, low byte
        // first, ahead of each, here 8 and 4.
        const Bytes init = version == 1 ? Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 1, 2, 3, 4}
                                        : Bytes{8, 0, 0, 0, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                                4, 0, 0, 0, 1, 2, 3, 4};
        EXPECT_EQ(link.m_sent[0].payload, init);
        EXPECT_EQ(link.m_sent[1].command, 'f');
        EXPECT_EQ(link.m_sent[1].payload, Bytes(768, 0x42));
        EXPECT_EQ(link.m_sent[2].command, 'g');
        EXPECT_EQ(link.m_sent[2].payload, crc);
        EXPECT_EQ(link.m_sent[4].command, 'h');
        EXPECT_TRUE(link.m_sent[4].payload.empty());
        EXPECT_TRUE(link.m_replies.empty());  // no reply is read after the reboot
    }
}

TEST(PcpBootloaderOperations, VersionTwoRefusesLongInitialisationValuesBeforeSending) {
    PcpHandlerV2 codec;
    FakeLink link;
    link.m_replies = {{0, 0, 0, 0}};
    EXPECT_EQ(codec.pcpCryptInit(link, Bytes(28, 0x11), Bytes(4, 0)), 0);
    EXPECT_EQ(link.m_sent.at(0).payload.size(), 40u);
    EXPECT_EQ(FailureOf([&] { codec.pcpCryptInit(link, Bytes(32, 0x11), Bytes(4, 0)); }),
              "The firmware's initialisation value of 32 bytes is longer than 28 bytes");
    // Still the one packet of the first call: the length is checked before the send, so a refused
    // call puts nothing on the link.
    EXPECT_EQ(link.m_sent.size(), 1u);
}

TEST(PcpBootloaderOperations, VersionOneEraseFollowsItsProgress) {
    struct Case {
        const char* code;
        std::vector<Bytes> replies;
        std::vector<int> progress;
        const char* failure;
    };
    // Progress is erased * 20 / total, with one more 20 at the end: 1 of 4 gives 5, 2 of 4 gives
    // 10. In the wide form each number takes two bytes, low byte first, so 0 0 0 1 is 0 of 256 and
    // 0 1 0 1 is 256 of 256. An erased count of 0xFFFF marks a failure, with the error number in
    // the second half. A total of 0 or a count above the total is refused before any progress is
    // reported.
    const Case cases[] = {
        // Count erased and total in the first two bytes.
        {"un", {{1, 4, 0, 0}, {2, 4, 0, 0}, {4, 4, 0, 0}}, {5, 10, 20, 20}, nullptr},
        // Nothing erased yet reads as two 16-bit numbers; so do these codes always.
        {"db", {{0, 0, 3, 0}, {3, 3, 0, 0}}, {0, 20, 20}, nullptr},
        {"mc", {{0, 0, 0, 1}, {0, 1, 0, 1}}, {0, 20, 20}, nullptr},
        {"mc", {{0xFF, 0xFF, 7, 0}}, {}, "Hub failed to erase the old firmware : error 7"},
        {"un", {{5, 4, 0, 0}}, {}, "Invalid response from device : blocks_erased > blocks_total"},
        {"st", {{0, 0, 0, 0}}, {}, "Invalid response from device : blocks_total = 0"},
    };
    for (const Case& c : cases) {
        PcpHandlerV1 codec;
        FakeLink link;
        link.m_replies.assign(c.replies.begin(), c.replies.end());
        std::vector<int> progress;
        const std::string failure =
            FailureOf([&] { EXPECT_EQ(codec.pcpEraseFlash(link, c.code, [&](int p) { progress.push_back(p); }), 0); });
        EXPECT_EQ(failure, c.failure ? c.failure : "<no failure>") << c.code;
        EXPECT_EQ(progress, c.progress) << c.code;
        // One request goes out for each reply read, the failing one included, while the erase
        // command itself is sent once.
        EXPECT_EQ(link.m_progressRequests, static_cast<int>(c.replies.size()));
        ASSERT_EQ(link.m_sent.size(), 1u);
        EXPECT_EQ(link.m_sent[0].command, 'e');
        EXPECT_EQ(link.m_sent[0].payload, Bytes(4, PcpHandlerV1::kEraseConfirmation));
    }
}

TEST(PcpBootloaderOperations, AnEraseThatStopsMovingFails) {
    PcpHandlerV1 codec;
    codec.SetEraseStallLimit(std::chrono::milliseconds(20));
    // A link that always reports the same block.
    class Stuck : public FakeLink {
        // Replaces the scripted queue, so the answer 1 of 9 never runs out and the stall limit is
        // what ends the polling.
        void rxPcpPacket(ByteString& payload) override { payload = {1, 9, 0, 0}; }
    } link;
    EXPECT_EQ(FailureOf([&] { codec.pcpEraseFlash(link, "un", {}); }),
              "Hub failed to erase the old firmware : no progress at block 1 of 9");
}

TEST(PcpBootloaderOperations, VersionTwoEraseIsOneExchange) {
    PcpHandlerV2 codec;
    FakeLink link;
    link.m_replies = {{0, 0, 0, 0}};
    std::vector<int> progress;
    // Unlike version 1, this erase reads one reply, sends no confirmation bytes and does not poll;
    // its progress ends at 100 instead of 20.
    EXPECT_EQ(codec.pcpEraseFlash(link, "ps", [&](int p) { progress.push_back(p); }), 0);
    EXPECT_EQ(progress, (std::vector<int>{0, 50, 100}));
    ASSERT_EQ(link.m_sent.size(), 1u);
    EXPECT_TRUE(link.m_sent[0].payload.empty());
    EXPECT_EQ(link.m_progressRequests, 0);
}

TEST(FirmwareException, ChainsItsCauseAndDropsTrailingLineFeeds) {
    const firmware_exception cause("Error reading serial device : %s\n\n", "Input/output error");
    EXPECT_STREQ(cause.what(), "Error reading serial device : Input/output error");
    // The cause is the first argument but the last part of the text, on its own line. It was
    // trimmed when it was built, so the chain has no blank lines.
    const firmware_exception chained(cause, "Update of %s failed", "/dev/ttyUSB0");
    EXPECT_STREQ(chained.what(), "Update of /dev/ttyUSB0 failed\ncaused by Error reading serial device : Input/output error");
}
