#pragma once

// The side channels: further connections of a paired phone that carry files and a few quick
// commands beside the session, without taking it over.

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/files/file_receiver.h"
#include "host/platform/host_threads.h"
#include "host/platform/owner_thread.h"
#include "host/server/route.h"
#include "kit/security/tls_connection.h"
#include "kit/wire/control.h"
#include "kit/wire/message.h"

namespace velloro {

// Owned by the main thread: every method is called there and every hook runs there. File work
// goes to the file queue it is given.
class SideChannels {
 public:
  using Connection = std::shared_ptr<TlsConnection>;
  struct Hooks {
    std::function<std::unique_ptr<FileReceiver>()> makeFileReceiver;  // may be empty
    // A command that a side channel may send; its replies go to the session.
    std::function<void(const HostCommand&)> dispatch;
    // Replies wait to go to the session: nothing more is carried out until they drain.
    std::function<bool()> repliesBackedUp;
    // How the owner closes a connection; its clean-up (and `remove`) follows from there.
    std::function<void(const Connection&)> close;
    // A file was received and kept at this path.
    std::function<void(const std::string& path)> received;
  };

  SideChannels(asio::io_context& io, SerialQueue& fileQueue, Hooks hooks);
  SideChannels(const SideChannels&) = delete;
  SideChannels& operator=(const SideChannels&) = delete;

  bool contains(const TlsConnection* identity) const;
  // Data of a connection that is a side channel or becomes one with it. stop: the channel
  // failed (it is gone, the caller closes the connection) or a command closed it.
  Route handle(const Connection& connection, const Bytes& data);
  // Carries out what waited for the session's replies to drain.
  Route resume(const Connection& connection);
  // A closed connection: its unfinished file is dropped.
  void remove(const TlsConnection* identity);
  std::vector<Connection> connections() const;

 private:
  struct Channel {
    MessageParser parser;
    std::shared_ptr<FileReceiver> files;
    Connection link;
    std::string device;           // the key's identity
    std::uint64_t arrival = 0;    // order of becoming a side channel
    std::deque<Message> backlog;  // parsed, not yet carried out
  };
  using Channels = std::map<const TlsConnection*, Channel>;
  Channels::iterator open(const Connection& connection);
  void drop(Channels::iterator found);
  Route runBacklog(const Connection& connection);

  OwnerThread owner;
  asio::io_context& io;
  SerialQueue& fileQueue;
  Hooks hooks;
  Channels channels;
  std::uint64_t arrivals = 0;
  // Received files announced after this set went away must not reach it.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

}  // namespace velloro
