#pragma once
// Certificate facts as JSON.
#include <cstdint>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "qdrmlib/json/ValueReference.h"

namespace qdrm::http {

// The name's attributes as members of object[key] ("C=GB, O=Example, CN=host" gives
// {"C": "GB", "O": "Example", "CN": "host"}); nothing for an empty name.
void X509NameToJSON(json::ValueReference object, const X509_NAME* name, std::string_view key);

// Seconds since 1970 of a UTCTime (00-69: 2000-2069, 70-99: 1970-1999) or a
// GeneralizedTime, read as UTC; fractions and the zone letter are ignored. 0 for a
// time that does not have the digits.
std::int64_t ASN1_GetTimeT(const ASN1_TIME* time);

}  // namespace qdrm::http
