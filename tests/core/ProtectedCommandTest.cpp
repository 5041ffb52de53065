// Protected hub commands: the framing, the key pieces file, and the protected form
// checked by an outside implementation (python3 hashlib, hmac and the ChaCha20 of
// python3-cryptography), which must give back the plain command.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "ChildProcess.h"
#include "TempFolder.h"
#include "TestProtectedKey.h"
#include "qdrmapi/core/EncryptCommand.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/Settings.h"

namespace {

using namespace qdrm;
using api::ProtectedCommandKey;
using test::ChildProcess;

// Goes through the real parser with the test pieces as JSON text, so the tests that use this key
// rest on Parse as well. A refusal is only recorded as a failure; the key is returned all the same
// and the test goes on.
ProtectedCommandKey TestKey() {
    ProtectedCommandKey key;
    std::string reason;
    EXPECT_TRUE(ProtectedCommandKey::Parse(test::TestKeyPieces().FileText(), key, reason)) << reason;
    return key;
}

// The plain command, as python3 deciphers the protected text; the exception's text
// when the tag or the framing does not check out.
std::string DecipheredByPython(const std::string& session, const std::string& text) {
    // The key is SHA-256 over prefix, session and suffix; the nonce is the first 12 bytes of the
    // same construction with the nonce pieces. This ChaCha20 takes 16 bytes, the block counter as
    // four little-endian bytes and then the nonce. The tag is an HMAC with the same key over the
    // cipher text alone, without its frame header. The "plain:" in front tells an empty command
    // from a script that printed nothing.
    static const char* const kScript = R"(
import sys, base64, hashlib, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
kp, ks, np_, ns, counter, session, text = sys.argv[1:8]
assert text.startswith('//')
payload = base64.b64decode(text[2:], validate=True)
def item(p, i):
    if p[i:i+1] == b's':
        n = p[i+1]
        return p[i+2:i+2+n], i+2+n
    if p[i:i+1] == b'S':
        n = p[i+1] | p[i+2] << 8
        return p[i+3:i+3+n], i+3+n
    raise ValueError('bad frame')
cipher, i = item(payload, 0)
tag, i = item(payload, i)
assert i == len(payload) and len(tag) == 32
key = hashlib.sha256((kp + session + ks).encode()).digest()
nonce = hashlib.sha256((np_ + session + ns).encode()).digest()[:12]
assert hmac.compare_digest(tag, hmac.new(key, cipher, hashlib.sha256).digest()), 'bad tag'
decryptor = Cipher(algorithms.ChaCha20(key, int(counter).to_bytes(4, 'little') + nonce), mode=None).decryptor()
sys.stdout.write('plain:' + (decryptor.update(cipher) + decryptor.finalize()).decode())
)";
    const test::TestKeyPieces pieces;
    // The values after the script must stand in the order in which it unpacks sys.argv[1:8].
    // Exactly seven are needed, for Python refuses to unpack any other number. The counter travels
    // as decimal text and is turned back by int().
    return ChildProcess::OutputOf({"/usr/bin/python3", "-c", kScript, pieces.m_keyPrefix, pieces.m_keySuffix,
                                   pieces.m_noncePrefix, pieces.m_nonceSuffix,
                                   std::to_string(pieces.m_initialCounter), session, text});
}

TEST(ProtectedCommand, PythonDeciphersThePlainCommand) {
    const ProtectedCommandKey key = TestKey();
    // 24 characters and 290 digits make 314 bytes. That is too long for a one-byte length, so the
    // script's "S" branch is used, and it spans five 64-byte ChaCha20 blocks, so the counter's
    // step from block to block is checked too.
    const std::string longCommand = "/port/apple/reboot port=" + std::string(290, '7');
    for (const std::string& command : {std::string("/port/apple/dfu/enter port=all"),
                                       std::string("/port/apple/reboot port=3"), longCommand, std::string()}) {
        std::string text;
        api::EncryptCommand(text, command, "5f2a9c01d4e3b786", key);
        EXPECT_EQ(DecipheredByPython("5f2a9c01d4e3b786", text), "plain:" + command) << command.size() << " bytes";
    }
}

TEST(ProtectedCommand, FramesTheCipherTextAndTheTag) {
    const ProtectedCommandKey key = TestKey();
    // Gives the framed bytes behind the two slashes. The rfind from position 0 can match only at
    // the very start, which makes it a prefix test.
    const auto payloadOf = [&](const std::string& command) {
        std::string text;
        api::EncryptCommand(text, command, "session-1", key);
        EXPECT_EQ(text.rfind("//", 0), 0u);
        std::string payload;
        base64::Decode(payload, text.substr(2));
        return payload;
    };
    // An empty command: "s", 0, then "s", 32 and the tag.
    const std::string empty = payloadOf("");
    // Two header bytes, no cipher text, two header bytes and a 32-byte tag make 36. It is an
    // ASSERT because the substr calls below count on these positions.
    ASSERT_EQ(empty.size(), 36u);
    // The length is given because the literal holds a NUL; without it the string would end after
    // the "s".
    EXPECT_EQ(empty.substr(0, 2), std::string("s\0", 2));
    EXPECT_EQ(empty.substr(2, 2), std::string("s\x20", 2));
    // 256 bytes and more: "S" and two length bytes, low byte first.
    const std::string wide = payloadOf(std::string(300, 'a'));
    // Three header bytes, 300 of cipher text, then 34 for the tag with its own two-byte header.
    ASSERT_EQ(wide.size(), 3u + 300u + 34u);
    // 300 is 0x012C, so 0x2C comes first and 0x01 second. The tag's frame then starts at 3 + 300 =
    // 303.
    EXPECT_EQ(wide.substr(0, 3), std::string("S\x2C\x01", 3));
    EXPECT_EQ(wide.substr(303, 2), std::string("s\x20", 2));
    // 255 is the last size that fits the one-byte form.
    EXPECT_EQ(payloadOf(std::string(255, 'a')).substr(0, 2), std::string("s\xFF", 2));
}

TEST(ProtectedCommand, BoundToTheSession) {
    // Nothing random goes into the protected form: the same key pieces, session and command must
    // give the same text each time.
    const ProtectedCommandKey key = TestKey();
    std::string a, again, b;
    api::EncryptCommand(a, "/port/apple/reboot port=1", "aaaa", key);
    api::EncryptCommand(again, "/port/apple/reboot port=1", "aaaa", key);
    api::EncryptCommand(b, "/port/apple/reboot port=1", "aaab", key);
    EXPECT_EQ(a, again);
    // The sessions differ in one character. The twelve characters compared last are the slashes
    // and ten of base64, which cover the two header bytes, equal in both texts as the commands are
    // equally long, and the first five cipher bytes. So the difference found there lies in the
    // cipher text itself.
    EXPECT_NE(a, b);
    // Unrelated, not merely different in the tag.
    EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
}

TEST(ProtectedCommand, AppendKeyedDataFramesBySize) {
    // The sizes stand on both sides of each change of form: 255 and 256 between one and two length
    // bytes, 65535 and 65536 at the end of what two bytes can count. For 65536 the table expects
    // the data with no header before it. Headers with a NUL inside need an explicit length.
    const struct {
        std::size_t size;
        std::string header;
    } cases[] = {
        {0, std::string("s\0", 2)},          {1, "s\x01"},
        {255, "s\xFF"},                      {256, std::string("S\0\x01", 3)},
        {65535, "S\xFF\xFF"},                {65536, ""},
    };
    for (const auto& c : cases) {
        // The leading "x" shows that the function appends and keeps what was there, hence the 1 in
        // the sizes and positions below.
        std::string out = "x";
        api::AppendKeyedData(out, std::string(c.size, 'c'));
        EXPECT_EQ(out.size(), 1 + c.header.size() + c.size) << c.size;
        EXPECT_EQ(out.substr(1, c.header.size()), c.header) << c.size;
    }
}

TEST(ProtectedCommandKey, FileOfTheServiceUserAloneIsRead) {
    test::TempFolder folder;
    const auto path = folder.Write("key.json", test::TestKeyPieces().FileText());
    std::string reason;
    ProtectedCommandKey key;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(ProtectedCommandKey::Load(path, key, reason)) << reason;
    // One value from each end of the JSON and the counter show that the pieces reach their own
    // members.
    EXPECT_EQ(key.m_keyPrefix, "k7Q");
    EXPECT_EQ(key.m_nonceSuffix, "e5");
    EXPECT_EQ(key.m_initialCounter, 3u);

    // Each mode gives the group or others at least one permission: 0640 and 0660 the group, 0604
    // others, 0644 both. One such bit is enough for a refusal, and the reason must name the mode
    // that is wanted.
    for (const mode_t looser : {0640, 0604, 0644, 0660}) {
        ASSERT_EQ(::chmod(path.c_str(), looser), 0);
        EXPECT_FALSE(ProtectedCommandKey::Load(path, key, reason)) << std::oct << looser;
        EXPECT_NE(reason.find("(mode 0600)"), std::string::npos) << reason;
    }
    // The mode is put right again first, so that the link is refused for being a link and not for
    // its target's permissions.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const auto link = folder / "link.json";
    std::filesystem::create_symlink(path, link);
    EXPECT_FALSE(ProtectedCommandKey::Load(link, key, reason)) << "a link could lead anywhere";
    EXPECT_FALSE(ProtectedCommandKey::Load(folder / "missing.json", key, reason));
    EXPECT_FALSE(ProtectedCommandKey::Load(folder.Path(), key, reason));
}

// What is not a regular file is refused without being opened: a FIFO without a writer
// would hold the start, and some device nodes act when opened. A link is not followed.
TEST(ProtectedCommandKey, AFifoOrALinkIsRefusedWithoutBeingOpened) {
    using namespace std::chrono_literals;
    test::TempFolder folder;
    const auto fifo = folder / "pieces.fifo";
    // Both the FIFO and the file get mode 0600, so that only the kind of file can be the cause of
    // the refusal.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto file = folder.Write("pieces.json", test::TestKeyPieces().FileText());
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const auto link = folder / "link.json";
    std::filesystem::create_symlink(file, link);
    // Non-blocking, because the test hopes for no event at all: the read at the end must then
    // return at once instead of waiting for one.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
    // The watch is on the link's target, since opening the link would open that file. Both watches
    // must be in place before the first Load, or an early open would go unseen.
    ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);

    for (const auto& path : {fifo, link}) {
        std::string reason;
        // Load runs on a thread of its own so that a blocked open can be noticed. The thread
        // writes to reason, which is therefore read only after get() has returned.
        auto loaded = std::async(std::launch::async, [&] {
            ProtectedCommandKey key;
            return ProtectedCommandKey::Load(path, key, reason);
        });
        if (loaded.wait_for(60s) != std::future_status::ready) {
            // A writer lets a blocked open go, so that the test ends.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ADD_FAILURE() << path << " held the load";
            // The writer stays open until the load has ended, for the reader needs it to get past
            // its open. Opening a FIFO for writing with O_NONBLOCK fails when nobody is reading,
            // hence the check before the close.
            loaded.wait();
            if (writer >= 0) ::close(writer);
        }
        EXPECT_FALSE(loaded.get()) << path;
        EXPECT_NE(reason.find("is not a regular file"), std::string::npos) << reason;
    }
    char events[4096];
    // With no event queued a non-blocking read gives -1. Should there be one, the message shows
    // the watch descriptor of the first, which tells the FIFO from the file.
    const ssize_t read = ::read(watch, events, sizeof events);
    EXPECT_EQ(read, -1) << "opened: " << (read > 0 ? reinterpret_cast<const inotify_event*>(events)->wd : 0);
    ::close(watch);
}

TEST(ProtectedCommandKey, PiecesOfTheWrongFormAreRefusedWithoutShowingThem) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"not json", "not a JSON object"},
        {R"({"key-prefix":"abcd","key-suffix":"de","nonce-prefix":"fgh","nonce-suffix":"ij","initial-counter":1})",
         "\"key-prefix\" must be 3"},
        {R"({"key-prefix":"abc","key-suffix":"d","nonce-prefix":"fgh","nonce-suffix":"ij","initial-counter":1})",
         "\"key-suffix\" must be 2"},
        {R"({"key-prefix":"abc","key-suffix":"de","nonce-prefix":"abc","nonce-suffix":"ij","initial-counter":1})",
         "must differ"},
        {R"({"key-prefix":"abc","key-suffix":"de","nonce-prefix":"fgh","nonce-suffix":"de","initial-counter":1})",
         "must differ"},
        {R"({"key-prefix":"ab\u0001","key-suffix":"de","nonce-prefix":"fgh","nonce-suffix":"ij","initial-counter":1})",
         "printable"},
        {R"({"key-prefix":"abc","key-suffix":"de","nonce-prefix":"fgh","nonce-suffix":"ij","initial-counter":-1})",
         "\"initial-counter\""},
        {R"({"key-prefix":"abc","key-suffix":"de","nonce-prefix":"fgh","nonce-suffix":"ij","initial-counter":4294967296})",
         "\"initial-counter\""},
        {R"({"key-suffix":"de","nonce-prefix":"fgh","nonce-suffix":"ij","initial-counter":1})", "\"key-prefix\""},
    };
    for (const auto& c : cases) {
        ProtectedCommandKey key;
        std::string reason;
        EXPECT_FALSE(ProtectedCommandKey::Parse(c.text, key, reason)) << c.text;
        EXPECT_NE(reason.find(c.why), std::string::npos) << reason;
        // Most rows carry "abc" in a piece, so finding it in the reason would mean that the
        // message repeats key material.
        EXPECT_EQ(reason.find("abc"), std::string::npos) << "a piece in: " << reason;
    }
}

// The settings name the file; without it, or with a file that is not the service
// user's alone, no pieces are current and the reason says why.
TEST(ProtectedCommandKey, TheSettingsNameTheFile) {
    test::TempFolder folder;
    const auto keyFile = folder.Write("pieces.json", test::TestKeyPieces().FileText());
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    // The settings path is shared by the whole process, so it is kept here and put back at the
    // end.
    const std::filesystem::path before = lib::Settings::m_settingsPath;
    lib::Settings::m_settingsPath = folder.Path();
    auto& settings = lib::Settings::CreateOnce();
    // Puts one settings text into effect: the old file goes, the new one is written into the
    // test's folder, the settings are read again, and only then are the pieces loaded from the
    // file they name. The result is that of LoadConfigured.
    const auto use = [&](const std::string& settingsText) {
        std::filesystem::remove(lib::Settings::GetSettingsFilename());
        if (!settingsText.empty()) folder.Write(lib::Settings::GetSettingsFilename().filename(), settingsText);
        boost::system::error_code ec;
        settings.RestoreSettingsImpl(ec);
        return ProtectedCommandKey::LoadConfigured();
    };

    EXPECT_TRUE(use("{\"protected-command-key-file\": \"" + keyFile.string() + "\"}"));
    // An ASSERT, as the next line dereferences the pointer.
    ASSERT_TRUE(ProtectedCommandKey::Current());
    EXPECT_EQ(ProtectedCommandKey::Current()->m_noncePrefix, "N0n");
    std::string text;
    // Without a key argument the current pieces are used, so this works only after a successful
    // load. Below, the same call must fail once no pieces are current.
    EXPECT_TRUE(api::EncryptCommand(text, "/port/apple/reboot port=2", "s1"));
    EXPECT_EQ(DecipheredByPython("s1", text), "plain:/port/apple/reboot port=2");

    // The pieces from the call before must not stay in use when the settings no longer name a
    // file.
    EXPECT_FALSE(use("{\"other\": 1}"));
    EXPECT_FALSE(ProtectedCommandKey::Current());
    EXPECT_NE(ProtectedCommandKey::Why().find("protected-command-key-file"), std::string::npos);
    EXPECT_FALSE(api::EncryptCommand(text, "/port/apple/reboot port=2", "s1"));

    // What clients read says the file cannot be used, never what or where it is.
    ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
    const std::string missing = (folder / "missing.json").string();
    // Four different causes, namely a mode that is too open, a missing file, a device and a
    // folder, must all give the same text, so that it does not tell them apart.
    for (const std::string& named : {keyFile.string(), missing, std::string("/dev/null"), folder.Path().string()}) {
        EXPECT_FALSE(use("{\"protected-command-key-file\": \"" + named + "\"}"));
        EXPECT_EQ(ProtectedCommandKey::Why(),
                  "the key pieces file named in the settings cannot be used (the service's log says why)");
    }

    std::filesystem::remove(lib::Settings::GetSettingsFilename());
    lib::Settings::m_settingsPath = before;
    // Leaves no current pieces behind for tests that run later in the same process.
    ProtectedCommandKey::SetCurrent(nullptr);
}

}  // namespace
