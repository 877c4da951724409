/*
 * Turns a failed scan's cause code into a sentence in English or Chinese, using constant tables
 * and no state that changes. The language is settled first, from locale variables or, on Windows
 * with none set, the display language. scan_failure then picks a template by code and fills its
 * {path} and {reason} marks. Where there is no cause or no template, the caller's own text goes
 * through unchanged.
 */
#include "cli/messages.h"

#include <cstdlib>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

namespace trovella::cli {

namespace {

// A null entry means there is no wording here, and scan_failure then falls back to the engine's
// text. An entry with {reason} is used only once a reason is known.
struct Words {
  const char* root_missing;
  const char* root_unreadable;
  const char* root_unreadable_why;
  const char* too_few_descriptors;
  const char* invalid_target;
  const char* cannot_write;
};

// The same wording as the page's catalogue for the same codes.
constexpr Words kEnglish{
    "the folder {path} does not exist (or is not a folder)",
    "the folder {path} cannot be read",
    "the folder {path} cannot be read: {reason}",
    nullptr,  // the engine's own text names the counts
    nullptr,  // the engine's own text says why
    "cannot write the report: ",
};
constexpr Words kChinese{
    "文件夹 {path} 不存在（或不是文件夹）", "无法读取文件夹 {path}",
    "无法读取文件夹 {path}：{reason}",      "可用的文件描述符太少，无法扫描 {path}",
    "“{path}” 不能作为要查找的目录名",      "无法写出报告：",
};

struct Reason {
  std::string_view code;
  const char* english;
  const char* chinese;
};

constexpr Reason kReasons[] = {
    {"denied", "permission denied", "没有权限"},
    {"in_use", "in use by another program", "正被其他程序使用"},
    {"not_found", "no longer exists", "已不存在"},
    {"not_directory", "a file, not a folder", "是文件，不是文件夹"},
    {"changed", "changed since the scan", "扫描后已被改动"},
    {"mount_point", "a mount point or another disk, never entered", "是挂载点或其他磁盘，不会进入"},
    {"too_few_descriptors", "too few file descriptors free", "可用的文件描述符太少"},
    {"unchecked", "mount points cannot be told apart here, so nothing was entered",
     "此处无法分辨挂载点，因此没有进入"},
};

// Replaces the first mark only; a text without the mark comes back as it was, so callers may offer
// values a template does not use.
std::string put_value(std::string text, std::string_view key, const std::string& value) {
  const std::string mark = "{" + std::string(key) + "}";
  const std::size_t at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}

// Null for an unknown code, which tells scan_failure to look for the reason elsewhere.
const char* reason_text(Language language, std::string_view code) {
  for (const Reason& r : kReasons) {
    if (r.code == code) return language == Language::kChinese ? r.chinese : r.english;
  }
  return nullptr;
}

}  // namespace

Language language_of(const char* lc_all, const char* lc_messages, const char* lang) {
  for (const char* name : {lc_all, lc_messages, lang}) {
    // The first non-empty name decides, even if it is not Chinese: LC_ALL "C" with LANG "zh_CN"
    // gives English.
    if (!name || !*name) continue;
    const std::string_view locale(name);
    // The third character must end the language part, so "zh_TW" matches and a longer code such as
    // "zha" does not.
    const bool chinese =
        locale.substr(0, 2) == "zh" && (locale.size() == 2 || locale[2] == '_' ||
                                        locale[2] == '.' || locale[2] == '@' || locale[2] == '-');
    return chinese ? Language::kChinese : Language::kEnglish;
  }
  return Language::kEnglish;
}

Language user_language() {
  const char* all = std::getenv("LC_ALL");
  const char* messages = std::getenv("LC_MESSAGES");
  const char* lang = std::getenv("LANG");
#ifdef _WIN32
  // language_of answers English for "nothing set" too, so that case has to be told apart before
  // asking it.
  const bool set = (all && *all) || (messages && *messages) || (lang && *lang);
  if (!set) {
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE ? Language::kChinese
                                                                     : Language::kEnglish;
  }
#endif
  return language_of(all, messages, lang);
}

std::string scan_failure(Language language, const std::string& text, const engine::Cause* cause) {
  if (!cause) return text;
  const Words& words = language == Language::kChinese ? kChinese : kEnglish;
  const char* form = nullptr;
  std::string reason;
  if (cause->code == "root_missing") {
    form = words.root_missing;
  } else if (cause->code == "root_unreadable") {
    if (const char* r = reason_text(language, cause->reason)) {
      form = words.root_unreadable_why;
      reason = r;
    } else {
      // No code says why: the system's own words, after the engine's
      // "...: ROOT: ".
      const std::string lead = ": " + cause->path + ": ";
      // With path "/a", a text ending in ": /a: I/O error" gives the reason "I/O error".
      const std::size_t at = text.find(lead);
      if (at != std::string::npos) {
        form = words.root_unreadable_why;
        reason = text.substr(at + lead.size());
      } else {
        form = words.root_unreadable;
      }
    }
  } else if (cause->code == "too_few_descriptors") {
    form = words.too_few_descriptors;
  } else if (cause->code == "invalid_target") {
    form = words.invalid_target;
  }
  if (!form) return text;
  return put_value(put_value(form, "path", cause->path), "reason", reason);
}

std::string cannot_write_report(Language language, const std::string& reason) {
  return (language == Language::kChinese ? kChinese : kEnglish).cannot_write + reason;
}

}  // namespace trovella::cli
