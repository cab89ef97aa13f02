#include "zmtp/codec/titlecase.hpp"

#include <unicode/brkiter.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace zmtp {
namespace {

bool is_ascii_lower_free(std::string_view text) {
  // Nothing to change when every byte is ASCII and no letter is lower case
  // after a word break: the common case of well-formed names like "Identity"
  // still needs the full rules, so only all-non-lower ASCII takes this path.
  for (unsigned char c : text)
    if (c >= 0x80 || (c >= 'a' && c <= 'z')) return false;
  return true;
}

bool is_valid_utf8(std::string_view text) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::string title_case(std::string_view name) {
  if (is_ascii_lower_free(name) || !is_valid_utf8(name)) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  // Break iterators are costly to make and not thread-safe; one per thread.
  thread_local std::unique_ptr<icu::BreakIterator> words(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !words) return std::string(name);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.toTitle(words.get(), icu::Locale::getRoot(), U_TITLECASE_NO_LOWERCASE);
  std::string result;
  text.toUTF8String(result);
  return result;
}

}  // namespace zmtp
