find_package(nlohmann_json 3 REQUIRED)

velloro_library(velloro_away_sessions
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/away_sessions.cpp
  PUBLIC_LIBS velloro_wire
  PRIVATE_LIBS nlohmann_json::nlohmann_json)
