#pragma once
// The name of one authorisation scope that a bearer token grants and that a method or
// route requires; the empty name needs no grant.
#include <compare>
#include <string>
#include <string_view>

namespace qdrm::http {

struct JWTScopeType {
    std::string m_name;

    JWTScopeType() = default;
    explicit JWTScopeType(std::string_view name) : m_name(name) {}

    std::string_view Name() const noexcept { return m_name; }
    friend bool operator==(const JWTScopeType&, const JWTScopeType&) = default;
    friend auto operator<=>(const JWTScopeType&, const JWTScopeType&) = default;
};

}  // namespace qdrm::http
