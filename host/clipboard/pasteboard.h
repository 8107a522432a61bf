#pragma once

// The desktop's clipboard, plain text and copied files.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio {
class io_context;
}

namespace velloro {

// Owned by the main thread; every method is called there. Reading asks the application that
// owns the content, which may take seconds or never answer: each read answers later on the
// main loop (never inside the call), in the order asked.
class Pasteboard {
 public:
  static std::unique_ptr<Pasteboard> create(asio::io_context& main);

  // What a read of the text gives: nothing when there is no text; `whole` false when the
  // content is longer than the bytes asked for and only its beginning was read.
  struct Text {
    std::string text;
    bool whole = true;

    bool operator==(const Text&) const = default;
  };
  using TextDone = std::function<void(std::optional<Text>)>;
  using FilesDone = std::function<void(std::vector<std::string>)>;
  using ConcealedDone = std::function<void(bool)>;

  Pasteboard() = default;
  virtual ~Pasteboard() = default;
  Pasteboard(const Pasteboard&) = delete;
  Pasteboard& operator=(const Pasteboard&) = delete;

  // Grows by one at every change of the clipboard's content or owner.
  virtual std::int64_t changeCount() = 0;
  // Whether the copying application marked the content as secret or transient.
  virtual void readConcealed(ConcealedDone done) = 0;
  // The text, its first `enough` bytes (cut on a whole UTF-8 character) when it is longer.
  virtual void readText(std::size_t enough, TextDone done) = 0;
  // Replaces the content by the text.
  virtual void setText(const std::string& text) = 0;
  // Local paths of copied files, in order.
  virtual void readFiles(FilesDone done) = 0;
  // Whether anything is on the clipboard (of any kind: text, files, an image...).
  virtual bool hasContent() = 0;
  // Grows by one each time an application takes the text set with setText.
  virtual std::int64_t servedCount() = 0;
};

}  // namespace velloro
