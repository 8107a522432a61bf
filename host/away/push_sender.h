#pragma once

// Alerts sent as sealed push notifications through the relay when no phone session
// can take them.

#include <functional>
#include <string>

#include "kit/security/secure_channel.h"

namespace velloro {

// Owned by the main thread; every method is called there and completions run there.
class PushSender {
 public:
  using SentCompletion = std::function<void(bool sent)>;

  PushSender() = default;
  virtual ~PushSender() = default;
  PushSender(const PushSender&) = delete;
  PushSender& operator=(const PushSender&) = delete;

  // Device id -> device key of the paired phones.
  virtual void setKeys(const DeviceKeys& keys) = 0;
  // A token that is not lower-case hex of 64 to 200 characters is ignored: false, nothing stored.
  virtual bool registerTarget(const std::string& device, const std::string& token,
                              bool sandbox) = 0;
  virtual void withdrawTarget(const std::string& device) = 0;
  virtual bool hasTarget() = 0;
  // `done` runs exactly once, after every request finished.
  virtual void sendAlert(const std::string& title, const std::string& text,
                         SentCompletion done) = 0;
};

}  // namespace velloro
