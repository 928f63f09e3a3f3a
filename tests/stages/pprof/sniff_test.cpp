/*
 * Feeds sample bodies to sniffContentType and compares the media type it returns. One table covers
 * signatures at the start of the body and the fallback, which chooses between text and binary by
 * the bytes found; a second test pins how far into the body the function looks.
 */
#include "stages/pprof/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using stages::pprof::sniffContentType;

// The body is a std::string because samples may contain NUL bytes. Those need the s suffix: a
// plain literal would be converted as a C string and end at its first NUL.
struct Case {
  std::string body;
  const char* type;
};

TEST(PprofSniff, FollowsTheUnknownTypeRules) {
  // Some letters are written as escapes because a hex escape takes in all hex digits that follow:
  // the f of ftyp after \x18, or the A of AIFF after \x00, would become part of the number. The
  // first four bytes of the MP4 samples are the box length, 0x18 = 24 and 0x14 = 20, and the
  // second sample names mp41 only after its leading brand isom.
  const Case cases[] = {
      // Scriptable: HTML tags without case after leading whitespace, ended by a space or ">".
      {"<!DOCTYPE html><p>x", "text/html"},
      {" \t\r\n<HtMl>", "text/html"},
      {"<head ", "text/html"},
      {"<script>", "text/html"},
      {"<iframe>", "text/html"},
      {"<h1>x", "text/html"},
      {"<div>", "text/html"},
      {"<font>", "text/html"},
      {"<table>", "text/html"},
      {"<a href=x>", "text/html"},
      {"<style>", "text/html"},
      {"<title>", "text/html"},
      {"<b>", "text/html"},
      {"<body>", "text/html"},
      {"<br>", "text/html"},
      {"<p>", "text/html"},
      {"<!-- c -->", "text/html"},
      {"<html", "text/plain"},    // no tag-terminating byte
      {"<htmlx>", "text/plain"},  // another tag
      {"  <?xml version", "text/xml"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain"},  // no leading whitespace for PDF
      // Not scriptable.
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFFx"s, "text/plain"},
      {"\xFF\xFEx"s, "text/plain"},
      {"\xEF\xBB\xBFx"s, "text/plain"},
      // Images.
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"BMxx", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      // Audio and video.
      {"FORM\x00\x00\x00\x00\x41IFF"s, "audio/aiff"},
      {"ID3\x03"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00\x41VI "s, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"s, "audio/wave"},
      {"\x00\x00\x00\x18\x66typmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"\x00\x00\x00\x14\x66typisom\x00\x00\x00\x00mp41"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      // Archives.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      // Text or binary.
      {"", "text/plain"},
      {"plain words\n\ttab\x1B[0m"s, "text/plain"},  // ESC (0x1B) is not a binary byte
      {"a\x00z"s, "application/octet-stream"},
      {"a\x0Bz"s, "application/octet-stream"},
      {"a\x1Fz"s, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniffContentType(c.body), c.type) << c.body;
}

// With 512 letters in front, the NUL sits at index 512 and is not seen; with 511 it sits at index
// 511, the last byte examined, and makes the body binary.
TEST(PprofSniff, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  EXPECT_EQ(sniffContentType(text + "\x00"s), "text/plain");
  EXPECT_EQ(sniffContentType(std::string(511, 'a') + "\x00"s), "application/octet-stream");
}

}  // namespace
