# Interfaces of the capture services, and what a build without them gets. Each
# *_unavailable library defines its factory; link it only when no platform
# implementation of that factory is linked.
add_library(velloro_capture_ports INTERFACE)
target_include_directories(velloro_capture_ports INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(velloro_capture_ports INTERFACE velloro_wire)

velloro_library(velloro_streamer_unavailable
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/screen_streamer_unavailable.cpp
  PUBLIC_LIBS velloro_capture_ports)
velloro_library(velloro_display_list_unavailable
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/display_list_unavailable.cpp
  PUBLIC_LIBS velloro_capture_ports)
velloro_library(velloro_virtual_display_unavailable
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/virtual_display_unavailable.cpp
  PUBLIC_LIBS velloro_capture_ports)
