// velloro: talk to a Velloro host the way a paired phone does.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/velloro/commands.h"

namespace {

// A row of the subcommand table: `name` has to match the typed word exactly, and what `run`
// returns becomes the exit code of the process.
struct Entry {
  std::string_view name;
  std::string_view summary;
  velloro::tool::Subcommand run;
};

// One line per subcommand.
constexpr Entry kSubcommands[] = {
    {"pair", "pair with a host from its invitation (URL, or host, port and code)",
     velloro::tool::pair},
    {"pairings", "list the stored pairings", velloro::tool::pairings},
    {"unpair", "sign off from a host and forget its pairing", velloro::tool::unpair},
    {"reach", "check which of a host's addresses answer", velloro::tool::reach},
    {"send", "send commands over a quick connection", velloro::tool::send},
    {"send-files", "send files into the host's Downloads", velloro::tool::sendFiles},
    {"session", "open a session: replies on stdout, commands and input from stdin",
     velloro::tool::session},
    {"watch", "watch the host's screen", velloro::tool::watch},
    {"view", "see and control the host in a window", velloro::tool::view},
};

// Takes the stream because help that was asked for goes to stdout, while help shown for a missing
// subcommand goes to stderr.
void printHelp(std::ostream& out) {
  out << "usage: velloro SUBCOMMAND [OPTIONS] [ARGUMENTS]\n\n"
         "Talks to a Velloro host as a paired phone would.\n\nSubcommands:\n";
  for (const Entry& entry : kSubcommands) {
    // Pads names to a column of 12: "pair" gets 8 spaces, "send-files" 2. Capping the length at 11
    // leaves at least one space and keeps the unsigned subtraction from wrapping.
    out << "  " << entry.name << std::string(12 - std::min<std::size_t>(entry.name.size(), 11), ' ')
        << entry.summary << "\n";
  }
  out << "\n`velloro SUBCOMMAND --help` describes one subcommand; `velloro --version` prints the\n"
         "version.\n"
         "Pairings are kept in the desktop's secret store (Secret Service), else in\n"
         "$XDG_DATA_HOME/velloro/secrets/ (default ~/.local/share).\n\n"
         "Exit codes: 0 done, 1 local failure, 2 bad arguments, 3 no pairing, 4 turned down by\n"
         "the host (its rules, or this device's key), 5 no answer in time, 6 no connection\n"
         "(nothing listens there, no route) or the connection closed, 7 session taken over.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before argv[1] is read. A bare call counts as a usage error, unlike --help.
  if (argc < 2) {
    printHelp(std::cerr);
    return velloro::tool::exitUsage;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    printHelp(std::cout);
    return velloro::tool::exitOk;
  }
  if (name == "--version") {
    std::cout << "velloro " << VELLORO_VERSION << "\n";
    return velloro::tool::exitOk;
  }
  for (const Entry& entry : kSubcommands) {
    // Skips the program and subcommand names. With nothing after them both pointers are equal and
    // the list is empty.
    if (entry.name == name) return entry.run(velloro::tool::Args(argv + 2, argv + argc));
  }
  std::cerr << "velloro: unknown subcommand \"" << name << "\"; see `velloro --help`.\n";
  return velloro::tool::exitUsage;
}
