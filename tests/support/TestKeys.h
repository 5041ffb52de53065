/*
 * Makes a set of PEM keys and certificates in a private temporary folder by running openssl and a
 * short Python script, then hands out their paths or text by file name. The first call of Get runs
 * all the commands in the constructor; later calls share the same folder, which goes when the
 * program's statics are destroyed. The commands' order matters, since later ones read the keys and
 * the request that earlier ones wrote.
 */
#pragma once
// Keys and certificates of every form the store meets, made once per test program by openssl.
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "ChildProcess.h"
#include "TempFolder.h"

namespace qdrm::test {

class Keys {
public:
    static const Keys& Get() {
        // Initialised once even when several threads call at the same time: the others wait until
        // the constructor is done.
        static Keys keys;
        return keys;
    }
    std::string Text(const char* name) const { return TempFolder::Read(Path(name)); }
    std::string Path(const char* name) const { return (m_folder / name).string(); }

private:
    Keys() {
        auto run = [](std::vector<std::string> argv) {
            argv.insert(argv.begin(), "/usr/bin/openssl");
            ChildProcess::OutputOf(argv, std::chrono::seconds(60));
        };
        // The trailing slash is needed: file names are appended directly, here and in the Python
        // script.
        const std::string f = m_folder.Path().string() + "/";
        // PKCS#8, with a certificate whose alternative names follow other extensions.
        run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "pkcs8.pem", "-out", f + "cert.pem", "-days",
             "1", "-subj", "/C=GB/O=Example/CN=host", "-addext", "subjectAltName=DNS:host.example,IP:127.0.0.1"});
        // The same key in another encoding, so cert.pem matches this file and both encrypted ones
        // too.
        run({"rsa", "-in", f + "pkcs8.pem", "-traditional", "-out", f + "pkcs1.pem"});
        run({"rsa", "-in", f + "pkcs8.pem", "-traditional", "-aes256", "-passout", "pass:s3cret", "-out",
             f + "pkcs1-encrypted.pem"});
        run({"pkcs8", "-topk8", "-in", f + "pkcs8.pem", "-v2", "aes256", "-passout", "pass:s3cret", "-out",
             f + "pkcs8-encrypted.pem"});
        // Without -noout the curve parameters would stand in the file as a block before the key.
        run({"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", f + "ec.pem"});
        // Another pair; its certificate's only extension is the alternative name.
        run({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "other.pem", "-subj", "/CN=first", "-out",
             f + "other.csr"});
        // The request carries no extensions, so the name is supplied when signing.
        m_folder.Write("san.cnf", "subjectAltName=DNS:first.example\n");
        run({"x509", "-req", "-in", f + "other.csr", "-signkey", f + "other.pem", "-days", "1", "-extfile", f + "san.cnf",
             "-out", f + "other-cert.pem"});
        // Certificates of the PKCS#8 key that expired yesterday and that start tomorrow
        // (openssl's own commands here take no start date).
        ChildProcess::OutputOf({"/usr/bin/python3", "-c", kDatedCertificates, f}, std::chrono::seconds(60));
    }

    // Offsets are days from now: (-2, -1) gives a certificate that ended 24 hours ago.
    static constexpr const char* kDatedCertificates = R"(
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID
folder = sys.argv[1]
key = serialization.load_pem_private_key(open(folder + "pkcs8.pem", "rb").read(), None)
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "host")])
now = datetime.datetime.now(datetime.timezone.utc)
for file, start, end in (("expired.pem", -2, -1), ("future.pem", 1, 2)):
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now + datetime.timedelta(days=start))
                   .not_valid_after(now + datetime.timedelta(days=end)).sign(key, hashes.SHA256()))
    open(folder + file, "wb").write(certificate.public_bytes(serialization.Encoding.PEM))
)";

    TempFolder m_folder;
};

// Permission bits without the file type, so 0100600 gives 0600; 0 also when stat fails.
inline unsigned FileMode(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

}  // namespace qdrm::test
