#pragma once

// Writes one incoming file into the Downloads folder.

#include <memory>
#include <optional>
#include <string>

#include "kit/wire/bytes.h"

namespace velloro {

// Owned by the ".files" queue: every method runs there, in the order queued.
class FileReceiver {
 public:
  static std::unique_ptr<FileReceiver> create();

  FileReceiver() = default;
  virtual ~FileReceiver() = default;
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  virtual void start(const std::string& name) = 0;
  virtual void write(BytesView bytes) = 0;
  // The saved file's path, or nothing when it could not be written.
  virtual std::optional<std::string> finish() = 0;
  // Deletes the unfinished file.
  virtual void abandon() = 0;
};

// The user's download folder + "/Velloro".
std::string downloadsFolder();
// Removes what receivers left in `folder` when the process ended in the middle of a file.
// Only while no receiver writes there: at start.
void removeUnfinishedFiles(const std::string& folder);
// A receiver that writes into `folder` (created when missing). A file is written under a hidden
// name and takes its own (numbered when taken) only when it is complete.
std::unique_ptr<FileReceiver> makeFileReceiver(const std::string& folder);

}  // namespace velloro
