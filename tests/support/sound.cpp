/*
 * Runs a pulseaudio server as a child process, configured by a file written into the caller's
 * folder, and builds the environment that leads clients to it. The constructor writes the
 * configuration, starts the server and waits for its socket, leaving a text in problem_ if none
 * appears. Server and clients meet at one path, pulse/native below the folder.
 */
#include "tests/support/sound.h"

#include <fstream>

namespace velloro::test {

PrivateSound::PrivateSound(const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder_ / "pulse");
  fs::permissions(folder_, fs::perms::owner_all);
  const fs::path socket = folder_ / "pulse" / "native";
  std::ofstream(folder_ / "server.pa")
      << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
      << "\n"
      << "load-module module-null-sink sink_name=speakers\n"
      << "set-default-sink speakers\n";
  // As root the server warns that it is meant for --system, then runs as asked.
  server_.start(
      {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--system=false", "--disallow-exit",
       "--exit-idle-time=-1", "--use-pid-file=false", "--log-target=stderr", "-F",
       (folder_ / "server.pa").string()},
      {"HOME=" + folder_.string(), "XDG_RUNTIME_DIR=" + folder_.string(),
       "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
       "PULSE_RUNTIME_PATH=" + (folder_ / "pulse").string(),
       "PULSE_STATE_PATH=" + (folder_ / "state").string(),
       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_ / "no-bus").string(), "PATH=/usr/bin:/bin"},
      folder_ / "server.log");
  // The server's exit also ends the wait, so a failed start does not use up the five seconds. The
  // second look at the socket tells success from exit or timeout.
  if (!waitFor([&] { return fs::exists(socket) || !server_.running(); }, 5s) ||
      !fs::exists(socket)) {
    problem_ = "no sound server socket: " + readFile(folder_ / "server.log");
  }
}

// The path has to stay the one the constructor writes into server.pa.
std::string PrivateSound::serverVariable() const {
  return "PULSE_SERVER=unix:" + (folder_ / "pulse" / "native").string();
}

std::vector<std::string> PrivateSound::clientEnvironment() const {
  return {serverVariable(), "HOME=" + folder_.string(), "XDG_RUNTIME_DIR=" + folder_.string(),
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_ / "no-bus").string(),
          "PATH=/usr/bin:/bin"};
}

}  // namespace velloro::test
