#pragma once

// The push sender: posts each alert, sealed for one phone with that phone's key, to the relay
// at "pushRelayURL" + "/v1/push", one request per registered phone that is still paired.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

#include "host/away/https_poster.h"
#include "host/away/push_sender.h"
#include "host/away/push_targets.h"
#include "host/platform/owner_thread.h"

namespace velloro {

inline constexpr std::string_view kDefaultPushRelayURL = "https://relay.velloro.app";
inline constexpr std::chrono::seconds kPushSweepInterval{3600};
inline constexpr std::chrono::seconds kPushRequestTimeout{10};

// Owned by the main thread; every method is called there and completions run there.
class RelayPushSender final : public PushSender,
                              public std::enable_shared_from_this<RelayPushSender> {
 public:
  // Deletes the obsolete store, sweeps once and starts the hourly sweep.
  static std::shared_ptr<RelayPushSender> create(asio::io_context& io, StoredValues values,
                                                 const DeviceKeys& keys,
                                                 std::function<Clock::time_point()> now = {});

  void setKeys(const DeviceKeys& keys) override {
    owner_.check("RelayPushSender::setKeys");
    keys_ = keys;
  }
  bool registerTarget(const std::string& device, const std::string& token, bool sandbox) override;
  void withdrawTarget(const std::string& device) override;
  bool hasTarget() override;
  void sendAlert(const std::string& title, const std::string& text, SentCompletion done) override;

 private:
  RelayPushSender(asio::io_context& io, StoredValues values, const DeviceKeys& keys,
                  std::function<Clock::time_point()> now);
  void scheduleSweep();
  std::string endpoint() const;

  asio::io_context& io_;
  StoredValues values_;
  DeviceKeys keys_;
  PushTargetStore store_;
  HttpsPoster poster_;
  asio::steady_timer sweep_;
  OwnerThread owner_;
};

}  // namespace velloro
