// The command line's own words: its failures in the language of the
// user's locale, made from the engine's failure codes, as the page makes
// its own from the same codes. The engine's texts stay what they are; only
// what this program says on standard error is worded here.
#pragma once

#include <string>

#include "engine/result.h"

namespace trovella::cli {

enum class Language : unsigned char { kEnglish, kChinese };

// The language of messages for a locale named as POSIX's variables name it
// (LC_ALL, else LC_MESSAGES, else LANG, the first set and not empty):
// Chinese for "zh" and its regional forms ("zh_CN.UTF-8", "zh_TW"), else
// English. Null or empty arguments are unset.
[[nodiscard]] Language language_of(const char* lc_all, const char* lc_messages, const char* lang);

// The language of the user running this program: the environment's locale
// where one is set, else (on Windows) the user's display language.
[[nodiscard]] Language user_language();

// What to say when a scan failed: worded from its cause where it has one,
// else `text` (the engine's own), as it is.
[[nodiscard]] std::string scan_failure(Language language, const std::string& text,
                                       const engine::Cause* cause);

// "cannot write the report: " and the system's reason.
[[nodiscard]] std::string cannot_write_report(Language language, const std::string& reason);

}  // namespace trovella::cli
