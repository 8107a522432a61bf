// The X11 CLIPBOARD selection as the pasteboard. Changes are counted from XFIXES
// selection-owner notifications; reading converts the selection and waits briefly for the
// owner's answer; text set by the host is served from memory while we own the selection.

#include <poll.h>
#include <uriparser/Uri.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "host/clipboard/pasteboard.h"

namespace velloro {
namespace {

using Clock = std::chrono::steady_clock;

// How long an owner may take to answer one conversion before the content counts as absent.
constexpr std::chrono::milliseconds kAnswerLimit{500};
// Larger contents are not read: nothing the phone asks for needs more.
constexpr std::size_t kLargestContent = 16 * 1024 * 1024;

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
using Event = std::unique_ptr<xcb_generic_event_t, FreeDeleter>;

class X11Pasteboard final : public Pasteboard {
 public:
  explicit X11Pasteboard(asio::io_context& io) : descriptor_(io) {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return;
    }
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    textAtom_ = atom("TEXT");
    plainUtf8_ = atom("text/plain;charset=utf-8");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    uriList_ = atom("text/uri-list");
    passwordHint_ = atom("x-kde-passwordManagerHint");
    property_ = atom("VELLORO_SELECTION");

    const auto* fixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    if (fixes && fixes->present) {
      std::free(xcb_xfixes_query_version_reply(
          connection_, xcb_xfixes_query_version(connection_, 5, 0), nullptr));
      fixesEvent_ = fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
      xcb_xfixes_select_selection_input(
          connection_, window_, clipboard_,
          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    xcb_flush(connection_);
    descriptor_.assign(xcb_get_file_descriptor(connection_));
    arm();
  }

  ~X11Pasteboard() override {
    *alive_ = false;
    if (!connection_) return;
    descriptor_.release();  // the connection closes its own socket
    xcb_disconnect(connection_);
  }

  std::int64_t changeCount() override {
    pump();
    return count_;
  }

  bool isConcealed() override {
    if (!connection_ || owned_) return false;
    auto targets = convert(targets_);
    bool hinted = false;
    if (targets && targets->second == XCB_ATOM_ATOM) {
      const auto& bytes = targets->first;
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        xcb_atom_t offered;
        std::memcpy(&offered, bytes.data() + i, 4);
        hinted = hinted || offered == passwordHint_;
      }
    }
    bool concealed = false;
    if (hinted) {
      auto hint = convert(passwordHint_);
      concealed = hint && hint->first == "secret";
    }
    pump();
    return concealed;
  }

  std::optional<std::string> text() override {
    if (owned_) return owned_;
    if (!connection_) return std::nullopt;
    auto content = convert(utf8_);
    pump();
    if (!content) return std::nullopt;
    return content->first;
  }

  void setText(const std::string& text) override {
    if (!connection_) return;
    owned_ = text;
    xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
    // A round trip: the server owns us the selection before a paste chord sent next on
    // another connection reaches the application.
    std::free(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr));
    pump();
    // Counted now, so that the caller reads the count of its own change.
    ++count_;
  }

  std::vector<std::string> files() override {
    std::vector<std::string> paths;
    if (!connection_ || owned_) return paths;
    auto list = convert(uriList_);
    pump();
    if (!list) return paths;
    std::istringstream lines(list->first);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("file://localhost/", 0) == 0) line = "file:///" + line.substr(17);
      if (line.rfind("file:///", 0) != 0) continue;
      std::string path(line.size() + 1, '\0');
      if (uriUriStringToUnixFilenameA(line.c_str(), path.data()) != URI_SUCCESS) continue;
      path.resize(std::strlen(path.c_str()));
      if (!path.empty() && path.front() == '/') paths.push_back(path);
    }
    return paths;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto cookie =
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, FreeDeleter> reply(
        xcb_intern_atom_reply(connection_, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  void arm() {
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, alive = std::weak_ptr<bool>(alive_)](std::error_code error) {
                             if (error || alive.expired()) return;
                             pump();
                             if (!xcb_connection_has_error(connection_)) arm();
                           });
  }

  // Handles every event already read or readable without waiting.
  void pump() {
    if (!connection_) return;
    while (Event event{xcb_poll_for_event(connection_)}) handle(event.get());
  }

  void handle(const xcb_generic_event_t* event) {
    auto type = event->response_type & 0x7f;
    if (fixesEvent_ && type == fixesEvent_) {
      const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
      // Our own ownership was counted when the text was set.
      if (notify->selection == clipboard_ && notify->owner != window_) ++count_;
    } else if (type == XCB_SELECTION_REQUEST) {
      serve(reinterpret_cast<const xcb_selection_request_event_t*>(event));
    } else if (type == XCB_SELECTION_CLEAR) {
      const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
      if (clear->selection == clipboard_) owned_.reset();
    }
  }

  void serve(const xcb_selection_request_event_t* request) {
    xcb_selection_notify_event_t answer{};
    answer.response_type = XCB_SELECTION_NOTIFY;
    answer.time = request->time;
    answer.requestor = request->requestor;
    answer.selection = request->selection;
    answer.target = request->target;
    answer.property = XCB_NONE;
    auto property = request->property == XCB_NONE ? request->target : request->property;
    if (owned_ && request->selection == clipboard_) {
      if (request->target == targets_) {
        const xcb_atom_t offered[] = {targets_, utf8_, textAtom_, plainUtf8_};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request->requestor, property,
                            XCB_ATOM_ATOM, 32, 4, offered);
        answer.property = property;
      } else if (request->target == utf8_ || request->target == textAtom_ ||
                 request->target == plainUtf8_) {
        xcb_atom_t type = request->target == textAtom_ ? utf8_ : request->target;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request->requestor, property, type,
                            8, static_cast<std::uint32_t>(owned_->size()), owned_->data());
        answer.property = property;
      }
    }
    xcb_send_event(connection_, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&answer));
    xcb_flush(connection_);
  }

  // The next event before the deadline; other events that arrive meanwhile are handled.
  Event nextEvent(Clock::time_point deadline) {
    while (true) {
      if (Event event{xcb_poll_for_event(connection_)}) return event;
      if (xcb_connection_has_error(connection_)) return nullptr;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd waiting{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&waiting, 1, static_cast<int>(left.count()) + 1);
    }
  }

  // The content of the selection for `target` and its type, or nothing.
  std::optional<std::pair<std::string, xcb_atom_t>> convert(xcb_atom_t target) {
    auto deadline = Clock::now() + kAnswerLimit;
    xcb_delete_property(connection_, window_, property_);
    xcb_convert_selection(connection_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    while (auto event = nextEvent(deadline)) {
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
        handle(event.get());
        continue;
      }
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
      if (notify->requestor != window_ || notify->selection != clipboard_) continue;
      if (notify->property == XCB_NONE) return std::nullopt;
      return readProperty(deadline);
    }
    return std::nullopt;
  }

  std::optional<std::pair<std::string, xcb_atom_t>> readProperty(Clock::time_point deadline) {
    auto first = getProperty(true);
    if (!first) return std::nullopt;
    if (first->second != incr_) return first;
    // Large contents come in pieces: each new value of the property is one, until an empty one.
    std::string all;
    xcb_atom_t type = XCB_ATOM_NONE;
    while (auto event = nextEvent(deadline + std::chrono::seconds(2))) {
      if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
        handle(event.get());
        continue;
      }
      const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
      if (change->window != window_ || change->atom != property_ ||
          change->state != XCB_PROPERTY_NEW_VALUE) {
        continue;
      }
      auto piece = getProperty(true);
      if (!piece) return std::nullopt;
      if (piece->first.empty()) return std::make_pair(all, type);
      type = piece->second;
      all += piece->first;
      if (all.size() > kLargestContent) return std::nullopt;
      deadline = Clock::now() + kAnswerLimit;
    }
    return std::nullopt;
  }

  std::optional<std::pair<std::string, xcb_atom_t>> getProperty(bool remove) {
    auto cookie = xcb_get_property(connection_, remove ? 1 : 0, window_, property_,
                                   XCB_GET_PROPERTY_TYPE_ANY, 0, kLargestContent / 4);
    std::unique_ptr<xcb_get_property_reply_t, FreeDeleter> reply(
        xcb_get_property_reply(connection_, cookie, nullptr));
    xcb_flush(connection_);
    if (!reply || reply->type == XCB_ATOM_NONE || reply->bytes_after > 0) return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    auto length = xcb_get_property_value_length(reply.get());
    return std::make_pair(std::string(data, data + length), reply->type);
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, textAtom_ = 0, plainUtf8_ = 0, targets_ = 0, incr_ = 0,
             uriList_ = 0, passwordHint_ = 0, property_ = 0;
  int fixesEvent_ = 0;
  asio::posix::stream_descriptor descriptor_;
  std::optional<std::string> owned_;  // our text, while we own the selection
  std::int64_t count_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<Pasteboard> Pasteboard::create(asio::io_context& main) {
  return std::make_unique<X11Pasteboard>(main);
}

}  // namespace velloro
