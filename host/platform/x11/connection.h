#pragma once

// The XCB pieces every X11 implementation needs: a connection that closes itself, one holder
// for what XCB hands out with malloc, and atom interning.

#include <xcb/xcb.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velloro::x11 {

// Replies, events and errors are malloc'd by XCB and freed by the caller.
struct Free {
  void operator()(void* pointer) const noexcept { std::free(pointer); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;
using Event = Reply<xcb_generic_event_t>;
using Error = Reply<xcb_generic_error_t>;

template <class T>
Reply<T> take(T* raw) {
  return Reply<T>(raw);
}

// One connection to an X server, closed when destroyed. It converts to the raw pointer so
// that XCB calls take it as they are. Not thread-safe beyond what XCB itself is: one owner.
class Connection {
 public:
  // Not connected.
  Connection() = default;
  // `display` as DISPLAY spells it; empty: the DISPLAY variable. Check usable() afterwards.
  explicit Connection(const std::string& display);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The DISPLAY variable's server.
  static Connection open() { return Connection(std::string()); }

  // Connected, and the connection has not failed since.
  bool usable() const { return raw_ && !xcb_connection_has_error(raw_); }
  xcb_connection_t* get() const { return raw_; }
  operator xcb_connection_t*() const { return raw_; }
  // The screen the display name chose (":0.1" is screen 1), or null.
  const xcb_screen_t* screen() const;
  int screenNumber() const { return screenNumber_; }
  // Closes now; the connection is then not connected.
  void close();

 private:
  xcb_connection_t* raw_ = nullptr;
  int screenNumber_ = 0;
};

// The first screen of the connection, or null.
const xcb_screen_t* firstScreen(xcb_connection_t* connection);

// The atom named `name`; XCB_ATOM_NONE when the server does not answer or, with
// `onlyIfExists`, when no client has made it yet.
xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name,
                      bool onlyIfExists = false);
// Several atoms in one round trip, in the order of `names`.
std::vector<xcb_atom_t> internAtoms(xcb_connection_t* connection,
                                    std::initializer_list<std::string_view> names);
// The atom's name; empty when the server does not answer.
std::string atomName(xcb_connection_t* connection, xcb_atom_t atom);

}  // namespace velloro::x11
