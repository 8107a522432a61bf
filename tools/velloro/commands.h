#pragma once

// Subcommands of `velloro` and what they share. A subcommand gets the arguments after its
// name and returns the process exit code. Everything runs on the main thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/client/quick_link.h"
#include "kit/security/pairing.h"

namespace velloro::tool {

enum Exit : int {
  exitOk = 0,
  exitFailure = 1,         // local trouble: the pairing store, a file
  exitUsage = 2,           // bad arguments
  exitNoPairing = 3,       // nothing paired, or no pairing with that host id
  exitRefused = 4,         // the host turned us down (refused, wrong key, not allowed from away)
  exitTimedOut = 5,        // no host address answered in time
  exitConnectionLost = 6,  // the connection failed or closed
  exitReplaced = 7,        // another phone took over the session
};

using Args = std::vector<std::string>;
using Subcommand = int (*)(const Args& args);

int pair(const Args& args);
int pairings(const Args& args);
int unpair(const Args& args);
int reach(const Args& args);
int send(const Args& args);
int sendFiles(const Args& args);
int session(const Args& args);
int watch(const Args& args);
int view(const Args& args);

// --- shared helpers -----------------------------------------------------------------------

inline constexpr std::string_view pairingsService = "app.velloro.phone.pairings";
inline constexpr double defaultTimeout = 10.0;

struct Parsed {
  std::map<std::string, std::vector<std::string>> values;  // --name VALUE (repeatable)
  std::set<std::string> flags;                             // --name
  std::vector<std::string> positional;
  bool help = false;
  std::string error;  // set when the arguments did not parse

  std::optional<std::string> value(const std::string& name) const;
  bool has(const std::string& flag) const { return flags.count(flag) > 0; }
};

// `valued` options take the next argument ("--x V" or "--x=V"); `flags` take none.
// "--help"/"-h" are always known; "--" ends the options.
Parsed parse(const Args& args, const std::set<std::string>& valued,
             const std::set<std::string>& flags = {});

// Prints "velloro: MESSAGE" on stderr and returns `code`. Every message of the tool is one or
// more sentences, starting in lower case, each ending with a full stop.
int fail(int code, std::string_view message);
// The same message without an exit.
void say(std::string_view message);
// `text` as such a sentence.
std::string sentence(std::string_view text);
// For a parse error: the message and a pointer to --help.
int usageError(std::string_view subcommand, std::string_view message);

// Pairings kept in the secret store, most recent last. Nothing when the store is unreadable.
std::optional<std::vector<Pairing>> loadPairings();
bool savePairings(const std::vector<Pairing>& pairings);

// The pairing named by --host-id, else the most recent one. On failure `exitCode` is set and
// the reason printed.
std::optional<Pairing> choosePairing(const Parsed& parsed, int& exitCode);

// Why no address of a pairing took a connection, and the exit code that says so: 4 when the
// host turned this device down (its key, or a connection closed before it was set up), 5 when
// no address answered in time, 6 when nothing listens there or no route leads there. Unless
// the host turned the device down, the message asks whether the host runs there.
struct NoConnection {
  int code = exitConnectionLost;
  std::string message;
};
NoConnection noConnection(const std::vector<QuickLink::Attempt>& attempts,
                          QuickLink::Timeout timeout, const Pairing& pairing);
// "Is Velloro Host running on 10.0.0.2 or 100.64.0.7?"
std::string runningHint(const std::vector<std::string>& hosts);

struct Size {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
// "WIDTHxHEIGHT", each from 1 to 16384; nothing otherwise.
std::optional<Size> sizeOf(const std::string& text);

// --timeout SECONDS, or `fallback`; nothing (with the error printed) when unreadable.
std::optional<double> timeoutOf(const Parsed& parsed, double fallback = defaultTimeout);

// The clock the host stamps pictures with (CLOCK_MONOTONIC), in microseconds: latencies are
// only meaningful when both run on one machine.
std::int64_t monotonicMicros();

// This machine's name, as the phone name the host shows.
std::string machineName();

}  // namespace velloro::tool
