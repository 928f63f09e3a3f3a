// Durations as text: "0s"; under 1µs whole nanoseconds ("750ns"); under 1ms
// microseconds with up to three decimals ("182.456µs"); under 1s milliseconds
// with up to six ("1.5ms"); otherwise [Nh][Nm]N.NNNs with up to nine decimals
// ("1.5s", "1m30s", "1h0m0s"). Trailing zeros and a bare decimal point are
// dropped. µ is U+00B5.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace stages {

// Appends the text to out without allocating beyond out's own growth.
void appendDuration(std::string& out, std::chrono::nanoseconds duration);
std::string formatDuration(std::chrono::nanoseconds duration);

// Characters (UTF-8 code points) in text: what a right-aligned column counts.
std::size_t utf8Length(std::string_view text);

}  // namespace stages
