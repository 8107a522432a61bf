/*
 * Turns the bytes of a side connection into messages and carries them out in order, one backlog
 * per connection. Data enters through handle, which opens a channel on first sight, parses, and
 * queues the messages; runBacklog then works the queue off until it is empty, paused or stopped.
 * After Route::paused the rest stays queued until resume is called. Commands run at once through
 * the hooks, while file messages are posted to the file queue, and a finished file's path is
 * posted back to io.
 */
#include "host/server/side_channels.h"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>
#include <variant>

#include "host/platform/log.h"
#include "kit/wire/session.h"

namespace velloro {

namespace {

// Side channels do not count toward the pending limit; each phone keeps at most this many.
constexpr std::size_t maxSideChannelsPerDevice = 4;

}  // namespace

SideChannels::SideChannels(asio::io_context& io, SerialQueue& fileQueue, Hooks hooks)
    : io(io), fileQueue(fileQueue), hooks(std::move(hooks)) {}

bool SideChannels::contains(const TlsConnection* identity) const {
  owner.check("SideChannels::contains");
  return channels.contains(identity);
}

std::vector<SideChannels::Connection> SideChannels::connections() const {
  owner.check("SideChannels::connections");
  std::vector<Connection> links;
  for (const auto& [identity, channel] : channels) links.push_back(channel.link);
  return links;
}

void SideChannels::drop(Channels::iterator found) {
  // The lambda holds its own share of the receiver, so it outlives the channel erased below and is
  // abandoned on the queue where its writes run.
  asio::post(fileQueue, [files = found->second.files] {
    if (files) files->abandon();
  });
  channels.erase(found);
}

void SideChannels::remove(const TlsConnection* identity) {
  owner.check("SideChannels::remove");
  if (auto found = channels.find(identity); found != channels.end()) drop(found);
}

// One phone's side channels cannot fill the places that sessions and other phones need: its
// own are limited instead, and its oldest one makes way for a new one.
SideChannels::Channels::iterator SideChannels::open(const Connection& connection) {
  const auto& device = connection->pskIdentity();
  // Pairs sort by arrival first, so the oldest channel leads.
  std::vector<std::pair<std::uint64_t, const TlsConnection*>> same;
  for (const auto& [other, channel] : channels) {
    if (channel.device == device) same.emplace_back(channel.arrival, other);
  }
  std::sort(same.begin(), same.end());
  // Stops once there is room for one more: with 4 channels, i = 0 gives 4 <= 4 and one goes, i = 1
  // gives 5 <= 4 and the loop ends, leaving 3 plus the newcomer.
  for (std::size_t i = 0; i + maxSideChannelsPerDevice <= same.size(); ++i) {
    auto oldest = channels.find(same[i].second);
    // Copied before drop erases the entry, because the close hook still needs the connection. The
    // entry is already gone when the hook leads to remove, which then finds nothing.
    auto link = oldest->second.link;
    drop(oldest);
    hooks.close(link);
  }
  Channel channel;
  if (hooks.makeFileReceiver) channel.files = hooks.makeFileReceiver();
  channel.link = connection;
  channel.device = device;
  channel.arrival = ++arrivals;
  return channels.emplace(connection.get(), std::move(channel)).first;
}

Route SideChannels::handle(const Connection& connection, const Bytes& data) {
  owner.check("SideChannels::handle");
  auto found = channels.find(connection.get());
  if (found == channels.end()) found = open(connection);
  auto messages = found->second.parser.feed(data);
  // A parse failure discards the whole channel, including messages still waiting in its backlog.
  if (!messages) {
    drop(found);
    return Route::stop;
  }
  for (auto& message : *messages) found->second.backlog.push_back(std::move(message));
  return runBacklog(connection);
}

Route SideChannels::resume(const Connection& connection) {
  owner.check("SideChannels::resume");
  return runBacklog(connection);
}

Route SideChannels::runBacklog(const Connection& connection) {
  auto found = channels.find(connection.get());
  if (found == channels.end()) return Route::stop;
  auto files = found->second.files;
  while (!found->second.backlog.empty()) {
    if (!connection->isOpen()) return Route::stop;
    // Its commands answer to the session.
    if (hooks.repliesBackedUp()) return Route::paused;
    // Taken off the queue before it is carried out, since dispatch may erase the channel and its
    // backlog with it.
    auto message = std::move(found->second.backlog.front());
    found->second.backlog.pop_front();
    switch (message.type) {
      case MessageType::command: {
        auto command = decodeHostCommand(message.payload);
        if (!command || !carriedOnSideChannel(*command)) break;
        hostLog("side: command");
        hooks.dispatch(*command);
        break;
      }
      case MessageType::fileStart: {
        auto header = decodeFileHeader(message.payload);
        if (!header) break;
        asio::post(fileQueue, [files, fileName = header->name] {
          if (files) files->start(fileName);
        });
        break;
      }
      case MessageType::fileData:
        asio::post(fileQueue, [files, payload = message.payload] {
          if (files) files->write(payload);
        });
        break;
      case MessageType::fileEnd:
        asio::post(fileQueue, [this, files, alive = std::weak_ptr(alive), &io = io] {
          if (!files) return;
          auto location = files->finish();
          if (!location) return;
          hostLog("side: file received");
          // The hook belongs to the main thread, so the path goes back there, and alive is tested
          // there before this is touched.
          asio::post(io, [this, alive, location] {
            if (!alive.expired() && hooks.received) hooks.received(*location);
          });
        });
        break;
      default:
        break;
    }
    // A command may have closed this side channel.
    found = channels.find(connection.get());
    if (found == channels.end()) return Route::stop;
  }
  return Route::keepReceiving;
}

}  // namespace velloro
