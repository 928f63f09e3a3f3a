// Content sniffing for profile answers that name no type: the WHATWG MIME
// Sniffing rules for identifying an unknown MIME type (scriptable types
// allowed), applied to the first 512 bytes. MP3 without an ID3 tag is not
// detected (it needs frame parsing); such data reads as binary.
#pragma once

#include <string_view>

namespace stages::pprof {

inline constexpr std::size_t kSniffLength = 512;

std::string_view sniffContentType(std::string_view body);

}  // namespace stages::pprof
