# Interfaces of the input services, and what a build without them gets. Each
# *_unavailable library defines its factory; link it only when no platform
# implementation of that factory is linked.
add_library(velloro_input_ports INTERFACE)
target_include_directories(velloro_input_ports INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(velloro_input_ports INTERFACE velloro_capture_ports velloro_wire)

velloro_library(velloro_injector_unavailable
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/input_injector_unavailable.cpp
  PUBLIC_LIBS velloro_input_ports)
velloro_library(velloro_system_actions_unavailable
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/system_actions_unavailable.cpp
  PUBLIC_LIBS velloro_input_ports)
