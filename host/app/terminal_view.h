#pragma once

// The host's face on a terminal when there is no tray: status and guidance as they change,
// the pairing code with a text QR code, and a few typed commands.

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "host/away/tailscale.h"
#include "host/platform/owner_thread.h"
#include "host/server/server_port.h"
#include "kit/security/pairing.h"

namespace velloro {

class HostModel;

// The QR code of `text` (error correction M) in block characters, two modules per character
// row, with a quiet zone. With `colours`, dark modules on a white background in colours of
// their own (xterm's 256-colour black and white), so it reads on light and dark terminals
// alike; without, the light modules are drawn, for a dark terminal. Empty when the text
// cannot be encoded.
std::string qrText(std::string_view text, bool colours = false);

// The guidance as a terminal user needs it: what to type, not what to click.
std::string terminalGuidance(const HostModel& model);

// Owned by the main thread.
class TerminalView {
 public:
  // `colours`: the output is a terminal that takes colour codes.
  TerminalView(asio::io_context& io, HostModel& model, std::ostream& out,
               std::function<void()> quit, bool colours = false);
  ~TerminalView();
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  // Prints what changed since the last call.
  void update();
  // Reads commands from standard input (one per line) until it closes.
  void readCommands();
  // One typed command.
  void command(std::string_view line);
  // What the server reports as it happens.
  void pairingRefused();
  void fileReceived(const std::string& path);

 private:
  void printInvitation(const Pairing& invitation);
  void listPhones();
  void readMore();

  asio::io_context& io_;
  HostModel& model_;
  std::ostream& out_;
  std::function<void()> quit_;
  bool colours_ = false;
  std::string lastStatus_;
  std::string lastGuidance_;
  Status lastStatusValue_;
  Tailscale lastTailscale_;
  std::optional<Bytes> lastCode_;
  std::size_t lastDevices_ = 0;
  std::optional<std::string> removing_;  // the phone whose removal awaits a yes
  bool first_ = true;
  std::unique_ptr<asio::posix::stream_descriptor> input_;
  std::string buffer_;
  char chunk_[512];
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  OwnerThread owner_;
};

}  // namespace velloro
