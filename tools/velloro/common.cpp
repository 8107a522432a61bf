/*
 * Holds what the subcommands share: reading arguments, keeping pairings, and turning failures into
 * a message and an exit code. Pairings live in the secret store as one JSON array, read and
 * written as a whole, and its order matters because choosePairing falls back on the last entry.
 * choosePairing and timeoutOf print the reason for a failure themselves, while parse, loadPairings
 * and savePairings leave that to the caller.
 */
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "kit/security/keychain_blob.h"
#include "tools/velloro/commands.h"

namespace velloro::tool {

std::optional<std::string> Parsed::value(const std::string& name) const {
  auto found = values.find(name);
  if (found == values.end() || found->second.empty()) return std::nullopt;
  // When an option is repeated, the last value wins; callers that want the whole list read
  // `values` directly.
  return found->second.back();
}

// Stops at the first error and keeps what was read so far. A --help before the error is therefore
// still seen, one after it is not.
Parsed parse(const Args& args, const std::set<std::string>& valued,
             const std::set<std::string>& flags) {
  Parsed parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument are positional. "-5" counts as an option and needs "--"
    // before it.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inlineValue;
    // Splits at the first "=", so "--name=a=b" gives the value "a=b" and "--name=" gives an empty
    // one.
    if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    if (valued.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          parsed.error = name + " needs a value";
          return parsed;
        }
        // Takes the next argument whatever it looks like, even one that starts with "-".
        inlineValue = args[++i];
      }
      parsed.values[name].push_back(*inlineValue);
    } else if (flags.count(name) && !inlineValue) {
      parsed.flags.insert(name);
    } else {
      parsed.error = "unknown option " + name;
      return parsed;
    }
  }
  return parsed;
}

std::string sentence(std::string_view text) {
  std::string out(text);
  // "Could not read" becomes "could not read"; "URL ..." and "DNS ..." stay as they are.
  if (out.size() > 1 && std::isupper(static_cast<unsigned char>(out[0])) &&
      std::islower(static_cast<unsigned char>(out[1]))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  // Question marks are kept because some messages end with the question from runningHint.
  if (!out.empty() && out.back() != '.' && out.back() != '?' && out.back() != '!') out += '.';
  return out;
}

void say(std::string_view message) {
  std::cerr << "velloro: " << sentence(message) << "\n";
}

int fail(int code, std::string_view message) {
  say(message);
  return code;
}

int usageError(std::string_view subcommand, std::string_view message) {
  // Trailing full stops go, because the sentence continues with a semicolon and the pointer to
  // --help.
  std::string text(message);
  while (!text.empty() && text.back() == '.') text.pop_back();
  std::cerr << "velloro: "
            << sentence(text + "; see `velloro " + std::string(subcommand) + " --help`") << "\n";
  return exitUsage;
}

std::optional<std::vector<Pairing>> loadPairings() {
  auto read = KeychainBlob::load(pairingsService);
  // A missing or empty entry means no pairings yet. Other read failures give nothing, so that
  // callers do not overwrite a list they could not read.
  if (read.status == KeychainBlob::ReadStatus::missing) return std::vector<Pairing>{};
  if (read.status != KeychainBlob::ReadStatus::found) return std::nullopt;
  if (read.bytes.empty()) return std::vector<Pairing>{};
  // Parsing without exceptions yields a discarded value for bad JSON, which the array check below
  // turns away too.
  auto list = nlohmann::json::parse(read.bytes.begin(), read.bytes.end(), nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::vector<Pairing> pairings;
  for (const auto& item : list) {
    auto decoded = decodePairing(toBytes(item.dump()));
    // One undecodable record fails the whole load; skipping it would drop it from the store at the
    // next save.
    if (!decoded) return std::nullopt;
    pairings.push_back(*decoded);
  }
  return pairings;
}

// Replaces the stored list, so callers pass the complete one. Each record is parsed again to be
// nested as an object rather than as a string.
bool savePairings(const std::vector<Pairing>& pairings) {
  auto list = nlohmann::json::array();
  for (const Pairing& pairing : pairings) {
    Bytes record = encodeJSON(pairing);
    list.push_back(nlohmann::json::parse(record.begin(), record.end()));
  }
  return KeychainBlob::save(toBytes(list.dump()), pairingsService);
}

// `exitCode` is written only on failure. An unknown --host-id is an error and does not fall back
// on the most recent pairing.
std::optional<Pairing> choosePairing(const Parsed& parsed, int& exitCode) {
  auto stored = loadPairings();
  if (!stored) {
    exitCode = fail(exitFailure, "the stored pairings could not be read.");
    return std::nullopt;
  }
  if (stored->empty()) {
    exitCode = fail(exitNoPairing, "not paired with any host; pair first with `velloro pair`.");
    return std::nullopt;
  }
  if (auto id = parsed.value("--host-id")) {
    for (const Pairing& pairing : *stored) {
      if (pairing.id == *id) return pairing;
    }
    exitCode =
        fail(exitNoPairing, "no pairing with host id \"" + *id + "\"; see `velloro pairings`.");
    return std::nullopt;
  }
  return stored->back();
}

std::string runningHint(const std::vector<std::string>& hosts) {
  std::string where;
  for (const std::string& host : hosts) where += (where.empty() ? "" : " or ") + host;
  return "Is Velloro Host running on " + (where.empty() ? std::string("that computer") : where) +
         "?";
}

// The order of the checks decides when addresses fail differently: one rejected key outranks two
// time-outs and gives 4. A time-out is reported only if every attempt is still pending; one
// pending and one failed otherwise give 6.
NoConnection noConnection(const std::vector<QuickLink::Attempt>& attempts,
                          QuickLink::Timeout timeout, const Pairing& pairing) {
  using Outcome = QuickLink::Attempt::Outcome;
  const std::string where = QuickLink::describeAttempts(attempts, timeout);
  auto any = [&](Outcome outcome) {
    return std::any_of(attempts.begin(), attempts.end(),
                       [&](const auto& attempt) { return attempt.outcome == outcome; });
  };
  if (any(Outcome::rejected)) {
    return {exitRefused, "the host did not accept this device's key (" + where +
                             "): this device was removed there, or another computer answers "
                             "at that address; pair again with `velloro pair`."};
  }
  if (any(Outcome::closed)) {
    return {exitRefused,
            "the host turned the connection down before it was set up (" + where + ")."};
  }
  if (any(Outcome::declined)) {
    return {exitConnectionLost,
            "no home-network connection to " + pairing.name + " (" + where + ")."};
  }
  const bool allPending =
      !attempts.empty() && std::all_of(attempts.begin(), attempts.end(), [](const auto& attempt) {
        return attempt.outcome == Outcome::pending;
      });
  if (allPending) {
    return {exitTimedOut,
            "no answer from " + pairing.name + " (" + where + "). " + runningHint(pairing.hosts)};
  }
  return {exitConnectionLost,
          "no connection to " + pairing.name + " (" + where + "). " + runningHint(pairing.hosts)};
}

std::optional<double> timeoutOf(const Parsed& parsed, double fallback) {
  auto text = parsed.value("--timeout");
  if (!text) return fallback;
  double seconds = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  // The whole text has to be the number: "10s" stops at the "s" and is refused. The finite check
  // turns away "inf" and "nan", which from_chars accepts.
  if (ec != std::errc() || end != text->data() + text->size() || !std::isfinite(seconds) ||
      seconds <= 0) {
    fail(exitUsage, "--timeout needs a positive number of seconds.");
    return std::nullopt;
  }
  return seconds;
}

std::optional<Size> sizeOf(const std::string& text) {
  long long w = 0, h = 0;
  char tail = 0;
  // The extra %c catches trailing text: "1920x1080" fills two fields, "1920x1080p" three.
  if (std::sscanf(text.c_str(), "%lldx%lld%c", &w, &h, &tail) != 2 || w <= 0 || h <= 0 ||
      w > 16384 || h > 16384) {
    return std::nullopt;
  }
  return Size{w, h};
}

std::int64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The cast comes before the multiplication, which keeps it in 64 bits. 2 s and 500,000 ns give
  // 2,000,500.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000;
}

std::string machineName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so a cut-off name still ends in the zero from the
  // initialiser.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "velloro";
  return name;
}

}  // namespace velloro::tool
