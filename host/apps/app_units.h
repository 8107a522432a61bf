#pragma once

// What the systemd user manager's units say about launched applications. Desktops start each
// application in a unit of its own, named after its desktop entry:
// app[-<launcher>]-<id>-<random>.scope or app[-<launcher>]-<id>[@<random>].service, with the
// id's '-' written as \x2d.

#include <optional>
#include <string>
#include <vector>

#include "host/apps/desktop_entries.h"
#include "kit/wire/control.h"

namespace velloro {

// The desktop-file ids a unit may name, best first: the whole middle part, then the part after
// a launcher (launchers that leave '-' unescaped make the two differ). Empty for other units.
std::vector<std::string> unitApplicationIDs(const std::string& unit);

// The entry's Exec line as the program and its arguments, with the field codes that stand for
// files and addresses dropped (the application opens as if started from a menu). Empty when
// the line is empty or malformed.
std::vector<std::string> launchArguments(const DesktopEntry& entry);

// org.freedesktop.Application's object path of a D-Bus activatable application, or nothing
// when the id is not a bus name.
std::optional<std::string> applicationObjectPath(const std::string& id);

// Sorted by name, locale-aware and case-insensitive.
void sortByName(std::vector<AppInfo>& apps);

}  // namespace velloro
