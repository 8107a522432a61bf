/*
 * Opens and closes XCB connections and turns XCB requests into plain return values. A Connection
 * owns its raw pointer alone: a move empties the source and close() does nothing on an empty one,
 * so a pointer is disconnected once. The free functions borrow a connection, hold replies in
 * take() so that they are freed, and return null, XCB_ATOM_NONE or an empty string when there is
 * no answer.
 */
#include "host/platform/x11/connection.h"

#include <utility>

namespace velloro::x11 {

Connection::Connection(const std::string& display)
    : raw_(xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber_)) {}

Connection::~Connection() {
  close();
}

Connection::Connection(Connection&& other) noexcept
    : raw_(std::exchange(other.raw_, nullptr)), screenNumber_(other.screenNumber_) {}

// Without the self check, close() would end the very connection that is to be kept.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    raw_ = std::exchange(other.raw_, nullptr);
    screenNumber_ = other.screenNumber_;
  }
  return *this;
}

void Connection::close() {
  // xcb_connect hands out a connection object even when it fails; it is freed the same way.
  if (raw_) xcb_disconnect(std::exchange(raw_, nullptr));
}

const xcb_screen_t* Connection::screen() const {
  if (!usable()) return nullptr;
  // The setup is null on a failed connection, hence the check above. `rem` counts the roots left,
  // so a number past the last one gives null.
  auto it = xcb_setup_roots_iterator(xcb_get_setup(raw_));
  for (int i = 0; i < screenNumber_ && it.rem > 0; ++i) xcb_screen_next(&it);
  return it.rem > 0 ? it.data : nullptr;
}

const xcb_screen_t* firstScreen(xcb_connection_t* connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  if (!setup) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  return it.rem > 0 ? it.data : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name, bool onlyIfExists) {
  auto reply = take(
      xcb_intern_atom_reply(connection,
                            xcb_intern_atom(connection, onlyIfExists ? 1 : 0,
                                            static_cast<std::uint16_t>(name.size()), name.data()),
                            nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<xcb_atom_t> internAtoms(xcb_connection_t* connection,
                                    std::initializer_list<std::string_view> names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (std::string_view name : names) {
    cookies.push_back(
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  }
  std::vector<xcb_atom_t> atoms;
  atoms.reserve(names.size());
  // Replies are awaited only after all requests are out. A failed one still takes its place, so
  // positions keep matching `names`.
  for (auto cookie : cookies) {
    auto reply = take(xcb_intern_atom_reply(connection, cookie, nullptr));
    atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
  }
  return atoms;
}

std::string atomName(xcb_connection_t* connection, xcb_atom_t atom) {
  auto reply =
      take(xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
  if (!reply) return {};
  // The name in the reply has no terminating NUL, so its length must be passed.
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace velloro::x11
