// The HTTP "Date" value. A background task (started on first use, never stopped)
// publishes the current second once a second; each thread formats it at most
// once per second into its own buffer, so readers never share a mutable text.
#pragma once

#include <ctime>
#include <string_view>

namespace http {

// The current time as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string_view httpDate();
// Formats t (UTC) into out[29].
void formatHttpDate(std::time_t t, char* out);

}  // namespace http
