// The clipboard on GNOME's Wayland session. Mutter hands the content of the current owner
// through a pipe (SelectionRead), asks for ours by serial when a client pastes
// (SelectionTransfer, answered through SelectionWrite), and tells every change of owner
// (SelectionOwnerChanged), which is what the change count counts. It works while a
// remote-desktop session runs, which is while a phone is served.

#include "host/clipboard/pasteboard_mutter.h"

#include "host/clipboard/clipboard_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstring>

namespace velloro {
namespace {

// How long an owner may take to give its content before it counts as absent.
constexpr std::chrono::seconds kAnswerLimit{5};
// A longer file list is dropped whole by readFiles, since a cut one could end inside a path.
constexpr std::size_t kLargestList = 4 * 1024 * 1024;
// Enough for the hint, of which only the beginning is compared.
constexpr std::size_t kLargestHint = 64;
// Offered for our text, in the order applications prefer.
const std::vector<std::string> kTextTypes = {"text/plain;charset=utf-8", "text/plain",
                                             "UTF8_STRING", "STRING", "TEXT"};
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";

// Owned by the main thread.
class MutterPasteboard final : public Pasteboard {
 public:
  // The events capture `this`, so the destructor has to replace them. Between them they keep one
  // rule: either owned_ holds our text and types_ is empty, or owned_ is null and types_ lists
  // what another owner offers.
  MutterPasteboard(asio::io_context& io, const std::shared_ptr<MutterRemoteDesktop>& session)
      : io_(io), session_(session) {
    MutterClipboardEvents events;
    // What an earlier owner offered no longer counts, but our own text is offered again.
    events.started = [this] {
      types_.clear();
      if (owned_) offer();
    };
    events.ownerChanged = [this](std::vector<std::string> types, bool ours) {
      if (ours) return;  // counted when set
      ++count_;
      owned_.reset();
      types_ = std::move(types);
    };
    events.transfer = [this](std::string type, std::uint32_t serial) { serve(type, serial); };
    session->setClipboardEvents(std::move(events));
  }

  ~MutterPasteboard() override {
    *alive_ = false;
    if (auto session = session_.lock()) session->setClipboardEvents({});
  }

  std::int64_t changeCount() override { return count_; }

  void readConcealed(ConcealedDone done) override {
    // Text set through setText is never reported as concealed, and without the hint on offer there
    // is nothing to ask the owner for.
    if (owned_ || !offers(kPasswordHint)) {
      answerLater([done = std::move(done)] { done(false); });
      return;
    }
    read(kPasswordHint, kLargestHint, [done = std::move(done)](std::optional<Content> hint) {
      done(hint && hint->bytes.rfind("secret", 0) == 0);
    });
  }

  void readText(std::size_t enough, TextDone done) override {
    // Our own text is answered from memory, with no pipe, but still through the loop, so that no
    // caller gets its answer inside the call.
    if (owned_) {
      Text text{*owned_, owned_->size() <= enough};
      cutOnCharacter(text.text, enough);
      answerLater([done = std::move(done), text = std::move(text)] { done(text); });
      return;
    }
    // Searches in the order of kTextTypes, not in the owner's: an owner listing STRING before
    // text/plain is still asked for text/plain.
    const auto type = std::find_if(kTextTypes.begin(), kTextTypes.end(),
                                   [this](const std::string& t) { return offers(t); });
    if (type == kTextTypes.end()) {
      answerLater([done = std::move(done)] { done(std::nullopt); });
      return;
    }
    read(*type, enough, [done = std::move(done), enough](std::optional<Content> content) {
      if (!content) return done(std::nullopt);
      Text text{std::move(content->bytes), content->whole};
      // read stops only after passing the limit, so the bytes can be more than `enough` and are
      // cut here.
      cutOnCharacter(text.text, enough);
      done(std::move(text));
    });
  }

  // Replaces the shared string and does not change it, so a transfer still writing the old text
  // keeps its own copy alive.
  void setText(const std::string& text) override {
    owned_ = std::make_shared<const std::string>(text);
    types_.clear();
    offer();
    // Counted now, so that the caller reads the count of its own change.
    ++count_;
  }

  bool hasContent() override { return owned_ || !types_.empty(); }
  std::int64_t servedCount() override { return served_; }

  void readFiles(FilesDone done) override {
    if (owned_ || !offers(kUriList)) {
      answerLater([done = std::move(done)] { done({}); });
      return;
    }
    read(kUriList, kLargestList, [done = std::move(done)](std::optional<Content> list) {
      std::vector<std::string> paths;
      // A list that was cut short gives no paths at all, not the first few.
      if (list && list->whole) paths = filePaths(list->bytes);
      done(std::move(paths));
    });
  }

 private:
  struct Content {
    std::string bytes;
    bool whole = true;
  };
  using ContentDone = std::function<void(std::optional<Content>)>;
  // Serves both directions: a read uses the limit, buffer and `done`, a write only the pipe and
  // the text. The pending handlers hold it by shared_ptr, so the pipe is closed at the latest when
  // the last of them is gone.
  struct Transfer {
    explicit Transfer(asio::io_context& io) : pipe(io), limit(io) {}
    asio::posix::stream_descriptor pipe;
    asio::steady_timer limit;
    std::string bytes;
    std::size_t enough = 0;
    std::array<char, 65536> buffer{};
    ContentDone done;
    std::shared_ptr<const std::string> text;  // what we serve
  };

  bool offers(const std::string& type) const {
    return std::find(types_.begin(), types_.end(), type) != types_.end();
  }

  void offer() {
    if (auto session = session_.lock()) session->setSelection(kTextTypes);
  }

  // Posts the work so that it runs after the caller has returned, and drops it if the pasteboard
  // is gone by then.
  template <typename Work>
  void answerLater(Work work) {
    asio::post(io_, [alive = std::weak_ptr<bool>(alive_), work = std::move(work)]() mutable {
      if (!alive.expired()) work();
    });
  }

  // The UnixFd closes its descriptor when it goes, so the stream needs a duplicate. It is numbered
  // 3 or higher, clear of the standard streams, and made non-blocking so that a slow application
  // cannot hold up the main loop. Gives -1 on failure.
  static int own(const sdbus::UnixFd& fd) {
    const int copy = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) fcntl(copy, F_SETFL, fcntl(copy, F_GETFL) | O_NONBLOCK);
    return copy;
  }

  // Having no session, no descriptor or no duplicate all end as "no content", answered later like
  // everything else.
  void read(const std::string& type, std::size_t enough, ContentDone done) {
    auto session = session_.lock();
    const auto fd = session ? session->selectionRead(type) : std::nullopt;
    const int pipe = fd ? own(*fd) : -1;
    if (pipe < 0) {
      answerLater([done = std::move(done)] { done(std::nullopt); });
      return;
    }
    auto transfer = std::make_shared<Transfer>(io_);
    transfer->pipe.assign(pipe);
    transfer->enough = enough;
    transfer->done = std::move(done);
    // Set once for the whole read, not for each piece, so an owner that trickles its bytes is cut
    // off too.
    transfer->limit.expires_after(kAnswerLimit);
    transfer->limit.async_wait([transfer](const std::error_code& error) {
      if (!error) transfer->pipe.close();  // the read then ends, with nothing
    });
    receive(transfer);
  }

  // Calls itself for the next piece until the end of the pipe, an error or more than `enough`
  // bytes.
  void receive(std::shared_ptr<Transfer> transfer) {
    transfer->pipe.async_read_some(asio::buffer(transfer->buffer),
                                   [this, transfer, alive = std::weak_ptr<bool>(alive_)](
                                       std::error_code error, std::size_t n) {
                                     if (alive.expired()) return;
                                     transfer->bytes.append(transfer->buffer.data(), n);
                                     // One byte too many is what proves the content longer: with a
                                     // limit of 10, ten bytes and then the end are whole, while an
                                     // eleventh stops the read with `whole` false.
                                     const bool enough = transfer->bytes.size() > transfer->enough;
                                     if (!error && !enough) return receive(transfer);
                                     // Also makes the timer's handler let go of the transfer.
                                     transfer->limit.cancel();
                                     ContentDone done = std::move(transfer->done);
                                     // The end of the pipe is the normal finish. The close by the
                                     // time limit arrives as another error and gives nothing, even
                                     // if some bytes had come.
                                     if (error && error != asio::error::eof) {
                                       done(std::nullopt);
                                     } else {
                                       done(Content{std::move(transfer->bytes), !enough});
                                     }
                                   });
  }

  // Each path with a live session reports back for `serial`, with false when the text is not ours
  // any more, the type is not a text type or the pipe cannot be had.
  void serve(const std::string& type, std::uint32_t serial) {
    auto session = session_.lock();
    if (!session) return;
    const bool text = std::find(kTextTypes.begin(), kTextTypes.end(), type) != kTextTypes.end();
    const auto fd = owned_ && text ? session->selectionWrite(serial) : std::nullopt;
    const int pipe = fd ? own(*fd) : -1;
    if (pipe < 0) {
      session->selectionWriteDone(serial, false);
      return;
    }
    // Counted when the writing begins, whether or not it succeeds.
    ++served_;
    auto transfer = std::make_shared<Transfer>(io_);
    transfer->pipe.assign(pipe);
    // asio::buffer only refers to the bytes; this reference keeps them while a new setText or
    // another owner replaces owned_.
    transfer->text = owned_;
    asio::async_write(transfer->pipe, asio::buffer(*transfer->text),
                      [this, transfer, serial, alive = std::weak_ptr<bool>(alive_)](
                          std::error_code error, std::size_t) {
                        // Closed before the report, and even if the pasteboard is gone, because
                        // the reader learns the end of the text from the closed pipe.
                        transfer->pipe.close();
                        if (alive.expired()) return;
                        if (auto session = session_.lock()) {
                          session->selectionWriteDone(serial, !error);
                        }
                      });
  }

  asio::io_context& io_;
  // Weak, so the pasteboard does not keep the session alive; each use locks it and copes with its
  // absence.
  std::weak_ptr<MutterRemoteDesktop> session_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::int64_t count_ = 0;
  std::int64_t served_ = 0;
  std::vector<std::string> types_;  // what the current owner offers
  // Our text while we own the clipboard, otherwise null.
  std::shared_ptr<const std::string> owned_;
};

}  // namespace

std::unique_ptr<Pasteboard> makeMutterPasteboard(
    asio::io_context& main, const std::shared_ptr<MutterRemoteDesktop>& session) {
  return std::make_unique<MutterPasteboard>(main, session);
}

}  // namespace velloro
