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
        const std::string f = m_folder.Path().string() + "/";
        // PKCS#8, with a certificate whose alternative names follow other extensions.
        run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "pkcs8.pem", "-out", f + "cert.pem", "-days",
             "1", "-subj", "/C=GB/O=Example/CN=host", "-addext", "subjectAltName=DNS:host.example,IP:127.0.0.1"});
        run({"rsa", "-in", f + "pkcs8.pem", "-traditional", "-out", f + "pkcs1.pem"});
        run({"rsa", "-in", f + "pkcs8.pem", "-traditional", "-aes256", "-passout", "pass:s3cret", "-out",
             f + "pkcs1-encrypted.pem"});
        run({"pkcs8", "-topk8", "-in", f + "pkcs8.pem", "-v2", "aes256", "-passout", "pass:s3cret", "-out",
             f + "pkcs8-encrypted.pem"});
        run({"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", f + "ec.pem"});
        // Another pair; its certificate's only extension is the alternative name.
        run({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "other.pem", "-subj", "/CN=first", "-out",
             f + "other.csr"});
        m_folder.Write("san.cnf", "subjectAltName=DNS:first.example\n");
        run({"x509", "-req", "-in", f + "other.csr", "-signkey", f + "other.pem", "-days", "1", "-extfile", f + "san.cnf",
             "-out", f + "other-cert.pem"});
    }

    TempFolder m_folder;
};

inline unsigned FileMode(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

}  // namespace qdrm::test
