// The X11 CLIPBOARD selection as the pasteboard. Changes are counted from XFIXES
// selection-owner notifications. Reading converts the selection into a property of its own per
// read and takes the owner's answer from the event loop, so a slow owner never holds the main
// loop; text set by the host is served from memory, in pieces (INCR) when it is larger than one
// request may carry. On exit the text is handed to the clipboard manager, when one runs.

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "host/clipboard/clipboard_content.h"
#include "host/clipboard/pasteboard.h"
#include "host/platform/log.h"
#include "host/platform/owner_thread.h"
#include "host/platform/x11/connection.h"

namespace velloro {
namespace {

using Clock = std::chrono::steady_clock;

// How long an owner may take to answer, and then to send each further piece, before the
// content counts as absent. Owners on a busy desktop take far longer than a round trip.
constexpr std::chrono::seconds kAnswerLimit{5};
// A requestor that stops taking pieces of our text is dropped after this.
constexpr std::chrono::seconds kServeLimit{30};
// Pieces of at most this size, also for the first answer: larger text goes as INCR.
constexpr std::size_t kLargestPiece = 256 * 1024;
// Transfers served at once; more requestors are refused rather than held in memory.
constexpr std::size_t kLargestServing = 16;
// How long quitting waits for the clipboard manager to take the text.
constexpr std::chrono::seconds kHandOffLimit{3};
// Reads of the target list and of file lists need no more.
constexpr std::size_t kLargestList = 4 * 1024 * 1024;
// Reads in flight at once: each has its own property, so a late answer is never taken for a
// later read's.
constexpr int kProperties = 8;

using x11::Event;
using x11::Reply;

class X11Pasteboard final : public Pasteboard {
 public:
  explicit X11Pasteboard(asio::io_context& io) : io_(io), descriptor_(io), limit_(io) {
    connection_ = x11::Connection::open();
    if (!connection_.usable()) {
      connection_.close();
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
    multiple_ = atom("MULTIPLE");
    manager_ = atom("CLIPBOARD_MANAGER");
    saveTargets_ = atom("SAVE_TARGETS");
    for (int i = 0; i < kProperties; ++i) {
      properties_.push_back(atom(("VELLORO_SELECTION_" + std::to_string(i)).c_str()));
    }
    // With BIG-REQUESTS a request may be far larger than a piece; without it, smaller.
    const std::size_t requestBytes = std::size_t{xcb_get_maximum_request_length(connection_)} * 4;
    piece_ = std::min(kLargestPiece, requestBytes > 1024 ? requestBytes - 512 : requestBytes / 2);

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
    handOff();
    descriptor_.release();  // the connection closes its own socket
  }

  std::int64_t changeCount() override {
    owner_.check("X11Pasteboard::changeCount");
    pump();
    return count_;
  }

  void readConcealed(ConcealedDone done) override {
    owner_.check("X11Pasteboard::readConcealed");
    if (!usable() || owned_) {
      answerLater([done = std::move(done)] { done(false); });
      return;
    }
    read(targets_, kLargestList,
         [this, done = std::move(done),
          alive = std::weak_ptr<bool>(alive_)](std::optional<Content> targets) mutable {
           bool hinted = false;
           if (targets && targets->type == XCB_ATOM_ATOM) {
             const auto& bytes = targets->bytes;
             for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
               xcb_atom_t offered;
               std::memcpy(&offered, bytes.data() + i, 4);
               hinted = hinted || offered == passwordHint_;
             }
           }
           if (!hinted || alive.expired()) {
             done(false);
             return;
           }
           read(passwordHint_, 64, [done = std::move(done)](std::optional<Content> hint) {
             done(hint && hint->bytes == "secret");
           });
         });
  }

  void readText(std::size_t enough, TextDone done) override {
    owner_.check("X11Pasteboard::readText");
    if (owned_) {
      Text text{*owned_, owned_->size() <= enough};
      cutOnCharacter(text.text, enough);
      answerLater([done = std::move(done), text = std::move(text)] { done(text); });
      return;
    }
    if (!usable()) {
      answerLater([done = std::move(done)] { done(std::nullopt); });
      return;
    }
    read(utf8_, enough, [done = std::move(done), enough](std::optional<Content> content) {
      if (!content) return done(std::nullopt);
      Text text{std::move(content->bytes), content->whole};
      cutOnCharacter(text.text, enough);
      done(std::move(text));
    });
  }

  void setText(const std::string& text) override {
    owner_.check("X11Pasteboard::setText");
    if (!usable()) return;
    owned_ = std::make_shared<const std::string>(text);
    xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
    // A round trip: the server owns us the selection before a paste chord sent next on
    // another connection reaches the application.
    std::free(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr));
    pump();
    // Counted now, so that the caller reads the count of its own change.
    ++count_;
  }

  bool hasContent() override {
    owner_.check("X11Pasteboard::hasContent");
    if (!usable()) return false;
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr));
    return owner && owner->owner != XCB_NONE;
  }

  std::int64_t servedCount() override {
    owner_.check("X11Pasteboard::servedCount");
    return served_;
  }

  void readFiles(FilesDone done) override {
    owner_.check("X11Pasteboard::readFiles");
    if (!usable() || owned_) {
      answerLater([done = std::move(done)] { done({}); });
      return;
    }
    read(uriList_, kLargestList, [done = std::move(done)](std::optional<Content> list) {
      std::vector<std::string> paths;
      if (list && list->whole) paths = filePaths(list->bytes);
      done(std::move(paths));
    });
  }

 private:
  struct Content {
    std::string bytes;
    xcb_atom_t type = XCB_ATOM_NONE;
    bool whole = true;
  };
  using ContentDone = std::function<void(std::optional<Content>)>;
  struct Read {
    xcb_atom_t target;
    std::size_t enough;
    ContentDone done;
  };
  // The read under way: its property, and the pieces so far when the owner sends INCR.
  struct Reading {
    Read read;
    xcb_atom_t property;
    bool incremental = false;
    Content content;
  };
  // Our text going to one requestor in pieces.
  struct Serving {
    std::shared_ptr<const std::string> text;
    xcb_atom_t type;
    std::size_t sent = 0;
    Clock::time_point lastStep;
  };

  bool usable() const { return connection_.usable(); }

  xcb_atom_t atom(const char* name) { return x11::internAtom(connection_, name); }

  template <typename Work>
  void answerLater(Work work) {
    asio::post(io_, [alive = std::weak_ptr<bool>(alive_), work = std::move(work)]() mutable {
      if (!alive.expired()) work();
    });
  }

  void arm() {
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, alive = std::weak_ptr<bool>(alive_)](std::error_code error) {
                             if (error || alive.expired()) return;
                             pump();
                             if (usable()) {
                               arm();
                             } else {
                               lost();
                             }
                           });
  }

  // The X server went away: every read waiting answers nothing.
  void lost() {
    if (lostLogged_) return;
    lostLogged_ = true;
    hostLog("clipboard: the X server connection was lost");
    limit_.cancel();
    if (reading_) reads_.push_front(std::move(reading_->read));
    reading_.reset();
    auto waiting = std::move(reads_);
    reads_.clear();
    for (auto& read : waiting) {
      answerLater([done = std::move(read.done)] { done(std::nullopt); });
    }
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
    } else if (type == XCB_SELECTION_NOTIFY) {
      answered(reinterpret_cast<const xcb_selection_notify_event_t*>(event));
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (change->window == window_) {
        pieceArrived(change);
      } else {
        pieceTaken(change);
      }
    }
  }

  // --- reading

  void read(xcb_atom_t target, std::size_t enough, ContentDone done) {
    reads_.push_back({target, enough, std::move(done)});
    startNext();
  }

  void startNext() {
    if (reading_ || reads_.empty() || !usable()) return;
    auto property = properties_[nextProperty_++ % properties_.size()];
    reading_ = Reading{std::move(reads_.front()), property, false, {}};
    reads_.pop_front();
    xcb_delete_property(connection_, window_, property);
    xcb_convert_selection(connection_, window_, clipboard_, reading_->read.target, property,
                          XCB_CURRENT_TIME);
    xcb_flush(connection_);
    restartLimit();
  }

  void restartLimit() {
    limit_.expires_after(kAnswerLimit);
    limit_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](std::error_code error) {
      if (error || alive.expired() || !reading_) return;
      finishRead(std::nullopt);
    });
  }

  void finishRead(std::optional<Content> content) {
    limit_.cancel();
    auto done = std::move(reading_->read.done);
    reading_.reset();
    // After this read's answer, so that the order of answers is the order of the reads.
    answerLater([done = std::move(done), content = std::move(content)]() mutable {
      done(std::move(content));
    });
    startNext();
  }

  void answered(const xcb_selection_notify_event_t* notify) {
    if (notify->requestor != window_ || notify->selection != clipboard_) return;
    if (!reading_) {
      // A read that already gave up: its property is of no use any more.
      if (notify->property != XCB_NONE) xcb_delete_property(connection_, window_, notify->property);
      return;
    }
    if (notify->property == XCB_NONE) {
      if (notify->target == reading_->read.target) finishRead(std::nullopt);
      return;
    }
    if (notify->property != reading_->property) {
      xcb_delete_property(connection_, window_, notify->property);
      return;
    }
    auto first = property(reading_->property, reading_->read.enough);
    if (!first) return finishRead(std::nullopt);
    if (first->type != incr_) return finishRead(std::move(first));
    // Deleting the property (done by the read) asks the owner for the first piece.
    reading_->incremental = true;
    restartLimit();
  }

  void pieceArrived(const xcb_property_notify_event_t* change) {
    if (!reading_ || !reading_->incremental || change->atom != reading_->property ||
        change->state != XCB_PROPERTY_NEW_VALUE) {
      return;
    }
    auto& content = reading_->content;
    const auto room = reading_->read.enough - content.bytes.size();
    auto piece = property(reading_->property, room);
    if (!piece) return finishRead(std::nullopt);
    if (piece->bytes.empty()) return finishRead(std::move(content));
    content.type = piece->type;
    content.bytes += piece->bytes;
    if (!piece->whole || content.bytes.size() >= reading_->read.enough) {
      // Enough has come: the rest is never asked for, and the owner gives up on its own.
      content.whole = false;
      return finishRead(std::move(content));
    }
    restartLimit();
  }

  // The property's value (at most `enough` bytes) and type, deleted from our window so that
  // an INCR owner sends its next piece; nothing when it is absent.
  std::optional<Content> property(xcb_atom_t name, std::size_t enough) {
    const auto words = static_cast<std::uint32_t>(std::min<std::size_t>(enough / 4 + 1, 1u << 30));
    auto cookie =
        xcb_get_property(connection_, 0, window_, name, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr));
    xcb_delete_property(connection_, window_, name);
    xcb_flush(connection_);
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    Content content{std::string(data, data + std::min(length, enough)), reply->type, true};
    content.whole = reply->bytes_after == 0 && length <= enough;
    return content;
  }

  // --- serving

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
      if (request->target == multiple_ && request->property != XCB_NONE) {
        if (serveEach(request->requestor, request->property)) answer.property = property;
      } else if (convertInto(request->requestor, request->target, property)) {
        answer.property = property;
      }
    }
    xcb_send_event(connection_, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&answer));
    xcb_flush(connection_);
  }

  // Writes our content for `target` into the requestor's property; false when we have none.
  bool convertInto(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
    if (target == targets_) {
      const xcb_atom_t offered[] = {targets_, multiple_, utf8_, textAtom_, plainUtf8_};
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM,
                          32, 5, offered);
      return true;
    }
    if (target != utf8_ && target != textAtom_ && target != plainUtf8_) return false;
    ++served_;
    xcb_atom_t type = target == textAtom_ ? utf8_ : target;
    if (owned_->size() > piece_) return startServing(requestor, property, type);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                        static_cast<std::uint32_t>(owned_->size()), owned_->data());
    return true;
  }

  // MULTIPLE (clipboard managers ask so): the property lists target and property pairs; a
  // target we cannot give has its property replaced by None.
  bool serveEach(xcb_window_t requestor, xcb_atom_t list) {
    auto cookie =
        xcb_get_property(connection_, 0, requestor, list, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr));
    if (!reply || reply->format != 32) return false;
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    std::vector<xcb_atom_t> pairs(count);
    std::memcpy(pairs.data(), xcb_get_property_value(reply.get()), count * 4);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (pairs[i + 1] == XCB_NONE || !convertInto(requestor, pairs[i], pairs[i + 1])) {
        pairs[i + 1] = XCB_NONE;
      }
    }
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, list, reply->type, 32,
                        static_cast<std::uint32_t>(pairs.size()), pairs.data());
    return true;
  }

  // Announces the size; each deletion of the property by the requestor asks for a piece.
  bool startServing(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type) {
    dropStaleServing();
    const auto key = std::make_pair(requestor, property);
    if (serving_.size() >= kLargestServing && !serving_.count(key)) return false;
    std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, requestor, XCB_CW_EVENT_MASK, &events);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(owned_->size(), UINT32_MAX));
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1,
                        &size);
    serving_[key] = Serving{owned_, type, 0, Clock::now()};
    return true;
  }

  void pieceTaken(const xcb_property_notify_event_t* change) {
    auto found = serving_.find(std::make_pair(change->window, change->atom));
    if (found == serving_.end() || change->state != XCB_PROPERTY_DELETE) return;
    auto& serving = found->second;
    const auto length = std::min(piece_, serving.text->size() - serving.sent);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, change->window, change->atom,
                        serving.type, 8, static_cast<std::uint32_t>(length),
                        serving.text->data() + serving.sent);
    serving.sent += length;
    serving.lastStep = Clock::now();
    if (length == 0) {
      // The empty piece closes the transfer; nothing more is asked of us.
      endServing(found);
    }
    xcb_flush(connection_);
  }

  void endServing(std::map<std::pair<xcb_window_t, xcb_atom_t>, Serving>::iterator found) {
    const auto requestor = found->first.first;
    serving_.erase(found);
    bool more = std::any_of(serving_.begin(), serving_.end(),
                            [&](const auto& entry) { return entry.first.first == requestor; });
    if (!more) {
      // A requestor that vanished gives an error event here, which changes nothing.
      std::uint32_t none = 0;
      xcb_change_window_attributes(connection_, requestor, XCB_CW_EVENT_MASK, &none);
      xcb_flush(connection_);
    }
  }

  // Requestors that stopped taking pieces (or vanished) are not waited for.
  void dropStaleServing() {
    const auto now = Clock::now();
    for (auto it = serving_.begin(); it != serving_.end();) {
      auto next = std::next(it);
      if (now - it->second.lastStep > kServeLimit) endServing(it);
      it = next;
    }
  }

  // --- quitting

  // The freedesktop clipboard manager convention: the manager copies our text before we go,
  // so what the phone put on the clipboard outlives the host.
  void handOff() {
    if (!owned_ || !usable()) return;
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, manager_), nullptr));
    if (!owner || owner->owner == XCB_NONE) return;
    // The targets worth keeping: the manager asks us for exactly these.
    const auto property = properties_.front();
    const xcb_atom_t keep[] = {utf8_, plainUtf8_};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, property, XCB_ATOM_ATOM, 32, 2,
                        keep);
    xcb_convert_selection(connection_, window_, manager_, saveTargets_, property, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    const auto deadline = Clock::now() + kHandOffLimit;
    // The loop is ending: wait here, serving the manager's requests until it says it is done.
    while (usable()) {
      Event event{xcb_poll_for_event(connection_)};
      if (!event) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{xcb_get_file_descriptor(connection_), POLLIN, 0};
        ::poll(&waiting, 1, static_cast<int>(left.count()) + 1);
        continue;
      }
      if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        if (notify->selection == manager_ && notify->target == saveTargets_) {
          hostLog(notify->property == XCB_NONE
                      ? "clipboard: the clipboard manager did not take the text"
                      : "clipboard: handed to the clipboard manager");
          return;
        }
        continue;
      }
      handle(event.get());
    }
    hostLog("clipboard: the clipboard manager did not answer");
  }

  asio::io_context& io_;
  x11::Connection connection_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, textAtom_ = 0, plainUtf8_ = 0, targets_ = 0, incr_ = 0,
             uriList_ = 0, passwordHint_ = 0, multiple_ = 0, manager_ = 0, saveTargets_ = 0;
  std::vector<xcb_atom_t> properties_;
  std::size_t nextProperty_ = 0;
  std::size_t piece_ = kLargestPiece;
  int fixesEvent_ = 0;
  asio::posix::stream_descriptor descriptor_;
  asio::steady_timer limit_;
  std::deque<Read> reads_;
  std::optional<Reading> reading_;
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Serving> serving_;
  std::shared_ptr<const std::string> owned_;  // our text, while we own the selection
  std::int64_t served_ = 0;
  std::int64_t count_ = 0;
  bool lostLogged_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<Pasteboard> Pasteboard::create(asio::io_context& main) {
  return std::make_unique<X11Pasteboard>(main);
}

}  // namespace velloro
