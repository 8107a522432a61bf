// The short subcommands: each is one quick connection (or none).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <variant>

#include "kit/security/device_proof.h"
#include "kit/wire/control.h"
#include "tools/velloro/commands.h"

namespace velloro::tool {
namespace {

// Subcommands call this before looking at `error`, so a --help that was read before a bad option
// still prints the help and exits with 0.
bool wantsHelp(const Parsed& parsed, std::string_view text) {
  if (parsed.help) std::cout << text;
  return parsed.help;
}

// Turns one asynchronous call into a blocking one. `start` has to queue its work on `io` and see
// that the callback runs before io.run() comes back, because the result is dereferenced without a
// check. Result does not follow from the arguments, so callers name it.
template <class Result, class Start>
Result runOne(Start start) {
  asio::io_context io;
  std::optional<Result> result;
  // The callback refers to a local variable, which works because io.run() finishes within this
  // function.
  start(io, [&](Result r) { result = std::move(r); });
  io.run();
  return std::move(*result);
}

// "12.3 MB": decimal units, as file managers show sizes.
std::string byteCount(std::uintmax_t bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at TB, so larger sizes just get longer numbers. 999 stays "999 B", 1000 becomes "1.0
  // kB", and 12,345,678 is divided twice to give "12.3 MB".
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

// Members are picked by hand and the key is not among them. A new field of Pairing shows up in the
// output only when it is added here.
nlohmann::json describe(const Pairing& pairing) {
  nlohmann::json out = {
      {"id", pairing.id}, {"name", pairing.name}, {"hosts", pairing.hosts}, {"port", pairing.port}};
  if (pairing.device) out["device"] = *pairing.device;
  return out;
}

// The name a command travels under ("wake" for cmd::Wake).
std::string nameOf(const HostCommand& command) {
  // A command is encoded as an object with a single member whose key is the name, so {"wake":{}}
  // gives "wake". Other shapes fall back on a neutral word, as the result is used in messages.
  auto value = nlohmann::json::parse(encodeJSON(command), nullptr, false);
  return value.is_object() && value.size() == 1 ? value.begin().key() : std::string("command");
}

template <std::size_t... I>
std::set<std::string> commandNames(std::index_sequence<I...>) {
  // Builds a default value of each alternative in the variant and asks for its name. New commands
  // are thus picked up without a second list, but each alternative has to be
  // default-constructible.
  return {nameOf(HostCommand(std::variant_alternative_t<I, HostCommand>{}))...};
}

// Every command name the host reads.
const std::set<std::string>& knownCommands() {
  // Built on the first call and kept, since the set of names is fixed when the program is
  // compiled.
  static const std::set<std::string> names =
      commandNames(std::make_index_sequence<std::variant_size_v<HostCommand>>());
  return names;
}

// The command in `text`, or why it is none.
Expected<HostCommand, std::string> commandOf(const std::string& text) {
  // The checks go from coarse to fine, so that the message names the first thing wrong: not JSON,
  // not an object with one member, an unknown name, and last a known name whose contents do not
  // decode.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return unexpected("not JSON: " + text);
  if (!value.is_object() || value.size() != 1) {
    return unexpected(text + " is not a command: a command is an object with one member, " +
                      R"(such as {"wake":{}})");
  }
  const std::string name = value.begin().key();
  // Asked before decoding, so that a mistyped name is reported as unknown rather than as a badly
  // written command.
  if (!knownCommands().count(name)) {
    return unexpected("unknown command \"" + name + "\" (in " + text + ")");
  }
  auto command = decodeHostCommand(toBytes(text));
  if (!command)
    return unexpected("the command \"" + name + "\" is not written as the host reads it: " +
                      command.error() + " (in " + text + ")");
  return *command;
}

std::optional<std::uint16_t> portNumber(const std::string& text) {
  // Digits only and at most five of them, so std::stoul below cannot throw: the largest value is
  // 99999. Signs and spaces are refused as well.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned long value = std::stoul(text);
  // Five digits can still exceed 16 bits: 70000 would become 4464 in the cast below.
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

constexpr std::string_view kPairHelp = R"(usage: velloro pair URL [--phone-name NAME] [--timeout S]
       velloro pair --host HOST [--host HOST2 ...] --port PORT --code CODE [--name NAME]
                    [--phone-name NAME] [--timeout S]

Pairs with a host while it shows its pairing code. Give the invitation URL
(velloro://pair?...) the host shows as a QR code, or type in what it shows: one or more
addresses (--host), the port (--port) and the code (--code). --name is the host's name for a
typed-in invitation (default "Mac"; the host's own name is used then). --phone-name is the
name the host shows for this device (default: this machine's name).

Velloro Host shows a pairing code in its window ("Show pairing code"), or on its terminal with
--show-code (type s there for a new one). A code works once and for ten minutes.

The new pairing, with its device key, is kept in the secret store; an earlier pairing with
the same host is replaced on the host and here. Default time-out 10 seconds. Exit codes:
0 paired, 2 not an invitation, 4 the code was not accepted, 5 no answer in time, 6 nothing
takes pairing codes there (the code was used or expired, the port is wrong, or the host is
not running).
)";

// Why quick commands did not go through: no connection, not allowed from away, or the
// connection failing while sending.
int commandsFailed(const QuickLink::CommandsOutcome& outcome, QuickLink::Timeout timeout,
                   const Pairing& pairing) {
  // Recorded attempts mean that no connection came about, so their outcomes decide the code.
  // Without them the problem text is the source.
  if (!outcome.attempts.empty()) {
    const NoConnection why = noConnection(outcome.attempts, timeout, pairing);
    return fail(why.code, why.message);
  }
  // The exit code hangs on the words "from away" in the problem text. If that wording changes, the
  // case falls to exitConnectionLost.
  const bool away = outcome.problem.find("from away") != std::string::npos;
  return fail(away ? exitRefused : exitConnectionLost, outcome.problem);
}

// Ends those pairing failures for which a new code is the way forward. Mere time-outs leave it
// out.
constexpr std::string_view kNewCode =
    "To pair, show a new pairing code in Velloro Host's window or terminal and use that one.";

int pairingFailed(const Pairing& invitation, const QuickLink::EnrollOutcome& outcome,
                  QuickLink::Timeout timeout) {
  using Outcome = QuickLink::Attempt::Outcome;
  const auto& attempts = outcome.attempts;
  const std::string port = std::to_string(invitation.port);
  // Has to come before the all_of below, which is true for an empty list and would report a
  // time-out.
  if (attempts.empty()) {
    return fail(exitRefused, "pairing failed: " + outcome.problem + ". " + std::string(kNewCode));
  }
  auto any = [&](Outcome which) {
    return std::any_of(attempts.begin(), attempts.end(),
                       [&](const auto& attempt) { return attempt.outcome == which; });
  };
  const std::string where = "(" + QuickLink::describeAttempts(attempts, timeout) + ")";
  // One address that turned the code down is enough, whatever the others did, because it shows
  // that something answered there.
  if (any(Outcome::rejected) || any(Outcome::closed)) {
    return fail(exitRefused, "pairing failed: the host did not accept the code " + where +
                                 ". The code may be mistyped or no longer the one shown, or " +
                                 port + " is the session port, not the pairing port. " +
                                 std::string(kNewCode));
  }
  // A time-out needs every address to be still pending. One pending and one that failed at once go
  // on to the last message, with exit code 6.
  if (std::all_of(attempts.begin(), attempts.end(),
                  [](const auto& attempt) { return attempt.outcome == Outcome::pending; })) {
    return fail(exitTimedOut,
                "pairing failed: no answer " + where + ". " + runningHint(invitation.hosts));
  }
  return fail(exitConnectionLost,
              "pairing failed: nothing takes a pairing code on port " + port + " " + where +
                  ". The host listens for pairing only while it shows a code, and a code works "
                  "once and for ten minutes: this one was used or has expired, or " +
                  port + " is not the pairing port. " + runningHint(invitation.hosts) + " " +
                  std::string(kNewCode));
}

}  // namespace

// Gets an invitation from a URL or from typed options, enrols with the host, then stores the
// result as the most recent pairing. Input errors are found before anything is sent.
int pair(const Args& args) {
  Parsed p = parse(args, {"--host", "--port", "--code", "--name", "--phone-name", "--timeout"});
  if (wantsHelp(p, kPairHelp)) return exitOk;
  if (!p.error.empty()) return usageError("pair", p.error);
  auto timeout = timeoutOf(p);
  if (!timeout) return exitUsage;

  std::optional<Pairing> invitation;
  if (!p.positional.empty()) {
    if (p.positional.size() > 1 || p.values.count("--host") || p.values.count("--code")) {
      return usageError("pair", "give either an invitation URL or --host, --port and --code");
    }
    invitation = Pairing::fromURL(p.positional[0]);
    // A URL can be readable as a pairing and still not be an invitation, so both are checked, and
    // invitationProblem supplies the reason for either.
    if (!invitation || !isInvitation(*invitation)) {
      return fail(exitUsage, "that is not a pairing invitation URL: " +
                                 invitationProblem(p.positional[0]) + ".");
    }
  } else {
    // Reads the full list behind --host, because value() would give only the last address.
    auto hosts = p.values.count("--host") ? p.values.at("--host") : std::vector<std::string>{};
    auto port = p.value("--port");
    auto code = p.value("--code");
    if (hosts.empty() || !port || !code) {
      return usageError("pair", "an invitation URL, or --host, --port and --code, is needed");
    }
    auto portValue = portNumber(*port);
    if (!portValue) return usageError("pair", "--port needs a number from 0 to 65535");
    invitation = Pairing::manual(p.value("--name").value_or(""), hosts, *portValue, *code);
    if (!invitation) {
      // Pairing::manual does not say why it refused. If the code itself has no problem, the host
      // list is blamed.
      const std::string problem = codeProblem(*code);
      return fail(exitUsage,
                  problem.empty() ? "every --host is empty; give a host address." : problem + ".");
    }
  }

  // The store is read before the host is contacted: a code works once, and an unreadable store
  // should not use it up.
  auto stored = loadPairings();
  if (!stored) return fail(exitFailure, "the stored pairings could not be read.");
  // An earlier pairing with the same host id goes along with the enrolment, so that the host can
  // replace it.
  std::optional<Pairing> earlier;
  for (const Pairing& pairing : *stored) {
    if (pairing.id == invitation->id) earlier = pairing;
  }
  std::string phoneName = p.value("--phone-name").value_or(machineName());

  auto outcome = runOne<QuickLink::EnrollOutcome>([&](asio::io_context& io, auto done) {
    QuickLink::enrollWithOutcome(io, *invitation, phoneName, earlier, QuickLink::Timeout(*timeout),
                                 done);
  });
  auto& result = outcome.pairing;
  if (!result) return pairingFailed(*invitation, outcome, QuickLink::Timeout(*timeout));
  // Compares with the id in the result rather than the one in the invitation. Removing old entries
  // first avoids duplicates, and appending makes this pairing the default of choosePairing.
  std::erase_if(*stored, [&](const Pairing& pairing) { return pairing.id == result->id; });
  stored->push_back(*result);
  // By now the host has accepted the device, so the message says that only the storing failed.
  if (!savePairings(*stored)) {
    return fail(exitFailure, "the host paired this device, but the pairing could not be stored.");
  }
  std::cout << "Paired with " << result->name << " (host id " << result->id << ").\n";
  return exitOk;
}

int pairings(const Args& args) {
  Parsed p = parse(args, {});
  if (wantsHelp(p, R"(usage: velloro pairings

Lists the stored pairings, most recent last, one JSON object per line with "id", "name",
"hosts", "port" and "device". Keys are never shown.
)")) {
    return exitOk;
  }
  if (!p.error.empty() || !p.positional.empty())
    return usageError("pairings", "takes no arguments");
  auto stored = loadPairings();
  if (!stored) return fail(exitFailure, "the stored pairings could not be read.");
  // The remark goes to stderr and the exit code stays 0, so scripts reading stdout see an empty
  // list.
  if (stored->empty()) {
    say("no pairings stored; pair with `velloro pair`.");
    return exitOk;
  }
  for (const Pairing& pairing : *stored) std::cout << describe(pairing).dump() << "\n";
  return exitOk;
}

// The host is told first and the pairing removed afterwards, since the command is signed with the
// pairing's key. After a failure without --force the key is still there for another try.
int unpair(const Args& args) {
  Parsed p = parse(args, {"--host-id", "--timeout"}, {"--force"});
  if (wantsHelp(p, R"(usage: velloro unpair [--host-id ID] [--force] [--timeout S]

Asks the host to forget this device (the signed `forget` command with pairing: true), then
removes the pairing here. Without --host-id, the most recent pairing. When the host cannot be
told, the pairing is kept unless --force is given.
)")) {
    return exitOk;
  }
  if (!p.error.empty() || !p.positional.empty())
    return usageError("unpair", p.error.empty() ? "takes no arguments" : p.error);
  auto timeout = timeoutOf(p);
  if (!timeout) return exitUsage;
  int code = exitOk;
  auto pairing = choosePairing(p, code);
  if (!pairing) return code;

  // A pairing stored without a device id uses the legacy one. Command and proof have to carry the
  // same id.
  const std::string device = pairing->device.value_or(std::string(legacyDeviceID));
  HostCommand forget = cmd::Forget{
      device, DeviceProof::make(DeviceProof::Purpose::forget, pairing->key, device), true};
  auto outcome = runOne<QuickLink::CommandsOutcome>([&](asio::io_context& io, auto done) {
    QuickLink::sendCommandsWithOutcome(io, *pairing, {forget}, false, QuickLink::Timeout(*timeout),
                                       done);
  });
  const bool sent = outcome.sent;
  // With --force a failed send is passed over here and mentioned only after the local removal has
  // worked.
  if (!sent && !p.has("--force")) {
    const int code = commandsFailed(outcome, QuickLink::Timeout(*timeout), *pairing);
    say("the host could not be told, so the pairing is kept; --force removes it here anyway.");
    return code;
  }
  // choosePairing handed out a single pairing, but saving replaces the whole list, so the list is
  // loaded again.
  auto stored = loadPairings();
  if (!stored) return fail(exitFailure, "the stored pairings could not be read.");
  std::erase_if(*stored, [&](const Pairing& other) { return other.id == pairing->id; });
  if (!savePairings(*stored)) return fail(exitFailure, "the pairing could not be removed here.");
  if (!sent) say("the host was not told; the pairing is removed here only.");
  std::cout << "Unpaired from " << pairing->name << ".\n";
  return exitOk;
}

// Probes the addresses together and prints one line for each, in the order they were given.
int reach(const Args& args) {
  Parsed p = parse(args, {"--host-id", "--timeout"});
  if (wantsHelp(p, R"(usage: velloro reach [--host-id ID] [--timeout S] [HOST ...]

Tries each address of the pairing (or the HOSTs given) and prints one JSON line per address:
{"host", "reach": "reached"|"noAnswer"|"refused", "remote" (when the host said whether this
device may connect from away), "hosts" (the addresses the host offers), "home", "tunnel",
"route"}. Exit code 0 when some address was reached, 5 when none answered in time, else 6.
Default time-out 10 seconds per address.
)")) {
    return exitOk;
  }
  if (!p.error.empty()) return usageError("reach", p.error);
  auto timeout = timeoutOf(p);
  if (!timeout) return exitUsage;
  int code = exitOk;
  // A pairing is needed even when hosts are named on the command line, because it is passed to
  // each probe.
  auto pairing = choosePairing(p, code);
  if (!pairing) return code;
  std::vector<std::string> hosts = p.positional.empty() ? pairing->hosts : p.positional;

  asio::io_context io;
  // Sized up front because each callback writes to its own index. The output then follows the
  // order of the hosts, not that of the answers.
  std::vector<std::optional<ReachAnswer>> answers(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // The index is captured by value, since the loop has moved on by the time an answer arrives.
    // The probes share one io_context and wait together in io.run() below.
    QuickLink::reach(io, hosts[i], *pairing, QuickLink::Timeout(*timeout),
                     [&answers, i](ReachAnswer answer) { answers[i] = std::move(answer); });
  }
  io.run();
  bool reached = false, refused = false;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Relies on each probe having delivered an answer, a time-out included, before io.run() came
    // back.
    const ReachAnswer& a = *answers[i];
    nlohmann::json line = {{"host", hosts[i]}, {"home", a.home}, {"tunnel", a.tunnel}};
    switch (a.reach.kind) {
      case Reach::Case::reached:
        line["reach"] = "reached";
        reached = true;
        break;
      case Reach::Case::noAnswer:
        line["reach"] = "noAnswer";
        break;
      case Reach::Case::refused:
        line["reach"] = "refused";
        refused = true;
        break;
    }
    // These members are printed only when known, so a missing "remote" differs from false.
    if (a.reach.remote) line["remote"] = *a.reach.remote;
    if (a.hosts) line["hosts"] = *a.hosts;
    if (a.route) line["route"] = *a.route;
    std::cout << line.dump() << "\n";
  }
  // One reached address is enough for 0. Otherwise one refusal outranks silence: refused plus
  // noAnswer gives 6, and noAnswer throughout gives 5.
  if (reached) return exitOk;
  say((refused ? "no address of " + pairing->name + " took the connection. "
               : "no address of " + pairing->name + " answered in time. ") +
      runningHint(hosts));
  return refused ? exitConnectionLost : exitTimedOut;
}

int send(const Args& args) {
  Parsed p = parse(args, {"--host-id", "--timeout"}, {"--home-only"});
  if (wantsHelp(p,
                R"(usage: velloro send [--host-id ID] [--home-only] [--timeout S] COMMAND-JSON ...

Sends commands over one quick connection, in order. Each COMMAND-JSON is a command as it
travels to the host, e.g. '{"wake":{}}', '{"openURL":{"_0":"https://example.org"}}',
'{"setClipboard":{"text":"hi","paste":false}}', '{"system":{"_0":"lock"}}'.
A quick connection carries only setClipboard, unlock, system, openURL, forget, sleepDisplay
and wake; use `velloro session` for the others. --home-only uses only a home-network path.
Prints what it sent. Exit codes: 0 sent, 2 not a command, 4 not allowed from away or this
device's key not accepted, 5 no answer in time, 6 no connection (nothing listens there).
)")) {
    return exitOk;
  }
  if (!p.error.empty()) return usageError("send", p.error);
  if (p.positional.empty()) return usageError("send", "at least one COMMAND-JSON is needed");
  auto timeout = timeoutOf(p);
  if (!timeout) return exitUsage;
  std::vector<HostCommand> commands;
  // The commands are checked before a pairing is chosen or a connection opened, so a mistake in
  // the third keeps the first two from being sent.
  for (const std::string& text : p.positional) {
    auto command = commandOf(text);
    if (!command) return fail(exitUsage, command.error() + "; see `velloro send --help`");
    // A well-formed command may still be one that a quick connection does not carry, so it is
    // turned away here instead of being sent without effect.
    if (!carriedOnSideChannel(*command)) {
      return fail(exitUsage, "the host does not carry out " + nameOf(*command) +
                                 " on a quick connection; use `velloro session`.");
    }
    commands.push_back(*command);
  }
  int code = exitOk;
  auto pairing = choosePairing(p, code);
  if (!pairing) return code;
  auto outcome = runOne<QuickLink::CommandsOutcome>([&](asio::io_context& io, auto done) {
    QuickLink::sendCommandsWithOutcome(io, *pairing, commands, p.has("--home-only"),
                                       QuickLink::Timeout(*timeout), done);
  });
  if (!outcome.sent) return commandsFailed(outcome, QuickLink::Timeout(*timeout), *pairing);
  std::string names;
  for (const HostCommand& command : commands) {
    names += (names.empty() ? "" : ", ") + nameOf(command);
  }
  std::cout << "Sent " << names << " to " << pairing->name << ".\n";
  return exitOk;
}

int sendFiles(const Args& args) {
  Parsed p = parse(args, {"--host-id", "--timeout"});
  if (wantsHelp(p, R"(usage: velloro send-files [--host-id ID] [--timeout S] FILE ...

Sends the files over one quick connection; the host saves them in its Downloads folder under
their base names. Exit code 0 when every file was handed to the connection.
)")) {
    return exitOk;
  }
  if (!p.error.empty()) return usageError("send-files", p.error);
  if (p.positional.empty()) return usageError("send-files", "at least one FILE is needed");
  auto timeout = timeoutOf(p);
  if (!timeout) return exitUsage;
  int code = exitOk;
  auto pairing = choosePairing(p, code);
  if (!pairing) return code;
  std::vector<std::filesystem::path> files(p.positional.begin(), p.positional.end());
  std::uintmax_t total = 0;
  for (const auto& file : files) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // A file whose size cannot be read is left out of the total, which serves only the display.
    // Unreadable files are reported through the outcome of the transfer.
    if (!ec) total += size;
  }
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const auto started = std::chrono::steady_clock::now();
  auto lastShown = started;
  std::uintmax_t done = 0, doneBefore = 0;
  std::size_t current = 0;
  // Receives the bytes sent of one file and turns them into a sum over all files. The third
  // argument is not used.
  auto progress = [&](std::size_t index, std::uintmax_t sent, std::uintmax_t) {
    // On a new index the sum so far becomes the base. After a first file of 100 bytes, 20 bytes of
    // the second give 100 + 20 = 120.
    if (index != current) {
      doneBefore = done;
      current = index;
    }
    // Updated before the early return below, so that the sum stays right when nothing is drawn.
    done = doneBefore + sent;
    const auto now = std::chrono::steady_clock::now();
    // Draws at most five times a second, and not at all when stderr is no terminal, which keeps
    // control characters out of log files.
    if (!terminal || now - lastShown < std::chrono::milliseconds(200)) return;
    lastShown = now;
    const double elapsed = std::chrono::duration<double>(now - started).count();
    // The carriage return draws over the previous line, and the trailing spaces cover what a
    // longer one left behind. The rate is the average since the start, connecting included.
    std::fprintf(stderr, "\r%s  %s of %s  %s/s   ", files[index].filename().c_str(),
                 byteCount(done).c_str(), byteCount(total).c_str(),
                 byteCount(static_cast<std::uintmax_t>(elapsed > 0 ? done / elapsed : 0)).c_str());
  };
  // `progress` refers to the counters above, which outlive the transfer because runOne blocks
  // until it has finished.
  FilesOutcome outcome = runOne<FilesOutcome>([&](asio::io_context& io, auto finished) {
    QuickLink::sendFiles(io, *pairing, files, QuickLink::Timeout(*timeout), finished,
                         QuickLink::Network::system(), progress);
  });
  // Erases the progress line before a message or the summary is printed.
  if (terminal && total > 0) std::fputs("\r\033[K", stderr);
  switch (outcome.failure) {
    case FilesOutcome::Failure::none:
      break;
    case FilesOutcome::Failure::unreadableFile:
      return fail(exitFailure, outcome.problem);
    case FilesOutcome::Failure::refused:
    // Both failures go through noConnection, which picks the exit code from the attempts, so this
    // label alone does not decide between 4, 5 and 6.
    case FilesOutcome::Failure::noAnswer: {
      const NoConnection why =
          noConnection(outcome.attempts, QuickLink::Timeout(*timeout), *pairing);
      return fail(why.code, why.message);
    }
    case FilesOutcome::Failure::connectionLost:
      return fail(exitConnectionLost, outcome.problem);
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("Sent %zu file%s (%s) to %s in %.1f s.\n", files.size(), files.size() == 1 ? "" : "s",
              byteCount(total).c_str(), pairing->name.c_str(), elapsed);
  return exitOk;
}

}  // namespace velloro::tool
