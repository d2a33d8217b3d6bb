#pragma once
// The page's content-security policy. Qt 6.4 cannot set headers on custom-scheme replies, so the
// policy travels as a <meta http-equiv> tag placed first in the head of every HTML answer.
#include <span>
#include <string>
#include <string_view>

#include "shell/asset_table.h"

namespace mirvek::shell {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost https://api.mirvek.it https://updates.mirvek.it; "
    "img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; "
    "script-src 'self'; "
    "object-src 'none'; "
    "base-uri 'self'";

// The policy with script hashes appended to "script-src" and style hashes to "style-src".
std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes);

// The page with the policy's meta tag as the first element of its head. A page without a head
// element gets one right after its <html> tag, else after its doctype, else at the very start.
std::string inject_policy_meta(std::string_view html, std::string_view policy);

}  // namespace mirvek::shell
