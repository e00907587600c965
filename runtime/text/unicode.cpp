/*
 * Converts text between UTF-8 and UTF-16 by taking each sequence apart into a code point and
 * encoding that again. Neither direction can fail, because malformed input turns into replacement
 * characters. Towards UTF-16 a lossy pass repairs the bytes first, which lets the decoder work
 * without checks; towards UTF-8 surrogates are checked as they are met.
 */
#include "runtime/text/unicode.h"

#include "core/utf8.h"

namespace kavrin::text {

namespace {

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string utf8_to_utf16(std::span<const uint8_t> bytes) {
  // After the lossy pass every sequence is valid UTF-8.
  const std::string valid = utf8_lossy(bytes.data(), bytes.size());
  std::u16string out;
  // Enough for every input: a sequence of one to three bytes gives one unit, and one of four bytes
  // gives two.
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    auto b = static_cast<uint8_t>(valid[i]);
    char32_t c;
    size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F;
      n = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F;
      n = 3;
    } else {
      c = b & 0x07;
      n = 4;
    }
    // Reads the continuation bytes without a bounds check, which relies on the lossy pass having
    // left no truncated sequence.
    for (size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<uint8_t>(valid[i + k]) & 0x3F);
    i += n;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Splits the remaining 20 bits into two halves: U+1F600 becomes 0xF600, then D83D DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | c >> 10));
      out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins the pair, and the extra step of i keeps the low half from being taken for an
      // unpaired surrogate.
      put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put_utf8(out, 0xFFFD);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

}  // namespace kavrin::text
