/*
 * Shows the host model as lines of text and turns typed lines into calls on that model. Output is
 * driven by update, which compares the model with what was last printed and writes the
 * differences. Input runs the other way: readCommands starts a chain of asynchronous reads, and
 * readMore cuts the bytes into lines for command. Both sides share the question left open by a
 * removal and the alive flag that stops a late read handler after destruction. Everything runs on
 * the loop's thread.
 */
#include "host/app/terminal_view.h"

#include <qrencode.h>
#include <unistd.h>

#include <algorithm>
#include <asio/read.hpp>
#include <filesystem>
#include <utility>

#include "host/app/command_line.h"
#include "host/app/host_model.h"
#include "kit/security/addresses.h"

namespace velloro {

// Draws two rows of modules in each line of text with half blocks, since a terminal cell is about
// twice as tall as it is wide. Returns an empty string when the text cannot be encoded.
std::string qrText(std::string_view text, bool colours) {
  const std::string data(text);
  // The copy gives the encoder the closing null that a string_view need not have. Version 0 lets
  // the library pick the smallest symbol that fits.
  QRcode* code = QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M);
  if (!code) return {};
  const int size = code->width;
  // Readers want four modules; a terminal's own margin is not to be counted on.
  const int quiet = colours ? 4 : 2;
  // A symbol of 21 modules gives 29 with colours, drawn in 15 lines, and 25 without, drawn in 13.
  const int full = size + 2 * quiet;
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= size || y >= size) return false;
    // The lowest bit of a module's byte is its colour; the library uses the other bits for its own
    // marks.
    return (code->data[y * size + x] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < full; y += 2) {
    // Black on white from the fixed part of the 256-colour palette, so the contrast does not
    // depend on the terminal's theme.
    if (colours) out += "\x1b[38;5;16;48;5;231m";
    for (int x = 0; x < full; ++x) {
      // Drawn: the dark modules in colour, else the light ones.
      const bool top = dark(x, y) == colours;
      // The full height is odd, so the last line has no lower row. That half must come out light:
      // left blank on the white background with colours, drawn as a block without them.
      const bool bottom = y + 1 < full ? dark(x, y + 1) == colours : !colours;
      if (top && bottom) {
        out += "\u2588";  // full block
      } else if (top) {
        out += "\u2580";  // upper half
      } else if (bottom) {
        out += "\u2584";  // lower half
      } else {
        out += ' ';
      }
    }
    // Reset before the line break, or the white background could run on to the terminal's edge.
    if (colours) out += "\x1b[0m";
    out += '\n';
  }
  QRcode_free(code);
  return out;
}

// The first matching case wins, so the order is one of urgency: trouble that blocks pairing comes
// before the session, and the session before an invitation that is still shown.
std::string terminalGuidance(const HostModel& model) {
  if (model.getKeyringTrouble() != KeyringTrouble::none) {
    return keyringAdvice(model.getKeyringTrouble()) +
           " Type t to try the keyring again, or f to keep the pairing data in a file.";
  }
  if (!model.getScreenAccess() || !model.getInputAccess()) {
    return "Step 1: Velloro Host cannot " +
           std::string(!model.getScreenAccess() ? "read this screen"
                                                : "send input to this screen") +
           ". It needs an X11 session or GNOME on Wayland (on another Wayland desktop, choose the "
           "X11 session on the login screen). Without it the iPhone cannot see or control this "
           "computer.";
  }
  if (model.getStatus().kind == Status::Kind::connected) {
    return "Your iPhone controls this computer now. Type e to end its session.";
  }
  if (model.getInvitation()) {
    return model.getHasBeenConnected()
               ? "Scan the pairing code below with Velloro on the iPhone you are adding. Then "
                 "tap this computer on it."
               : "Step 2: scan the pairing code below with Velloro on your iPhone. Then tap this "
                 "computer on the iPhone.";
  }
  if (model.getHasBeenConnected()) {
    return "Nothing to do here. Open Velloro on your iPhone and tap this computer.";
  }
  return "Step 2: type s to show the pairing code and scan it with Velloro on your iPhone. Then "
         "tap this computer on the iPhone.";
}

TerminalView::TerminalView(asio::io_context& io, HostModel& model, std::ostream& out,
                           std::function<void()> quit, bool colours)
    : io_(io), model_(model), out_(out), quit_(std::move(quit)), colours_(colours) {}

// A read handler may still be queued when the view goes. It holds its own copy of the flag and
// returns on false before it touches a member.
TerminalView::~TerminalView() {
  *alive_ = false;
  if (input_) {
    input_->cancel();
    ::close(input_->release());
  }
}

// Compares against the values last printed, so it may be called after any change, however small.
// The first call prints the status, the guidance and the Tailscale line whatever they are.
void TerminalView::update() {
  owner_.check("TerminalView::update");
  // A server that is opening its port reports in a moment; "Stopped" until then would be
  // wrong.
  if (first_ && model_.hasServer() && model_.getStatus().kind == Status::Kind::stopped) return;

  // Once a phone is in, the code is no longer needed; one shown during a session stays.
  const bool becameConnected =
      model_.getStatus().kind == Status::Kind::connected && model_.getStatus() != lastStatusValue_;
  if (becameConnected && model_.getInvitation()) {
    model_.hideCode();  // reports the change again, and that report prints it
    return;
  }
  // Stored after the early return above: the report that follows hideCode still sees a new
  // connection, but finds no invitation and goes on to print. Later calls no longer count as newly
  // connected, which lets a code opened during the session stay.
  lastStatusValue_ = model_.getStatus();

  const auto status = model_.statusLine();
  if (first_ || status != lastStatus_) out_ << "Status: " << status << "\n";
  lastStatus_ = status;

  const auto& invitation = model_.getInvitation();
  // The key stands for the whole invitation. A new key prints the code again, while a change in
  // its addresses alone does not.
  const std::optional<Bytes> code =
      invitation ? std::optional<Bytes>(invitation->key) : std::nullopt;
  const bool codeChanged = code != lastCode_;
  // One code replaced by another skips this line, as the new one is printed below.
  if (codeChanged && !invitation && !first_) out_ << "Pairing code hidden.\n";

  const auto guidance = terminalGuidance(model_);
  if (first_ || guidance != lastGuidance_) out_ << guidance << "\n";
  lastGuidance_ = guidance;
  if (first_) out_ << "Type h and Enter for the list of keys.\n";
  if (first_ || model_.getTailscale() != lastTailscale_) {
    out_ << tailscaleStatusLine(model_.getTailscale()) << "\n";
    lastTailscale_ = model_.getTailscale();
  }

  // Must follow the guidance, whose text speaks of the code below.
  if (codeChanged && invitation) printInvitation(*invitation);
  lastCode_ = code;
  // Compares the number of phones, so a new name or a changed away permission does not print the
  // list again.
  if (!first_ && model_.getDevices().size() != lastDevices_) listPhones();
  lastDevices_ = model_.getDevices().size();
  first_ = false;
  out_.flush();
}

// If the QR drawing comes back empty, the link, port and code below it still allow pairing.
void TerminalView::printInvitation(const Pairing& invitation) {
  const auto url = invitationURL(invitation);
  out_ << "\nScan this code with Velloro on your iPhone:\n" << qrText(url, colours_);
  out_ << url << "\n";
  if (invitation.hosts.empty()) {
    out_ << "No network address found.\n";
  } else {
    std::string joined;
    for (const auto& host : invitation.hosts) {
      if (!joined.empty()) joined += "  \u00b7  ";
      joined += host;
    }
    out_ << joined << "\n";
  }
  out_ << "Pair without the camera:\n";
  out_ << "Port " << invitation.port << "\n";
  out_ << "Code " << codeText(invitation.key) << "\n";
  out_ << "The code works once and for ten minutes. Each iPhone that scans it gets its own key "
          "and can be removed again (type l to list the phones).\n\n";
}

// The numbers are places in the model's current list, starting at 1, and the r and a commands look
// them up in that same list. They are not ids and can shift when a phone is removed.
void TerminalView::listPhones() {
  const auto& devices = model_.getDevices();
  if (devices.empty()) {
    out_ << "No iPhone is paired with this computer.\n";
    return;
  }
  out_ << "Paired iPhones:\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    out_ << "  " << (i + 1) << ". " << shownName(devices[i].name)
         << (devices[i].remote.value_or(false) ? " (allowed from away)" : "") << "\n";
  }
}

// Takes one line without its line break. While a removal waits for its answer, the next line is
// that answer whatever it holds: an empty line or another command keeps the phone.
void TerminalView::command(std::string_view line) {
  owner_.check("TerminalView::command");
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (removing_) {
    // Clears the question before acting on it, so it is answered once. The phone is found again by
    // id because the list may have changed since the question was asked.
    const auto id = *std::exchange(removing_, std::nullopt);
    const auto& devices = model_.getDevices();
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&](const auto& device) { return device.id == id; });
    if (found == devices.end()) {
      out_ << "That phone is no longer paired.\n";
    } else if (line == "y" || line == "yes") {
      // A copy, because its name is printed after the removal, when the list entry may be gone.
      const PairedDevice device = *found;
      model_.removeDevice(device);
      out_ << "Removed " << shownName(device.name) << ".\n";
    } else {
      out_ << "Kept " << shownName(found->name) << ".\n";
    }
    out_.flush();
    return;
  }
  if (line.empty()) return;
  if (line == "s") {
    if (model_.getInvitation()) {
      model_.hideCode();
    } else {
      model_.showPairingCode();
    }
  } else if (line == "l") {
    listPhones();
  } else if (line[0] == 'r' || line[0] == 'a') {
    auto number = std::string(line.substr(1));
    // Both "r2" and "r 2" give "2". For a bare "r" nothing is found, and erasing up to npos leaves
    // the string empty.
    number.erase(0, number.find_first_not_of(' '));
    std::size_t index = 0;
    // Digits alone and at most five of them keep stoul from throwing, with 99999 as the largest
    // value. Other text leaves index at 0, which is refused below like a number past the end.
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
        number.size() < 6) {
      index = std::stoul(number);
    }
    const auto& devices = model_.getDevices();
    if (number.empty()) {
      out_ << "Type " << line[0] << " and the phone's number from the list, for example " << line[0]
           << " 1 (type l to list the phones).\n";
    } else if (index < 1 || index > devices.size()) {
      out_ << "No phone number " << number << " (type l to list the phones).\n";
    } else if (line[0] == 'r') {
      const auto& device = devices[index - 1];
      // Keeps the id, not the place in the list, until the next line answers.
      removing_ = device.id;
      out_ << "Remove "
           << (device.name.empty() ? std::string("this iPhone") : shownName(device.name))
           << "? It can no longer reach this computer until it scans a new code. Other iPhones "
              "stay paired; a running session ends and reconnects.\n"
              "Type y to remove it, anything else to keep it.\n";
    } else {
      const PairedDevice device = devices[index - 1];
      // A permission that was never set counts as not allowed, so the first "a" for such a phone
      // turns it on.
      const bool allowed = !device.remote.value_or(false);
      model_.setRemote(device.id, allowed);
      out_ << shownName(device.name)
           << (allowed ? " may now connect from away.\n"
                       : " reaches this computer only at home now.\n");
    }
  } else if (line == "o") {
    model_.setOpensAtLogin(!model_.getOpensAtLogin());
    // Read back from the model after the call, so the line shows the setting as it now stands. The
    // other switches below do the same.
    out_ << "Open at login: " << (model_.getOpensAtLogin() ? "on" : "off") << "\n";
  } else if (line == "k") {
    model_.setKeepsAwake(!model_.getKeepsAwake());
    out_ << "Keep this computer awake: " << (model_.getKeepsAwake() ? "on" : "off") << "\n";
    if (!model_.getKeepsAwake() && model_.anyRemote()) {
      out_ << "This computer may fall asleep. While it sleeps, an iPhone cannot reach it from "
              "away.\n";
    }
  } else if (line == "d") {
    model_.setUsesVirtualDisplay(!model_.getUsesVirtualDisplay());
    out_ << "Desktop in iPhone size: " << (model_.getUsesVirtualDisplay() ? "on" : "off") << "\n";
  } else if (line == "z") {
    model_.setAllowsSleep(!model_.getAllowsSleep());
    out_ << "Allow the iPhone to put this computer to sleep: "
         << (model_.getAllowsSleep() ? "on" : "off") << "\n";
  } else if (line == "e") {
    if (model_.getStatus().kind == Status::Kind::connected) {
      model_.endSession();
    } else {
      out_ << "No phone is connected.\n";
    }
  } else if (line == "t" || line == "f") {
    if (model_.getKeyringTrouble() == KeyringTrouble::none) {
      out_ << "The pairing data is stored; there is nothing to try again.\n";
    } else if (line == "t") {
      model_.retryKeyring();
    } else {
      model_.keepInFile();
    }
  } else if (line == "q") {
    if (quit_) quit_();
  } else {
    // The h key has no case of its own: it lands here with every unknown line.
    out_ << "Keys (type one, then Enter):\n" << kTerminalKeys;
  }
  out_.flush();
}

void TerminalView::pairingRefused() {
  owner_.check("TerminalView::pairingRefused");
  out_ << (model_.getInvitation()
               ? "Pairing refused: the iPhone had a wrong or outdated code. The code shown still "
                 "works: scan it again.\n"
               : "Pairing refused: the iPhone had a wrong or outdated code. Type s to show a "
                 "new one.\n");
  out_.flush();
}

void TerminalView::fileReceived(const std::string& path) {
  owner_.check("TerminalView::fileReceived");
  const std::filesystem::path file(path);
  out_ << "File received: " << file.filename().string() << " (in " << file.parent_path().string()
       << ")\n";
  out_.flush();
}

// Reads from a duplicate of standard input, so closing it in the destructor leaves the process's
// own descriptor open. When it cannot be duplicated, the view just prints and takes no commands.
void TerminalView::readCommands() {
  owner_.check("TerminalView::readCommands");
  const int fd = ::dup(STDIN_FILENO);
  if (fd < 0) return;
  input_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
  readMore();
}

// Keeps one read pending at a time and starts the next when the lines at hand are done. Reads need
// not end at a line break: after "s\nl", command gets "s", and "l" waits in buffer_ for the rest
// of its line.
void TerminalView::readMore() {
  input_->async_read_some(
      asio::buffer(chunk_), [this, alive = alive_](const std::error_code& error, std::size_t n) {
        if (!*alive || error) return;  // closed input: the host goes on without commands
        buffer_.append(chunk_, n);
        for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
          const auto line = buffer_.substr(0, end);
          // Taken out before the command runs, so buffer_ already holds just the unread rest.
          buffer_.erase(0, end + 1);
          command(line);
          // A command can call out through quit_ or the model; if the view was destroyed
          // meanwhile, neither buffer_ nor readMore may be touched.
          if (!*alive) return;
        }
        readMore();
      });
}

}  // namespace velloro
