/*
 * Reads desktop entries from the data folders into a list, matches windows against that list and
 * looks up icon files. Loading walks the folders in order of precedence, parses each new id's file
 * and keeps the usable applications. Matching then works on the loaded list alone, going from the
 * most exact clue to the loosest. The icon lookup does go to the disk on each call, and rereads
 * the environment through the same folder list that loading uses.
 */
#include "host/apps/desktop_entries.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace velloro {
namespace {

namespace fs = std::filesystem;

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An unknown escape loses its backslash and a backslash at the very end stays. For Exec this is
// the first of two rounds: `\\$` in the file becomes `\$` here, and launchArguments makes it `$`
// inside quotes.
std::string unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += value[i];
    }
  }
  return out;
}

// "de_DE.UTF-8@euro" -> "de_DE@euro", "de_DE", "de@euro", "de": the desktop-entry lookup order.
std::vector<std::string> localeKeys(const std::string& locale) {
  std::string lang = locale, country, modifier;
  // The modifier is cut off before the codeset, since cutting at the '.' first would throw it away
  // too. `modifier` keeps its '@' and `country` its '_', so the keys below are plain
  // concatenations.
  if (auto at = lang.find('@'); at != std::string::npos) {
    modifier = lang.substr(at);
    lang.resize(at);
  }
  if (auto dot = lang.find('.'); dot != std::string::npos) lang.resize(dot);
  if (auto underscore = lang.find('_'); underscore != std::string::npos) {
    country = lang.substr(underscore);
    lang.resize(underscore);
  }
  std::vector<std::string> keys;
  // No keys means that readEntry stays with the untranslated Name.
  if (lang.empty() || lang == "C" || lang == "POSIX") return keys;
  if (!country.empty() && !modifier.empty()) keys.push_back(lang + country + modifier);
  if (!country.empty()) keys.push_back(lang + country);
  if (!modifier.empty()) keys.push_back(lang + modifier);
  keys.push_back(lang);
  return keys;
}

// Collects the main group's keys first and judges them afterwards, as keys may come in any order.
// Nothing is returned for an unreadable file, another type, a hidden entry or one without a name.
std::optional<DesktopEntry> readEntry(const fs::path& file, const std::string& id,
                                      const std::vector<std::string>& locales) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> values;
  bool inMain = false;
  for (std::string line; std::getline(in, line);) {
    // Files with CRLF line ends would otherwise keep a '\r' in each value, and the group header
    // would not compare equal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (inMain) break;  // only the first group counts
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    auto value = line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // emplace does not overwrite, so the first of two equal keys counts.
    values.emplace(std::move(key), unescape(value));
  }
  // operator[] gives an empty string for an absent key, so a missing Type is refused and a missing
  // Hidden counts as not hidden.
  if (values["Type"] != "Application" || values["Hidden"] == "true") return std::nullopt;
  DesktopEntry entry;
  entry.id = id;
  entry.name = values["Name"];
  // The keys run from most to least specific, so the first hit is the best translation.
  for (const auto& locale : locales) {
    if (auto found = values.find("Name[" + locale + "]"); found != values.end()) {
      entry.name = found->second;
      break;
    }
  }
  entry.icon = values["Icon"];
  entry.startupWMClass = values["StartupWMClass"];
  entry.exec = values["Exec"];
  entry.dbusActivatable = values["DBusActivatable"] == "true";
  entry.noDisplay = values["NoDisplay"] == "true";
  entry.terminal = values["Terminal"] == "true";
  if (entry.name.empty()) return std::nullopt;
  return entry;
}

}  // namespace

// Only absolute paths are taken. A relative XDG_DATA_HOME counts as unset and falls back to HOME,
// while relative or empty parts of XDG_DATA_DIRS are skipped. The order matters to load, where the
// earlier folder wins.
std::vector<fs::path> dataFolders() {
  std::vector<fs::path> folders;
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome == '/') {
    folders.emplace_back(dataHome);
  } else if (home && *home) {
    folders.push_back(fs::path(home) / ".local/share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
  for (std::string folder; std::getline(list, folder, ':');) {
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
  }
  return folders;
}

DesktopEntries DesktopEntries::load(const std::string& locale) {
  DesktopEntries result;
  const auto locales = localeKeys(locale);
  std::set<std::string> seen;
  for (const auto& folder : dataFolders()) {
    const auto applications = folder / "applications";
    std::error_code error;
    auto options = fs::directory_options::skip_permission_denied;
    // The error_code forms are used throughout, so a data folder without applications/ is passed
    // over instead of throwing.
    for (fs::recursive_directory_iterator it(applications, options, error), end;
         !error && it != end; it.increment(error)) {
      // Entries directly in applications/ have depth 0. Folders at depth 4 are no longer entered,
      // so a/b/c/d/x.desktop is the deepest file read.
      if (it.depth() > 3) it.disable_recursion_pending();
      const auto& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
      // The desktop-file id: the path below applications/ with '-' for '/'.
      auto id = fs::relative(path, applications, error).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      // The id is taken before the file is parsed. A user's copy with Hidden=true therefore yields
      // no entry itself and also keeps the system's copy out.
      if (!seen.insert(id).second) continue;
      if (auto entry = readEntry(path, id, locales)) result.entries.push_back(std::move(*entry));
    }
  }
  return result;
}

// The pointer leads into `entries`, so it holds only while this object lives and the vector is not
// changed. It is null when nothing matches.
const DesktopEntry* DesktopEntries::match(const WindowIdentity& window) const {
  auto find = [&](auto&& predicate) -> const DesktopEntry* {
    auto found = std::find_if(entries.begin(), entries.end(), predicate);
    return found == entries.end() ? nullptr : &*found;
  };
  if (!window.applicationID.empty()) {
    if (auto* entry = find([&](const DesktopEntry& e) { return e.id == window.applicationID; })) {
      return entry;
    }
  }
  for (const auto* name : {&window.className, &window.instance}) {
    // An entry without StartupWMClass has an empty string there, which an empty window name would
    // match.
    if (name->empty()) continue;
    if (auto* entry = find([&](const DesktopEntry& e) { return e.startupWMClass == *name; })) {
      return entry;
    }
  }
  // This looser pass starts only after class and instance have both failed against StartupWMClass.
  // Case is ignored here: class "Kate" finds "org.kde.kate" by its last part, "kate".
  for (const auto* name : {&window.className, &window.instance}) {
    if (name->empty()) continue;
    if (auto* entry = find([&](const DesktopEntry& e) {
          if (sameText(e.id, *name)) return true;
          const auto dot = e.id.rfind('.');
          return dot != std::string::npos && sameText(e.id.substr(dot + 1), *name);
        })) {
      return entry;
    }
  }
  return nullptr;
}

std::optional<fs::path> findIconFile(const std::string& icon) {
  if (icon.empty()) return std::nullopt;
  std::error_code error;
  if (icon.front() == '/') {
    const fs::path path(icon);
    // An absolute path is final: if it is not an existing PNG, the theme folders are not tried.
    if (path.extension() == ".png" && fs::is_regular_file(path, error)) return path;
    return std::nullopt;
  }
  // The name is appended to folder paths below, so one containing a '/' is refused.
  if (icon.find('/') != std::string::npos) return std::nullopt;
  // A name given with its extension, as some entries do, is still a theme name.
  auto name = icon;
  for (const char* extension : {".png", ".svg", ".xpm"}) {
    // The size test keeps a name that is nothing but an extension from becoming empty.
    if (name.size() > 4 && name.ends_with(extension)) name.resize(name.size() - 4);
  }
  std::vector<fs::path> bases;
  if (const char* home = std::getenv("HOME"); home && *home) {
    bases.push_back(fs::path(home) / ".icons");
  }
  const auto folders = dataFolders();
  for (const auto& folder : folders) bases.push_back(folder / "icons");
  // Sizes at or above 64 first (scaled down), then the larger of the smaller ones.
  for (const char* size : {"64x64", "72x72", "96x96", "128x128", "256x256", "512x512", "48x48",
                           "32x32", "24x24", "22x22", "16x16"}) {
    for (const auto& base : bases) {
      auto path = base / "hicolor" / size / "apps" / (name + ".png");
      if (fs::is_regular_file(path, error)) return path;
    }
  }
  for (const auto& folder : folders) {
    auto path = folder / "pixmaps" / (name + ".png");
    if (fs::is_regular_file(path, error)) return path;
  }
  return std::nullopt;
}

}  // namespace velloro
