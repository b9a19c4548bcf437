// HMAC-SHA256 through OpenSSL, over parts taken in order as one message.
#pragma once

#include <array>
#include <initializer_list>
#include <string_view>

namespace roavik::detail {

/** The 32-byte tag; all zero if OpenSSL fails, which no real tag matches by chance. */
std::array<unsigned char, 32> hmacSha256(std::string_view secret,
                                         std::initializer_list<std::string_view> parts);

}  // namespace roavik::detail
