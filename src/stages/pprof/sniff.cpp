/*
 * Guesses a content type from the first kSniffLength bytes of a body, for responses that set none.
 * sniffContentType tries its tests in a fixed order and the first match wins: HTML tags, XML and
 * PDF, the masked rows, MP4 and WebM, then archives. If none match, a single binary byte makes it
 * a byte stream, otherwise it is plain text.
 */
#include "stages/pprof/sniff.h"

#include <array>
#include <cstdint>

namespace stages::pprof {
namespace {

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// The control bytes not expected in text. Tab, line feed, form feed, carriage return and 0x1B are
// left out, as are bytes from 0x80 up, so UTF-8 text is not taken for binary.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view skipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// The HTML rows: ASCII letters compare without case, then a tag-terminating byte.
bool matchesHtml(std::string_view data, std::string_view tag) {
  data = skipWhitespace(data);
  // Needs one byte more than the tag, because the byte after it is tested below.
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns a lower-case letter into upper case: 'h' (0x68) becomes 'H' (0x48).
    // It is done only where the tag has a letter, so "<", "!" and digits must match exactly; the
    // tags must therefore be written in upper case.
    if (t >= 'A' && t <= 'Z') d &= 0xDF;
    if (d != t) return false;
  }
  unsigned char end = static_cast<unsigned char>(data[tag.size()]);
  // A space or ">" must follow, so "<b>" matches "<B" but "<body>" does not, and is left for
  // "<BODY".
  return end == 0x20 || end == 0x3E;
}

// Where the mask is 0x00 the pattern must be 0x00 as well, since the masked data byte is compared
// with the pattern as it stands. A mask that is not empty must be as long as its pattern.
struct MaskedRow {
  std::string_view pattern;
  std::string_view mask;  // empty: all 0xFF
  std::string_view type;
};

bool matchesMasked(std::string_view data, const MaskedRow& row) {
  if (data.size() < row.pattern.size()) return false;
  for (std::size_t i = 0; i < row.pattern.size(); ++i) {
    unsigned char m = row.mask.empty() ? 0xFF : static_cast<unsigned char>(row.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(row.pattern[i]))
      return false;
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

// Compares bytes 0 to 3 and 8 to 11 and ignores the four between them, which vary from file to
// file. The sv suffix keeps the length; a plain literal would end at the first zero byte.
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// After the scriptable rows: non-scriptable, image and audio/video rows.
const std::array<MaskedRow, 18> kRows = {{
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF"sv, "", "text/plain"},
    {"\xFF\xFE"sv, "", "text/plain"},
    {"\xEF\xBB\xBF"sv, "", "text/plain"},
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "", "image/png"},
    {"\xFF\xD8\xFF"sv, "", "image/jpeg"},
    {"FORM\x00\x00\x00\x00\x41IFF"sv, kRiffMask, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, kRiffMask, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, "audio/wave"},
}};

const std::array<MaskedRow, 3> kArchiveRows = {{
    {"\x1F\x8B\x08"sv, "", "application/x-gzip"},
    {"PK\x03\x04"sv, "", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
}};

std::uint8_t byteAt(std::string_view data, std::size_t i) {
  return static_cast<std::uint8_t>(data[i]);
}

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The first four bytes are the box size, highest byte first: 00 00 00 18 is 24.
  std::size_t boxSize = (std::size_t{byteAt(data, 0)} << 24) |
                        (std::size_t{byteAt(data, 1)} << 16) | (std::size_t{byteAt(data, 2)} << 8) |
                        byteAt(data, 3);
  // The whole box must lie within the sniffed bytes, which also keeps the loop below inside the
  // data.
  if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Walks the four-byte entries from 16 on, skipping bytes 12 to 15. With a size of 24 it looks at
  // 16 and 20.
  for (std::size_t i = 16; i + 3 <= boxSize; i += 4) {
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// One more than the number of leading zero bits, at most 8: 0x84 gives 1, 0x42 gives 2 and 0x00
// gives 8.
std::size_t vintLength(std::uint8_t first) {
  std::size_t n = 1;
  for (std::uint8_t mask = 0x80; n < 8 && (first & mask) == 0; mask >>= 1) ++n;
  return n;
}

bool isWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  // Looks for the pair 0x42 0x82 at offsets 4 to 37, then steps over a length field of variable
  // size. In 42 82 84 "webm" the length takes one byte, so the name is read three bytes after the
  // pair starts.
  for (std::size_t i = 4; i + 1 < data.size() && i < 38; ++i) {
    if (byteAt(data, i) != 0x42 || byteAt(data, i + 1) != 0x82) continue;
    std::size_t at = i + 2;
    if (at >= data.size()) break;
    at += vintLength(byteAt(data, at));
    // Too few bytes are left for the name, and a later pair would leave fewer still.
    if (at + 4 > data.size()) break;
    if (data.substr(at, 4) == "webm") return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, kSniffLength);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtml(data, tag)) return "text/html";
  }
  // Leading white space is skipped for HTML and XML only; the other signatures must start at the
  // first byte.
  std::string_view trimmed = skipWhitespace(data);
  if (trimmed.starts_with("<?xml")) return "text/xml";
  if (data.starts_with("%PDF-")) return "application/pdf";
  for (const MaskedRow& row : kRows) {
    if (matchesMasked(data, row)) return row.type;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  for (const MaskedRow& row : kArchiveRows) {
    if (matchesMasked(data, row)) return row.type;
  }
  // An empty body passes through this loop untouched and is reported as plain text.
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain";
}

}  // namespace stages::pprof
