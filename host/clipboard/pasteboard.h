#pragma once

// The desktop's clipboard, plain text and copied files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio {
class io_context;
}

namespace velloro {

// Owned by the main thread; every method is called there.
class Pasteboard {
 public:
  static std::unique_ptr<Pasteboard> create(asio::io_context& main);

  Pasteboard() = default;
  virtual ~Pasteboard() = default;
  Pasteboard(const Pasteboard&) = delete;
  Pasteboard& operator=(const Pasteboard&) = delete;

  // Grows by one at every change of the clipboard's content or owner.
  virtual std::int64_t changeCount() = 0;
  // The copying application marked the content as secret or transient.
  virtual bool isConcealed() = 0;
  virtual std::optional<std::string> text() = 0;
  // Replaces the content by the text.
  virtual void setText(const std::string& text) = 0;
  // Local paths of copied files, in order.
  virtual std::vector<std::string> files() = 0;
};

}  // namespace velloro
