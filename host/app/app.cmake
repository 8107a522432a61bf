# The host model, its settings and desktop integration, and the velloro-host executable.
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(VELLORO_APP_QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(VELLORO_APP_XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest)

velloro_library(velloro_host_model
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/defaults.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/host_model.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/identity.cpp
  PUBLIC_LIBS velloro_wire velloro_security velloro_away_sessions velloro_server_ports
    velloro_push_port velloro_log nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE_LIBS ICU::uc)
if(TARGET velloro_channel)
  target_link_libraries(velloro_host_model PUBLIC velloro_channel)
endif()

velloro_library(velloro_host_command_line
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/command_line.cpp)
