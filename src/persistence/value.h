// Statement parameters: their text for the server and their literal form for the
// log, where placeholders are replaced by the values they stand for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ansprechpartner.h"

namespace persistence {

// monostate is NULL; points in time are absolute instants.
using Value = model::FieldValue;

// The text form sent to the server (UTC with microseconds for times); nothing for NULL.
std::optional<std::string> parameterText(const Value& value);

// The literal form for the log: 'text' with quotes doubled, 'YYYY-MM-DD HH:MM:SS.fff'
// in local time (fraction trimmed), NULL, true/false, decimal integers.
std::string literal(const Value& value);

// The statement with each $n replaced by the literal of the n-th value.
std::string renderStatement(std::string_view sql, const std::vector<Value>& params);

}  // namespace persistence
