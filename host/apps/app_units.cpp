/*
 * Takes application ids out of systemd unit names, splits Exec lines into arguments, turns ids
 * into D-Bus object paths and puts application lists in name order. The functions share no state
 * and do not call one another. Unit names are cut apart while still escaped, and the pieces are
 * decoded afterwards. A malformed Exec line or id gives an empty result, not a partial one.
 */
#include "host/apps/app_units.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace velloro {
namespace {

// systemd's \xNN escapes.
std::optional<std::string> unescapeUnit(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // One malformed escape rejects the whole text. The length test comes first, so the three
    // characters read after the backslash exist.
    if (i + 3 >= text.size() || text[i + 1] != 'x' ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
    // Together with the loop's own step this passes the four characters of the escape: "a\x2db"
    // gives "a-b".
    i += 3;
  }
  return out;
}

// An empty element fails, so ids such as "a..b" or "a." are refused by the caller.
bool busNameElement(const std::string& element) {
  if (element.empty() || std::isdigit(static_cast<unsigned char>(element[0]))) return false;
  return std::all_of(element.begin(), element.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

}  // namespace

// The cuts are made on the escaped text, where an id's own '-' is still \x2d and cannot be taken
// for a separator. "app-gnome-org.kde.kate-12.scope" leaves "gnome-org.kde.kate", which gives that
// and then "org.kde.kate".
std::vector<std::string> unitApplicationIDs(const std::string& unit) {
  std::string middle;
  if (!unit.starts_with("app-")) return {};
  if (unit.ends_with(".scope")) {
    middle = unit.substr(4, unit.size() - 4 - 6);
    // A scope always ends in its random part.
    const auto dash = middle.rfind('-');
    if (dash == std::string::npos) return {};
    middle.resize(dash);
  } else if (unit.ends_with(".service")) {
    middle = unit.substr(4, unit.size() - 4 - 8);
    if (const auto at = middle.find('@'); at != std::string::npos) middle.resize(at);
  } else {
    return {};
  }
  std::vector<std::string> ids;
  const auto add = [&ids](const std::string& escaped) {
    auto id = unescapeUnit(escaped);
    // A piece that cannot be decoded, is empty or is already listed is left out without affecting
    // the other.
    if (id && !id->empty() && std::find(ids.begin(), ids.end(), *id) == ids.end()) {
      ids.push_back(*id);
    }
  };
  add(middle);
  if (const auto dash = middle.find('-'); dash != std::string::npos) add(middle.substr(dash + 1));
  return ids;
}

// Splits in one pass. `inWord` is kept apart from `current` so that an empty pair of quotes still
// yields an empty argument. Field codes count only outside quotes; inside, '%' is an ordinary
// character.
std::vector<std::string> launchArguments(const DesktopEntry& entry) {
  std::vector<std::string> arguments;
  std::string current;
  bool inWord = false, quoted = false;
  const std::string& exec = entry.exec;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1])) {
        current += exec[++i];
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inWord) arguments.push_back(std::move(current));
      current.clear();
      inWord = false;
      continue;
    }
    if (c == '"') {
      quoted = inWord = true;
      continue;
    }
    if (c != '%') {
      current += c;
      inWord = true;
      continue;
    }
    if (i + 1 == exec.size()) return {};
    switch (const char code = exec[++i]) {
      case '%':
        current += '%';
        inWord = true;
        break;
      case 'i':
        // The icon as two arguments of its own, where the entry has one.
        if (!entry.icon.empty()) {
          if (inWord) arguments.push_back(std::move(current));
          arguments.push_back("--icon");
          arguments.push_back(entry.icon);
          current.clear();
          inWord = false;
        }
        break;
      case 'c':
        // The name joins the current word unsplit, so its spaces do not make further arguments.
        current += entry.name;
        inWord = true;
        break;
      // A dropped code leaves `inWord` alone: a lone %U adds no argument, while "--file=%f" still
      // yields "--file=".
      default:
        // Files, addresses and the entry's location: none are given.
        if (!std::strchr("fFuUdDnNvmk", code)) return {};
    }
  }
  if (quoted) return {};
  if (inWord) arguments.push_back(std::move(current));
  return arguments;
}

// Each element is checked before '-' becomes '_', the one change needed for a valid path:
// "org.kde.my-app" gives "/org/kde/my_app".
std::optional<std::string> applicationObjectPath(const std::string& id) {
  if (id.empty() || id.size() > 255 || id.find('.') == std::string::npos) return std::nullopt;
  std::string path = "/";
  std::size_t start = 0;
  while (true) {
    const auto dot = id.find('.', start);
    const std::string element = id.substr(start, dot - start);
    if (!busNameElement(element)) return std::nullopt;
    std::string part = element;
    std::replace(part.begin(), part.end(), '-', '_');
    path += part;
    if (dot == std::string::npos) break;
    path += '/';
    start = dot + 1;
  }
  return path;
}

void sortByName(std::vector<AppInfo>& apps) {
  UErrorCode status = U_ZERO_ERROR;
  // The "C" locale's collation orders all capitals first; the root order is the neutral one.
  icu::Locale locale;
  if (std::strcmp(locale.getVariant(), "POSIX") == 0) locale = icu::Locale::getRoot();
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  // Without a collator the list keeps the order it came in.
  if (!U_SUCCESS(status) || !collator) return;
  collator->setStrength(icu::Collator::SECONDARY);  // case does not count
  // Names that compare equal, such as "Files" and "files", keep their relative order.
  std::stable_sort(apps.begin(), apps.end(), [&](const AppInfo& a, const AppInfo& b) {
    UErrorCode error = U_ZERO_ERROR;
    return collator->compare(icu::UnicodeString::fromUTF8(a.name),
                             icu::UnicodeString::fromUTF8(b.name), error) == UCOL_LESS;
  });
}

}  // namespace velloro
