/*
 * Shows a fullscreen Wayland window that records the pointer and keyboard input it receives and
 * can be filled with a colour or painted by a callback. The constructor connects, binds the
 * globals and then hands the display to a thread in run(), which dispatches events, draws and
 * paints. Other threads reach it through one-byte messages on the wake_ pipe: 'd' draws, 'p'
 * paints, 's' stops. Input handlers append to the record under one mutex, from which events(),
 * text() and held() copy; a second mutex guards the handshake between a paint() caller and the
 * recorder's thread.
 */
#include "tests/support/wayland_client.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <set>

#include "xdg-shell-client-protocol.h"

namespace velloro::test {

// Once the recorder's thread runs, the Wayland objects, sizes and key state belong to it alone.
// What other threads share is the atomic colour, the job fields under jobMutex, and events, text
// and held under mutex.
struct WaylandRecorder::State {
  WaylandRecorder* owner = nullptr;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  wl_seat* seat = nullptr;
  wl_data_device_manager* dataManager = nullptr;
  wl_data_device* dataDevice = nullptr;
  wl_data_offer* selection = nullptr;  // what Control+V pastes
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  bool fullscreen = false;
  int configuredWidth = 0;
  int configuredHeight = 0;
  int drawnWidth = 0;
  int drawnHeight = 0;
  // Written by fill() on the caller's thread and read by draw() on the recorder's.
  std::atomic<std::uint32_t> colour{0};
  std::uint32_t drawnColour = 0;
  bool stop = false;

  // Buffers of paint(), kept mapped and used again once the compositor lets go of them.
  struct Buffer {
    wl_buffer* buffer = nullptr;
    void* pixels = nullptr;
    std::size_t bytes = 0;
    int width = 0;
    int height = 0;
    // True from the commit until the compositor's release event; writing to the pixels in between
    // could change what is on screen.
    bool busy = false;
  };
  // Held by pointer, because each buffer's listener keeps its address while the vector may grow.
  std::vector<std::unique_ptr<Buffer>> pool;
  // A job goes from none to waiting in the caller, to committed once the recorder's thread has
  // sent the picture, and to done when the compositor has answered. It turns to failed without a
  // usable buffer or when the connection is lost. The caller sets it back to none.
  enum class Job { none, waiting, committed, done, failed };
  std::mutex jobMutex;
  std::condition_variable jobChanged;
  Job job = Job::none;
  const Painter* painter = nullptr;
  Area area;

  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* keyState = nullptr;

  mutable std::mutex mutex;
  std::vector<std::string> events;
  std::string text;
  std::set<std::string> held;

  void record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  void draw();
  void paint();
  Buffer* freeBuffer(int width, int height);
  // Does nothing unless a job is open, so an answer that comes after the caller gave up and set
  // none has no effect.
  void finish(Job how) {
    std::lock_guard lock(jobMutex);
    if (job != Job::waiting && job != Job::committed) return;
    job = how;
    jobChanged.notify_all();
  }
  void focus(bool on) { owner->keyboardFocus_ = on; }
  std::string paste();
};

namespace {

// Buffers from draw() are used once, so the compositor's release is the moment to destroy them.
// Those from paint() go back to the pool instead.
void bufferRelease(void*, wl_buffer* buffer) {
  wl_buffer_destroy(buffer);
}
const wl_buffer_listener bufferListener{bufferRelease};

void poolRelease(void* data, wl_buffer*) {
  static_cast<WaylandRecorder::State::Buffer*>(data)->busy = false;
}
const wl_buffer_listener poolListener{poolRelease};

void paintAnswered(void* data, wl_callback* callback, std::uint32_t) {
  wl_callback_destroy(callback);
  static_cast<WaylandRecorder::State*>(data)->finish(WaylandRecorder::State::Job::done);
}
const wl_callback_listener paintListener{paintAnswered};

// A client that leaves pings unanswered may be treated as hanging by the compositor.
void wmPing(void*, xdg_wm_base* base, std::uint32_t serial) {
  xdg_wm_base_pong(base, serial);
}
const xdg_wm_base_listener wmListener{wmPing};

using State = WaylandRecorder::State;

// Ends a configure sequence: toplevelConfigure() has stored size and state by now. The
// acknowledgement has to go out before the commit that draw() makes for it.
void surfaceConfigure(void* data, xdg_surface* surface, std::uint32_t serial) {
  auto* state = static_cast<State*>(data);
  xdg_surface_ack_configure(surface, serial);
  state->draw();
}
const xdg_surface_listener xdgSurfaceListener{surfaceConfigure};

void toplevelConfigure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height,
                       wl_array* states) {
  auto* state = static_cast<State*>(data);
  // Zero means that the client may choose, so the last known size is kept, or draw()'s default if
  // there was none.
  if (width > 0) state->configuredWidth = width;
  if (height > 0) state->configuredHeight = height;
  // The array lists the states that hold now, so a missing entry means that the window is no
  // longer fullscreen.
  state->fullscreen = false;
  const auto* begin = static_cast<const std::uint32_t*>(states->data);
  for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
    if (begin[i] == XDG_TOPLEVEL_STATE_FULLSCREEN) state->fullscreen = true;
  }
}
void toplevelClose(void*, xdg_toplevel*) {}
// The two empty entries belong to events of later protocol versions; xdg_wm_base is bound at
// version 1, which does not send them.
const xdg_toplevel_listener toplevelListener{toplevelConfigure, toplevelClose, nullptr, nullptr};

// Coordinates come in steps of 1/256 and are rounded to whole units: 12.75 by 8.25 is recorded as
// "motion 13 8".
void pointerMotion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
  static_cast<State*>(data)->record("motion " + std::to_string(std::lround(wl_fixed_to_double(x))) +
                                    " " + std::to_string(std::lround(wl_fixed_to_double(y))));
}
// The pointer arriving over the window is where it moved to.
void pointerEnter(void* data, wl_pointer* pointer, std::uint32_t, wl_surface*, wl_fixed_t x,
                  wl_fixed_t y) {
  pointerMotion(data, pointer, 0, x, y);
}
void pointerLeave(void*, wl_pointer*, std::uint32_t, wl_surface*) {}
void pointerButton(void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
                   std::uint32_t pressed) {
  auto* state = static_cast<State*>(data);
  const std::string name = "button " + std::to_string(button);
  {
    // The inner block releases the mutex before record() takes it again; it is not recursive.
    // Button 272 going down leaves "button 272" in held and "button 272 down" in events.
    std::lock_guard lock(state->mutex);
    if (pressed) {
      state->held.insert(name);
    } else {
      state->held.erase(name);
    }
  }
  state->record(name + (pressed ? " down" : " up"));
}
void pointerAxis(void* data, wl_pointer*, std::uint32_t, std::uint32_t axis, wl_fixed_t value) {
  static_cast<State*>(data)->record("axis " + std::to_string(axis) + " " +
                                    std::to_string(std::lround(wl_fixed_to_double(value))));
}
void pointerFrame(void*, wl_pointer*) {}
void pointerAxisSource(void*, wl_pointer*, std::uint32_t) {}
void pointerAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void pointerAxisDiscrete(void* data, wl_pointer*, std::uint32_t axis, std::int32_t discrete) {
  static_cast<State*>(data)->record("discrete " + std::to_string(axis) + " " +
                                    std::to_string(discrete));
}
// The last entry is for an event of seat version 8. The seat is bound at 7 at most; raising that
// limit needs a handler here, as libwayland aborts on an event without one.
const wl_pointer_listener pointerListener{
    pointerEnter, pointerLeave,      pointerMotion,   pointerButton,       pointerAxis,
    pointerFrame, pointerAxisSource, pointerAxisStop, pointerAxisDiscrete, nullptr};

void keyboardKeymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                    std::uint32_t size) {
  auto* state = static_cast<State*>(data);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    close(fd);
    return;
  }
  // From seat version 7 on the keymap has to be mapped privately. The mapping outlives the
  // descriptor, which can be closed at once.
  void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (text == MAP_FAILED) return;
  xkb_keymap* keymap =
      xkb_keymap_new_from_string(state->xkb, static_cast<const char*>(text),
                                 XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(text, size);
  // The old keymap is dropped only after the new one has compiled, so a bad keymap leaves the
  // previous one in use.
  if (!keymap) return;
  if (state->keyState) xkb_state_unref(state->keyState);
  if (state->keymap) xkb_keymap_unref(state->keymap);
  state->keymap = keymap;
  state->keyState = xkb_state_new(keymap);
}
void keyboardEnter(void* data, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {
  static_cast<State*>(data)->focus(true);
}
void keyboardLeave(void* data, wl_keyboard*, std::uint32_t, wl_surface*) {
  static_cast<State*>(data)->focus(false);
}
void keyboardKey(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
                 std::uint32_t pressed) {
  auto* state = static_cast<State*>(data);
  std::string name = "keycode-" + std::to_string(key);
  std::string typed;
  if (state->keyState) {
    // XKB keycodes are the kernel's plus 8: KEY_A, 30, is looked up as 38. Without a keymap or a
    // symbol name the event keeps its "keycode-30" form.
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(state->keyState, key + 8);
    char buffer[64];
    if (xkb_keysym_get_name(sym, buffer, sizeof buffer) > 0) name = buffer;
    if (pressed && xkb_state_key_get_utf8(state->keyState, key + 8, buffer, sizeof buffer) > 0) {
      typed = buffer;
      // Return yields a carriage return, kept as a newline. Other control characters, such as 0x1b
      // from Escape or 0x03 from Control+C, are not typed text and are dropped.
      if (typed == "\r") typed = "\n";
      if (typed.size() == 1 && static_cast<unsigned char>(typed[0]) < 0x20 && typed != "\n" &&
          typed != "\t") {
        typed.clear();
      }
    }
  }
  // Control+V pastes the clipboard's text, as applications do.
  if (pressed && name == "v" && state->keyState &&
      xkb_state_mod_name_is_active(state->keyState, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) >
          0) {
    // Replaces the control character that the key itself would give. An empty clipboard types
    // nothing.
    typed = state->paste();
  }
  // Taken only after paste(), which can wait for seconds and would otherwise block readers. Event,
  // held key and text then change together.
  std::lock_guard lock(state->mutex);
  state->events.push_back(std::string("key ") + (pressed ? "down " : "up ") + name);
  // Uses the keycode rather than the symbol, since a modifier may change between press and
  // release: a key pressed as "A" and released as "a" is still removed as "key 30".
  const std::string held = "key " + std::to_string(key);
  if (pressed) {
    state->held.insert(held);
    state->text += typed;
  } else {
    state->held.erase(held);
  }
}
void keyboardModifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed,
                       std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
  auto* state = static_cast<State*>(data);
  // The compositor's masks are the only source of modifier state here; key events do not update
  // it. Its group is passed as the locked layout.
  if (state->keyState)
    xkb_state_update_mask(state->keyState, depressed, latched, locked, 0, 0, group);
}
void keyboardRepeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener keyboardListener{keyboardKeymap, keyboardEnter,     keyboardLeave,
                                            keyboardKey,    keyboardModifiers, keyboardRepeat};

// The seat gains its keyboard only when a remote-desktop session first types.
void seatCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
  auto* state = static_cast<State*>(data);
  // The event carries the whole set of capabilities each time, so a device is made when its bit
  // first appears and freed when the bit is gone.
  const bool pointer = caps & WL_SEAT_CAPABILITY_POINTER;
  const bool keyboard = caps & WL_SEAT_CAPABILITY_KEYBOARD;
  if (pointer && !state->pointer) {
    state->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(state->pointer, &pointerListener, state);
  } else if (!pointer && state->pointer) {
    wl_pointer_destroy(state->pointer);
    state->pointer = nullptr;
  }
  if (keyboard && !state->keyboard) {
    state->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(state->keyboard, &keyboardListener, state);
  } else if (!keyboard && state->keyboard) {
    wl_keyboard_destroy(state->keyboard);
    state->keyboard = nullptr;
    // The destroyed keyboard can deliver no leave event any more, so the focus is cleared by hand.
    state->focus(false);
  }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener{seatCapabilities, seatName};

// The offer is not freed here: the enter or selection event that follows hands over the same
// object and decides what becomes of it.
void deviceOffer(void*, wl_data_device*, wl_data_offer*) {}
void deviceEnter(void*, wl_data_device*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t,
                 wl_data_offer* offer) {
  // Drags are not taken part in, so their offer is freed at once.
  if (offer) wl_data_offer_destroy(offer);
}
void deviceLeave(void*, wl_data_device*) {}
void deviceMotion(void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}
void deviceDrop(void*, wl_data_device*) {}
// Owns the current offer and frees the one it replaces. The offer is null when the clipboard is
// empty, which makes paste() return nothing.
void deviceSelection(void* data, wl_data_device*, wl_data_offer* offer) {
  auto* state = static_cast<State*>(data);
  if (state->selection) wl_data_offer_destroy(state->selection);
  state->selection = offer;
}
const wl_data_device_listener deviceListener{deviceOffer,  deviceEnter, deviceLeave,
                                             deviceMotion, deviceDrop,  deviceSelection};

// Versions are capped at what the listeners can handle, and lower ones are taken as offered. Only
// the first seat is used.
void registryGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                    std::uint32_t version) {
  auto* state = static_cast<State*>(data);
  const std::string which(interface);
  if (which == wl_compositor_interface.name) {
    state->compositor = static_cast<wl_compositor*>(
        wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
  } else if (which == wl_shm_interface.name) {
    state->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (which == xdg_wm_base_interface.name) {
    state->wmBase =
        static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(state->wmBase, &wmListener, state);
  } else if (which == wl_data_device_manager_interface.name) {
    state->dataManager = static_cast<wl_data_device_manager*>(
        wl_registry_bind(registry, name, &wl_data_device_manager_interface, std::min(version, 3u)));
  } else if (which == wl_seat_interface.name && !state->seat) {
    state->seat = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 7u)));
    wl_seat_add_listener(state->seat, &seatListener, state);
  }
}
void registryRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener{registryGlobal, registryRemove};

}  // namespace

// Runs on the recorder's thread inside a key event, so no other event is handled until the
// clipboard's owner has delivered. Failure to make the pipe gives an empty text.
std::string WaylandRecorder::State::paste() {
  if (!selection) return {};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  wl_data_offer_receive(selection, "text/plain;charset=utf-8", fds[1]);
  // libwayland sends a duplicate of the write end. Ours must be closed, or read() would not see
  // the end of the data. The flush is needed as well, since the loop below blocks before run()
  // flushes again.
  close(fds[1]);
  wl_display_flush(display);
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd wait{fds[0], POLLIN, 0};
    // The five seconds apply to each wait, not to the whole transfer. On a timeout the text
    // received so far is returned.
    if (poll(&wait, 1, 5000) <= 0) break;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  return text;
}

void WaylandRecorder::State::draw() {
  const int width = configuredWidth > 0 ? configuredWidth : 640;
  const int height = configuredHeight > 0 ? configuredHeight : 480;
  const std::uint32_t rgb = colour;
  // The drawn size starts at 0, so the first call gets past this even for black. Later a configure
  // may bring only the fullscreen state for an unchanged picture, and then just shown_ is set.
  if (width == drawnWidth && height == drawnHeight && rgb == drawnColour) {
    if (fullscreen && drawnWidth > 0) owner->shown_ = true;
    return;
  }
  // Four bytes per pixel, rows without padding: 640 x 480 gives a stride of 2560 and 1228800
  // bytes.
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::size_t bytes = stride * static_cast<std::size_t>(height);
  const int fd = memfd_create("velloro-test-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  void* pixels = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) {
    close(fd);
    return;
  }
  // XRGB8888 ignores the top byte; the rest is the colour, so 0x102030 is stored as 0xff102030.
  std::fill_n(static_cast<std::uint32_t*>(pixels), bytes / 4, 0xff000000u | rgb);
  munmap(pixels, bytes);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(bytes));
  wl_buffer* buffer = wl_shm_pool_create_buffer(
      pool, 0, width, height, static_cast<std::int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  // The compositor holds the memory through its own descriptor, so both the mapping and this one
  // can go.
  close(fd);
  wl_buffer_add_listener(buffer, &bufferListener, nullptr);
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage(surface, 0, 0, width, height);
  wl_surface_commit(surface);
  drawnWidth = width;
  drawnHeight = height;
  drawnColour = rgb;
  owner->width_ = width;
  owner->height_ = height;
  // Until then Mutter may still show it where it placed it first.
  if (fullscreen) owner->shown_ = true;
}

// Returns a released buffer of exactly this size or makes a new one, null when memory cannot be
// had. Buffers of other sizes stay in the pool until the recorder is destroyed.
WaylandRecorder::State::Buffer* WaylandRecorder::State::freeBuffer(int width, int height) {
  for (auto& buffer : pool) {
    if (!buffer->busy && buffer->width == width && buffer->height == height) return buffer.get();
  }
  auto made = std::make_unique<Buffer>();
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  made->bytes = stride * static_cast<std::size_t>(height);
  const int fd = memfd_create("velloro-test-painting", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(made->bytes)) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  made->pixels = mmap(nullptr, made->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (made->pixels == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  wl_shm_pool* shmPool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(made->bytes));
  made->buffer = wl_shm_pool_create_buffer(
      shmPool, 0, width, height, static_cast<std::int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(shmPool);
  close(fd);
  made->width = width;
  made->height = height;
  wl_buffer_add_listener(made->buffer, &poolListener, made.get());
  pool.push_back(std::move(made));
  return pool.back().get();
}

// On the recorder's thread; the painter is called while paint()'s caller waits for it.
void WaylandRecorder::State::paint() {
  // Held while the painter runs. A caller whose wait times out meanwhile cannot return before it
  // has the lock back, so the painter it refers to stays alive. The painter must not call paint()
  // itself, which would wait for this lock.
  std::lock_guard lock(jobMutex);
  if (job != Job::waiting) return;  // its caller gave up
  // Before the first fullscreen drawing the size may still change, so the job fails rather than
  // paint at the wrong one.
  Buffer* buffer = fullscreen && drawnWidth > 0 ? freeBuffer(drawnWidth, drawnHeight) : nullptr;
  if (!buffer) {
    job = Job::failed;
    jobChanged.notify_all();
    return;
  }
  (*painter)(static_cast<std::uint32_t*>(buffer->pixels), static_cast<std::size_t>(drawnWidth) * 4,
             drawnWidth, drawnHeight);
  buffer->busy = true;
  wl_surface_attach(surface, buffer->buffer, 0, 0);
  // An empty area reports the whole window as changed. The area only limits the damage reported: a
  // reused buffer holds an older painting, so the painter has to provide the pixels outside it
  // too.
  if (area.width > 0 && area.height > 0) {
    wl_surface_damage(surface, area.x, area.y, area.width, area.height);
  } else {
    wl_surface_damage(surface, 0, 0, drawnWidth, drawnHeight);
  }
  wl_surface_commit(surface);
  job = Job::committed;
  // The compositor answers a sync after it has handled the requests before it. "Done" thus means
  // that the commit was processed, not that the picture is already on the screen.
  wl_callback_add_listener(wl_display_sync(display), &paintListener, this);
}

WaylandRecorder::WaylandRecorder(const std::string& socket, std::uint32_t rgb)
    : state_(std::make_unique<State>()) {
  state_->owner = this;
  state_->colour = rgb;
  state_->xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  state_->display = wl_display_connect(socket.c_str());
  // An early return, here or below, leaves connected_ unset and no thread running; the destructor
  // checks each object before it frees it.
  if (!state_->display || pipe2(wake_, O_CLOEXEC) != 0) return;
  state_->registry = wl_display_get_registry(state_->display);
  wl_registry_add_listener(state_->registry, &registryListener, state_.get());
  // The globals are announced before the roundtrip's answer, so registryGlobal() has bound what
  // exists when this returns.
  wl_display_roundtrip(state_->display);
  if (!state_->compositor || !state_->shm || !state_->wmBase) return;
  if (state_->dataManager && state_->seat) {
    state_->dataDevice = wl_data_device_manager_get_data_device(state_->dataManager, state_->seat);
    wl_data_device_add_listener(state_->dataDevice, &deviceListener, state_.get());
  }
  state_->surface = wl_compositor_create_surface(state_->compositor);
  state_->xdgSurface = xdg_wm_base_get_xdg_surface(state_->wmBase, state_->surface);
  xdg_surface_add_listener(state_->xdgSurface, &xdgSurfaceListener, state_.get());
  state_->toplevel = xdg_surface_get_toplevel(state_->xdgSurface);
  xdg_toplevel_add_listener(state_->toplevel, &toplevelListener, state_.get());
  xdg_toplevel_set_title(state_->toplevel, "velloro recorder");
  xdg_toplevel_set_fullscreen(state_->toplevel, nullptr);
  // This first commit must carry no buffer. It asks for the initial configure, and
  // surfaceConfigure() then attaches the first picture.
  wl_surface_commit(state_->surface);
  connected_ = true;
  // Started last, because from here on the display is read and dispatched by this thread alone.
  thread_ = std::thread([this] { run(); });
}

WaylandRecorder::~WaylandRecorder() {
  if (thread_.joinable()) {
    const char stop = 's';
    (void)!write(wake_[1], &stop, 1);
    // After the join nothing else touches the state, so the rest needs no locks. If run() had
    // already ended with the connection, this returns at once.
    thread_.join();
  }
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
  if (state_->keyState) xkb_state_unref(state_->keyState);
  if (state_->keymap) xkb_keymap_unref(state_->keymap);
  if (state_->xkb) xkb_context_unref(state_->xkb);
  // The compositor drops its side with the connection; ours are freed one by one.
  State& s = *state_;
  for (auto& buffer : s.pool) {
    wl_buffer_destroy(buffer->buffer);
    munmap(buffer->pixels, buffer->bytes);
  }
  if (s.selection) wl_data_offer_destroy(s.selection);
  if (s.dataDevice) wl_data_device_destroy(s.dataDevice);
  if (s.dataManager) wl_data_device_manager_destroy(s.dataManager);
  if (s.pointer) wl_pointer_destroy(s.pointer);
  if (s.keyboard) wl_keyboard_destroy(s.keyboard);
  // The protocol wants the role objects gone before their surface: toplevel, then xdg_surface,
  // then wl_surface. The display goes last, since the other objects live on its connection.
  if (s.toplevel) xdg_toplevel_destroy(s.toplevel);
  if (s.xdgSurface) xdg_surface_destroy(s.xdgSurface);
  if (s.surface) wl_surface_destroy(s.surface);
  if (s.seat) wl_seat_destroy(s.seat);
  if (s.wmBase) xdg_wm_base_destroy(s.wmBase);
  if (s.shm) wl_shm_destroy(s.shm);
  if (s.compositor) wl_compositor_destroy(s.compositor);
  if (s.registry) wl_registry_destroy(s.registry);
  if (s.display) wl_display_disconnect(s.display);
}

void WaylandRecorder::run() {
  wl_display* display = state_->display;
  // A read can be prepared only when no events are queued, so those are dispatched first. Each
  // prepared read must then be either carried out or cancelled, which is why the branches below do
  // one or the other.
  for (;;) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      wl_display_cancel_read(display);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      wl_display_read_events(display);
    } else {
      wl_display_cancel_read(display);
    }
    // The connection is gone or broken. A job in progress is failed here so that its caller need
    // not wait for the timeout.
    if ((fds[0].revents & (POLLERR | POLLHUP)) || wl_display_dispatch_pending(display) < 0) {
      connected_ = false;
      state_->finish(State::Job::failed);
      return;
    }
    // One message is taken per round; further bytes stay in the pipe and make the next poll()
    // return at once.
    if (fds[1].revents & POLLIN) {
      char what = 0;
      (void)!read(wake_[0], &what, 1);
      if (what == 's') return;
      if (what == 'p') {
        state_->paint();
      } else {
        // Draws the latest colour. After several quick fill() calls the later messages find it
        // already drawn and change nothing.
        state_->draw();
      }
    }
  }
}

// Returns without waiting for the picture. The colour is stored before the message is sent, so the
// recorder's thread finds it when it wakes.
void WaylandRecorder::fill(std::uint32_t rgb) {
  state_->colour = rgb;
  const char draw = 'd';
  (void)!write(wake_[1], &draw, 1);
}

// Blocks until the compositor has processed the painting, for ten seconds at most; false means
// that it failed or was not confirmed in time.
bool WaylandRecorder::paint(const Painter& painter, Area area) {
  if (!connected_) return false;
  std::unique_lock lock(state_->jobMutex);
  state_->painter = &painter;
  state_->area = area;
  state_->job = State::Job::waiting;
  const char what = 'p';
  if (write(wake_[1], &what, 1) != 1) return false;
  // Waiting releases the lock, and only then can the recorder's thread take up the job.
  const bool answered = state_->jobChanged.wait_for(lock, std::chrono::seconds(10), [&] {
    return state_->job == State::Job::done || state_->job == State::Job::failed;
  });
  const bool done = answered && state_->job == State::Job::done;
  // Should the message be read only after a timeout, State::paint() finds no waiting job and
  // leaves the painter alone.
  state_->job = State::Job::none;
  state_->painter = nullptr;
  return done;
}

std::vector<std::string> WaylandRecorder::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::string WaylandRecorder::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

std::vector<std::string> WaylandRecorder::held() const {
  std::lock_guard lock(state_->mutex);
  return {state_->held.begin(), state_->held.end()};
}

// held is kept, because keys and buttons that are down stay down and their release is still to
// come.
void WaylandRecorder::clear() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
  state_->text.clear();
}

// Calls the condition on the caller's thread every 20 ms without holding a lock, so it may use
// events(), text() or held(). False after about ten seconds.
bool WaylandRecorder::until(const std::function<bool()>& done) const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace velloro::test
