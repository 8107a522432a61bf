#pragma once

namespace velloro {

// What a connection's receive loop does once its data was carried out. paused: messages wait
// in a backlog until the replies queued to the session drain.
enum class Route { keepReceiving, stop, paused };

}  // namespace velloro
