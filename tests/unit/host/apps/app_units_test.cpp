/*
 * Turns systemd unit names into candidate application ids, Exec lines into argument lists and
 * application ids into D-Bus object paths, and compares each result with the one expected. Input
 * that cannot be converted must give an empty list or no path. The table rows and the rejected ids
 * print their input on failure, which tells which one broke.
 */
#include "host/apps/app_units.h"

#include <gtest/gtest.h>

namespace velloro {
namespace {

TEST(AppUnits, UnitNamesGiveTheDesktopEntriesTheyWereStartedFrom) {
  const struct {
    const char* unit;
    // Compared in order: the id with the launcher's prefix kept comes first, then the one without
    // it.
    std::vector<std::string> ids;
  } cases[] = {
      {"app-gnome-org.gnome.Terminal-4242.scope",
       {"gnome-org.gnome.Terminal", "org.gnome.Terminal"}},
      {"app-org.gnome.Terminal-4242.scope", {"org.gnome.Terminal"}},
      {"app-gnome-firefox\\x2desr-1717.scope", {"gnome-firefox-esr", "firefox-esr"}},
      // A launcher that leaves the id's '-' as it is.
      {"app-gnome-firefox-esr-1717.scope", {"gnome-firefox-esr", "firefox-esr"}},
      {"app-flatpak-org.example.Viewer@12345.service",
       {"flatpak-org.example.Viewer", "org.example.Viewer"}},
      {"app-org.example.Viewer.service", {"org.example.Viewer"}},
      {"app-firefox.scope", {}},  // a scope always has its random part
      {"app-bad\\x2.service", {}},
      {"dbus-:1.2-org.gnome.Nautilus@0.service", {}},
      {"app.slice", {}},
      {"init.scope", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unitApplicationIDs(c.unit), c.ids) << c.unit;
  }
}

TEST(AppUnits, ExecLinesBecomeArgumentsWithoutFilesOrAShell) {
  const struct {
    // %i becomes two arguments, --icon and the entry's icon, while %c is filled in inside its own
    // argument. An open quote, an unknown code or a lone % voids the whole line.
    const char* exec;
    std::vector<std::string> arguments;
  } cases[] = {
      {"gnome-text-editor %U", {"gnome-text-editor"}},
      {"/usr/bin/app --new-window %u", {"/usr/bin/app", "--new-window"}},
      {"\"/opt/My App/run\" \"two words\" a\\ b", {"/opt/My App/run", "two words", "a\\", "b"}},
      {"run \"say \\\"hi\\\" \\$HOME\"", {"run", "say \"hi\" $HOME"}},
      {"app %i --title=%c 100%%", {"app", "--icon", "org.example.Icon", "--title=Example", "100%"}},
      // A shell's syntax is only text to the program.
      {"app ; rm -rf ~ $(id) `id`", {"app", ";", "rm", "-rf", "~", "$(id)", "`id`"}},
      {"app %F %D %N %k %v %m", {"app"}},
      {"", {}},
      {"app \"unterminated", {}},
      {"app %x", {}},
      {"app %", {}},
  };
  DesktopEntry entry;
  entry.name = "Example";
  entry.icon = "org.example.Icon";
  for (const auto& c : cases) {
    entry.exec = c.exec;
    EXPECT_EQ(launchArguments(entry), c.arguments) << c.exec;
  }
}

TEST(AppUnits, ActivatableApplicationsHaveTheirObjectPath) {
  EXPECT_EQ(applicationObjectPath("org.gnome.TextEditor"), "/org/gnome/TextEditor");
  EXPECT_EQ(applicationObjectPath("org.example.my-app"), "/org/example/my_app");
  // One element alone, an empty element, a leading digit, a space or a slash each rule out a path.
  for (const char* id : {"firefox", "org..example", "org.1example", "org.exa mple", "org/x", ""}) {
    EXPECT_FALSE(applicationObjectPath(id)) << id;
  }
}

}  // namespace
}  // namespace velloro
