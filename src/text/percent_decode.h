// Percent-decoding ("%2F" to "/"), the one copy for every library that reads
// URL-encoded text: the profiling stage (request paths and queries) and the
// persistence layer (postgres:// settings URLs). It lives in a library of its
// own that depends on nothing, so that both may link it without either seeing
// the other: http and the stages on one side, persistence on the other.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Decodes every "%XY" (X and Y hexadecimal digits, either case) into its byte;
// other characters, "+" included, are copied as they are. False on a "%" not
// followed by two hexadecimal digits (out then holds a part of the text).
bool percentDecode(std::string_view in, std::string& out);

}  // namespace text
