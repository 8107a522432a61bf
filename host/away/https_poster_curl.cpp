/*
 * Sends POST requests through libcurl's multi interface on an asio loop. A request with a host
 * name first has it resolved on the lookup queue, then start() sets up an easy handle and adds it
 * to the multi handle. curl states which sockets and time-outs it needs through onSocket and
 * onTimer; these only arm waits, and when a wait ends act() hands the event to curl and collects
 * finished transfers. Results are posted to the loop, so no completion runs inside post() or a
 * curl callback. Apart from the lookup, all state is touched on the loop alone and has no lock.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <mutex>

#include "host/away/https_poster.h"
#include "host/platform/host_threads.h"

namespace velloro {
namespace {

// The global set-up covers the whole process, so several posters share one call.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string host;  // as written, IPv6 in brackets
  std::string port;
};

// Splits out what a CURLOPT_RESOLVE entry has to match. CURLU_DEFAULT_PORT fills in a port the URL
// leaves out, 443 for https. A URL that curl cannot parse gives nothing; the scheme is not judged
// here but by CURLOPT_PROTOCOLS_STR in start().
std::optional<UrlParts> urlParts(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<UrlParts> parts;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts = UrlParts{host, port};
  }
  // The strings were copied into `parts` above. curl_free accepts null, so the early failures need
  // no branch of their own.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return parts;
}

// The brackets go first because make_address takes IPv6 without them. A literal needs no lookup,
// so post() starts it directly.
bool isAddressLiteral(std::string host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::error_code error;
  (void)asio::ip::make_address(host, error);
  return !error;
}

}  // namespace

struct HttpsPoster::Impl : std::enable_shared_from_this<Impl> {
  // One socket curl opened through us. Readiness is asked for per direction; the loop's
  // reactor is edge-triggered, so a direction already ready is answered at once (poll with
  // no wait) instead of waiting for an edge that has passed.
  struct Watch {
    // The descriptor takes the fd over and would close it when destroyed, so each path that drops
    // a Watch releases the descriptor first and closes the fd itself.
    explicit Watch(asio::io_context& io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    // True while a wait or a posted answer for that direction is outstanding; it keeps armOne from
    // starting a second.
    bool reading = false;
    bool writing = false;
  };

  struct Transfer {
    HttpsRequest request;
    Done done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolved = nullptr;
    std::unique_ptr<asio::steady_timer> deadline;
    // Set by whichever comes first, the lookup's answer or the deadline; the other then does
    // nothing, so `done` cannot run twice.
    bool lookedUp = false;
    std::chrono::steady_clock::time_point started;
    // curl keeps pointers to both lists instead of copying them, so the handle that uses them is
    // freed first.
    ~Transfer() {
      if (easy) curl_easy_cleanup(easy);
      curl_slist_free_all(headers);
      curl_slist_free_all(resolved);
    }
  };

  // The callbacks receive a plain `this`. That holds because the destructor cleans up the multi
  // handle before any member goes.
  explicit Impl(asio::io_context& io) : io(io), timer(io) {
    initCurlOnce();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    // An easy handle has to leave the multi handle before it is cleaned up, which is what clearing
    // `running` leads to.
    for (auto& [easy, transfer] : running) curl_multi_remove_handle(multi, easy);
    running.clear();  // closes their sockets through onClose
    // May still close connections kept for reuse, and so call onClose, which needs `sockets`
    // intact. The loop after it closes whatever is left.
    curl_multi_cleanup(multi);
    for (auto& [fd, watch] : sockets) {
      watch->descriptor.release();
      ::close(fd);
    }
  }

  void post(HttpsRequest request, Done done) {
    auto transfer = std::make_shared<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    // The time-out counts from here, so waiting for the lookup uses up part of it.
    transfer->started = std::chrono::steady_clock::now();
    const auto parts = urlParts(transfer->request.url);
    if (!parts) return fail(transfer);
    if (isAddressLiteral(parts->host)) return start(transfer);

    // Names are looked up on one named thread and handed to curl, so curl starts no resolver
    // thread of its own for each request. A lookup that outlasts the request's time fails it.
    transfer->deadline = std::make_unique<asio::steady_timer>(io);
    // Covers only the lookup, including its wait behind earlier names in the queue. Once start()
    // runs, curl's own time-out takes over.
    transfer->deadline->expires_after(transfer->request.timeout);
    transfer->deadline->async_wait(
        [weak = weak_from_this(), transfer](const std::error_code& error) {
          auto self = weak.lock();
          if (error || !self || transfer->lookedUp) return;
          transfer->lookedUp = true;
          self->fail(transfer);
        });
    if (!lookups) lookups = std::make_unique<SerialQueue>(threads::lookup);
    // The weak pointer is passed along but not locked on the lookup thread, so Impl cannot be
    // destroyed there. `io` is captured by itself for the post back and must outlive the queued
    // lookups.
    asio::post(*lookups, [weak = weak_from_this(), &io = io, transfer, parts = *parts] {
      auto addresses = lookUp(parts.host, parts.port);
      asio::post(io, [weak, transfer, parts, addresses = std::move(addresses)] {
        auto self = weak.lock();
        if (!self || transfer->lookedUp) return;
        transfer->lookedUp = true;
        // The cancelled wait still runs its handler, with an error, and that releases the
        // reference to the transfer which the handler held.
        transfer->deadline->cancel();
        if (addresses.empty()) return self->fail(transfer);
        transfer->resolved =
            curl_slist_append(nullptr, (parts.host + ":" + parts.port + ":" + addresses).c_str());
        self->start(transfer);
      });
    });
  }

  // The addresses as curl takes them ("a,b,[c]"); empty when the name is unknown.
  static std::string lookUp(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, so that an address is not listed again for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return {};
    std::string addresses;
    for (auto* entry = found; entry; entry = entry->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* address =
          entry->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
              : static_cast<const void*>(
                    &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
      // An address that cannot be written as text is left out; the others still count.
      if (!::inet_ntop(entry->ai_family, address, text, sizeof text)) continue;
      if (!addresses.empty()) addresses += ',';
      addresses += entry->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
    }
    ::freeaddrinfo(found);
    return addresses;
  }

  // Reports status 0 through the loop, so a caller of post() never sees its completion run before
  // post() has returned. Nothing runs when Impl is gone by then.
  void fail(const std::shared_ptr<Transfer>& transfer) {
    asio::post(io, [weak = weak_from_this(), transfer] {
      if (weak.lock()) transfer->done(0);
    });
  }

  void start(const std::shared_ptr<Transfer>& transfer) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - transfer->started);
    // With a time-out of 10,000 ms and 3,000 ms spent on the lookup, curl gets 7,000 ms. Zero must
    // not reach CURLOPT_TIMEOUT_MS, where it means no limit at all.
    const auto left = transfer->request.timeout - spent;
    if (left.count() <= 0) return fail(transfer);

    CURL* easy = curl_easy_init();
    if (!easy) return fail(transfer);
    transfer->easy = easy;
    const auto& request = transfer->request;
    transfer->headers =
        curl_slist_append(nullptr, ("content-type: " + request.contentType).c_str());
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The size has to be set before COPYPOSTFIELDS: curl then copies exactly that many bytes,
    // where it would otherwise stop at the first zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Keeps curl from using signals, which do not suit a process with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::discard);
    // Gives curl the addresses found in post(), so it does not resolve the name again. The host
    // name in the URL stays the one the certificate is checked against.
    if (transfer->resolved) curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer->resolved);
    if (request.extraCAFile) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::addTrusted);
      // A plain pointer is enough, as `running` holds the transfer for as long as curl works on
      // it.
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, transfer.get());
    }
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpen);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    // Entered before the handle is added, so act() finds the transfer from its first event on.
    running.emplace(easy, transfer);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      running.erase(easy);
      // Cleared so that ~Transfer does not clean up the same handle a second time.
      transfer->easy = nullptr;
      curl_easy_cleanup(easy);
      fail(transfer);
    }
  }

  // Claims the whole chunk as consumed; any smaller count would make curl abort the transfer. Only
  // the status of an answer matters here.
  static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

  // The system's trust store is already loaded into the context; the file's certificates join it.
  static CURLcode addTrusted(CURL*, void* context, void* data) {
    const auto* transfer = static_cast<Transfer*>(data);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    // An unreadable file ends the transfer with an error, which the caller sees as status 0.
    if (!store || X509_STORE_load_file(store, transfer->request.extraCAFile->c_str()) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }

  // Opening the socket here puts its Watch in place before curl first asks about the fd in
  // onSocket. SOCK_CLOEXEC keeps it out of programs the process executes.
  static curl_socket_t onOpen(void* data, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(data);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    self->sockets[fd] = std::make_shared<Watch>(self->io, fd);
    return fd;
  }

  static int onClose(void* data, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(data);
    if (const auto found = self->sockets.find(fd); found != self->sockets.end()) {
      found->second->descriptor.release();  // out of the reactor first; pending waits end
      self->sockets.erase(found);
    }
    return ::close(fd);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* data, void*) {
    auto* self = static_cast<Impl*>(data);
    const auto found = self->sockets.find(fd);
    if (found == self->sockets.end()) return 0;
    // CURL_POLL_INOUT is both bits, 1 | 2 = 3, so the value serves as a mask as it is.
    // CURL_POLL_REMOVE is a separate value, not a direction, and becomes 0.
    found->second->wanted = what == CURL_POLL_REMOVE ? 0 : what;
    self->arm(found->second, fd);
    return 0;
  }

  static int onTimer(CURLM*, long milliseconds, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (milliseconds < 0) {
      self->timer.cancel();
      return 0;
    }
    // Setting a new expiry cancels the previous wait, whose handler returns on the error. Even a
    // delay of 0 goes through the loop, because curl must not be called again from within its own
    // callback.
    self->timer.expires_after(std::chrono::milliseconds(milliseconds));
    self->timer.async_wait([weak = self->weak_from_this()](const std::error_code& error) {
      if (error) return;
      if (auto impl = weak.lock()) impl->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void arm(const std::shared_ptr<Watch>& watch, int fd) {
    if (!watch->descriptor.is_open()) return;
    armOne(watch, fd, CURL_POLL_IN, POLLIN, CURL_CSELECT_IN, watch->reading,
           asio::posix::stream_descriptor::wait_read);
    armOne(watch, fd, CURL_POLL_OUT, POLLOUT, CURL_CSELECT_OUT, watch->writing,
           asio::posix::stream_descriptor::wait_write);
  }

  // Waits once for one direction. `poll` is curl's bit for what it wants, `events` the same for
  // poll(), and `select` what act() reports back to curl.
  void armOne(const std::shared_ptr<Watch>& watch, int fd, int poll, short events, int select,
              bool& armed, asio::posix::stream_descriptor::wait_type type) {
    if (!(watch->wanted & poll) || armed) return;
    armed = true;
    // Holding the Watch weakly ties the handler to this one opening of the socket: after onClose
    // the system may give the same fd number to another connection.
    auto ready = [weak = weak_from_this(), held = std::weak_ptr<Watch>(watch), fd, poll, select,
                  type](const std::error_code& error) {
      auto self = weak.lock();
      auto watch = held.lock();
      if (!self || !watch) return;
      (type == asio::posix::stream_descriptor::wait_read ? watch->reading : watch->writing) = false;
      // curl may have lost interest during the wait; such readiness is dropped, and a later
      // onSocket arms the direction again.
      if (error || !watch->descriptor.is_open() || !(watch->wanted & poll)) return;
      self->act(fd, select);
      // A wait ends after one event, and curl calls onSocket only when its interest changes, so
      // the next wait has to start here. arm() checks that act() did not close the socket.
      self->arm(watch, fd);
    };
    pollfd check{fd, events, 0};
    // Also positive for an error or hang-up that was not asked for; curl then meets the failure
    // when it uses the socket. The answer is posted since arm() may be running inside a curl
    // callback.
    if (::poll(&check, 1, 0) > 0) {
      asio::post(io, [ready] { ready({}); });
    } else {
      watch->descriptor.async_wait(type, ready);
    }
  }

  // Passes one event to curl, then drains all finished transfers, as a single event can end
  // several.
  void act(curl_socket_t fd, int select) {
    int still = 0;
    curl_multi_socket_action(multi, fd, select, &still);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Read before the handle is removed, because removal makes `message` invalid.
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      long status = 0;
      if (result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi, easy);
      const auto found = running.find(easy);
      if (found == running.end()) continue;
      // This reference keeps the easy handle alive past the erase, until the posted completion is
      // gone.
      auto transfer = found->second;
      running.erase(found);
      asio::post(io, [weak = weak_from_this(), transfer, status] {
        if (weak.lock()) transfer->done(status);
      });
    }
  }

  asio::io_context& io;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::map<int, std::shared_ptr<Watch>> sockets;
  std::map<CURL*, std::shared_ptr<Transfer>> running;
  std::unique_ptr<SerialQueue> lookups;  // made at the first name to look up
};

// Impl must be owned by a shared_ptr, or weak_from_this() would be empty and each handler would do
// nothing.
HttpsPoster::HttpsPoster(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

HttpsPoster::~HttpsPoster() = default;

void HttpsPoster::post(HttpsRequest request, Done done) {
  impl_->post(std::move(request), std::move(done));
}

}  // namespace velloro
