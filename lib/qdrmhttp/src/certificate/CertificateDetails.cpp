#include "qdrmhttp/certificate/CertificateDetails.h"

#include <time.h>

#include <ctime>

#include <string>
#include <vector>

#include "OpenSslText.h"
#include "qdrmlib/StringHelpers.h"

namespace qdrm::http {

void X509NameToJSON(json::ValueReference object, const X509_NAME* name, std::string_view key) {
    const auto bio = detail::NewMemoryBio();
    if (!bio || !name) return;
    ::X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_COMPAT);
    const std::string text = detail::TakeText(bio.get());
    if (text.empty()) return;
    std::vector<std::string> pieces;
    tokenise(pieces, text, ",");
    for (const std::string& piece : pieces) {
        std::vector<std::string> parts;
        tokenise(parts, trim(piece), "=");
        if (parts.size() == 2) object[key][parts[0]] = parts[1];
    }
}

std::int64_t ASN1_GetTimeT(const ASN1_TIME* time) {
    if (!time) return 0;
    const int type = ::ASN1_STRING_type(time);
    const auto* data = reinterpret_cast<const char*>(::ASN1_STRING_get0_data(time));
    const int length = ::ASN1_STRING_length(time);
    const int yearDigits = type == V_ASN1_GENERALIZEDTIME ? 4 : 2;
    if (!data || length < yearDigits + 10) return 0;
    int digits[14] = {};
    for (int i = 0; i < yearDigits + 10; ++i) {
        if (data[i] < '0' || data[i] > '9') return 0;
        digits[i] = data[i] - '0';
    }
    auto pair = [&](int at) { return digits[at] * 10 + digits[at + 1]; };
    int year = yearDigits == 4 ? pair(0) * 100 + pair(2) : pair(0);
    if (yearDigits == 2) year += year < 70 ? 2000 : 1900;
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = pair(yearDigits) - 1;
    broken.tm_mday = pair(yearDigits + 2);
    broken.tm_hour = pair(yearDigits + 4);
    broken.tm_min = pair(yearDigits + 6);
    broken.tm_sec = pair(yearDigits + 8);
    broken.tm_isdst = 0;
    // Certificate times are UTC, whatever zone the machine is in.
    return static_cast<std::int64_t>(::timegm(&broken));
}

}  // namespace qdrm::http
