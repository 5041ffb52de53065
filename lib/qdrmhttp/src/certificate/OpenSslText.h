#pragma once
// What OpenSSL prints into a memory buffer, as a text.
#include <openssl/bio.h>

#include <memory>
#include <string>

namespace qdrm::http::detail {

struct BioFree {
    void operator()(BIO* bio) const noexcept { ::BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

inline BioPtr NewMemoryBio() { return BioPtr(::BIO_new(::BIO_s_mem())); }

// Everything written to `bio` so far, read out in chunks of 256 bytes.
inline std::string TakeText(BIO* bio) {
    std::string text;
    char chunk[256];
    for (int n; (n = ::BIO_read(bio, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

}  // namespace qdrm::http::detail
