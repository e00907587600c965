// UTF-8 validation and decoding, UTF-16 decoding and the conversions between them.
#include "core/utf8.h"

namespace kavrin {

// Validates, repairs and converts text between UTF-8 and UTF-16, and trims white space from UTF-8
// views, keeping no state between calls. The strict check decodes each sequence and rejects the
// whole input at the first fault, while the lossy pass keeps going and writes U+FFFD in place of
// faults. Conversion to UTF-16 runs that lossy pass first, so its own decoder needs no checks. The
// way back replaces unpaired surrogates before anything reaches the shared encoder.
bool is_valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Subtracting from the size cannot wrap, since i is below it here; this keeps the continuation
    // loop inside the span.
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum per length catches overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte
    // sequence must reach.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(const uint8_t* s, size_t n) {
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    int need = 0;
    // These bounds apply to the first continuation byte only. Narrowing them after E0, ED, F0 and
    // F4 rules out overlong forms, surrogates and values above U+10FFFF. A byte that cannot lead a
    // sequence leaves need at 0.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3;
      hi = 0x8F;
    }
    size_t j = i + 1;
    int got = 0;
    while (need > 0 && got < need && j < n) {
      uint8_t c = s[j];
      bool ok = got == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++j;
      ++got;
    }
    if (need > 0 && got == need) {
      out.append(reinterpret_cast<const char*>(s + i), j - i);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // j stops at the byte that broke the sequence, so that byte is examined again as a lead: E2 82
    // 41 gives one U+FFFD, then 'A'. It starts at i + 1, so the loop always advances.
    i = j;
  }
  return out;
}

namespace {

bool is_unicode_space_at(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c >= 9 && c <= 13) || c == 32) {
    *len = 1;
    return true;
  }
  // The non-ASCII white space of Unicode, in UTF-8.
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view sp : kSpaces) {
    // substr shortens at the end of the text, so a sequence cut off there compares unequal.
    if (s.substr(i, sp.size()) == sp) {
      *len = sp.size();
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_unicode_space_at(s, 0, &len)) s.remove_prefix(len);
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      size_t i = s.size() - n;
      // The match must end exactly at the end of the view: in "a bc", n = 3 lands on the space,
      // but its length of 1 shows it isn't trailing.
      if (is_unicode_space_at(s, i, &len) && len == n) {
        s.remove_suffix(n);
        changed = true;
        break;
      }
    }
  }
  return s;
}

namespace {

// Does no checking: callers must pass a code point that is no surrogate and at most U+10FFFF.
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
  // Enough for any input, as no sequence yields more units than it has bytes.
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
    for (size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<uint8_t>(valid[i + k]) & 0x3F);
    i += n;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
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
      put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Only this unit is consumed; the next is judged on its own.
      put_utf8(out, 0xFFFD);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

}  // namespace kavrin
