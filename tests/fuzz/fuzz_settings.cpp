// The settings-text parser (keyword/value and URL forms). Arbitrary text must
// never crash it; well-formed keyword/value text built from the input must
// parse back to its password; and whatever error a text with a well-formed
// password brings, neither the error nor the masked text may show that password.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "persistence/settings_text.h"

namespace {

constexpr std::string_view kSecret = "Pw-7f3e9a1c-known-only-to-this-test";
// Keys whose values are free text (port, sslmode and the like are checked).
constexpr std::string_view kKeys[] = {"host",        "user",   "dbname", "application_name",
                                      "search_path", "options"};

std::string quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

void checkNoSecret(std::string_view text) {
  if (text.find(kSecret) != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  {
    persistence::ParsedSettings parsed;
    (void)persistence::parseSettings(raw, parsed);
    (void)persistence::maskPassword(raw);
  }
  if (raw.find(kSecret) != std::string_view::npos) return 0;

  fuzzing::Input in(data, size);
  std::string text;
  bool passwordPlaced = false;
  for (int pairs = in.byte() % 6; pairs >= 0; --pairs) {
    if (!passwordPlaced && (in.byte() & 1)) {
      text +=
          (in.byte() & 1) ? "password=" + quoted(kSecret) : "password = " + std::string(kSecret);
      passwordPlaced = true;
    } else {
      text += std::string(kKeys[in.byte() % std::size(kKeys)]) + "=" + quoted(in.text(12));
    }
    text += std::string(1 + in.byte() % 2, " \t\n"[in.byte() % 3]);
  }
  if (!passwordPlaced) text += " password=" + quoted(kSecret);

  persistence::ParsedSettings parsed;
  if (persistence::Error e = persistence::parseSettings(text, parsed)) std::abort();
  const std::string* password = parsed.clientValue("password");
  if (password == nullptr || *password != kSecret) std::abort();
  checkNoSecret(persistence::maskPassword(text));

  // A broken tail after the password: the error must still mask it.
  static constexpr std::string_view kTails[] = {" =", " key", " key='open", " key=\\", "=x", " ''"};
  std::string_view tail = kTails[in.byte() % std::size(kTails)];
  std::string rest(in.rest());
  // A backslash stands for the character after it, so the rest may spell the
  // secret as another value, which an error may rightly quote.
  std::string unescaped;
  for (char c : rest)
    if (c != '\\') unescaped.push_back(c);
  if (unescaped.find(kSecret) != std::string::npos) return 0;
  std::string broken = text + std::string(tail) + rest;
  persistence::ParsedSettings ignored;
  if (persistence::Error e = persistence::parseSettings(broken, ignored)) checkNoSecret(e.text());
  checkNoSecret(persistence::maskPassword(broken));
  return 0;
}
