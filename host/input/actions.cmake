# The system actions of an X11 desktop: EWMH, XKB, logind and the screen saver, DPMS, gamma.
pkg_check_modules(VELLORO_ACTIONS_X11 REQUIRED IMPORTED_TARGET xcb xcb-ewmh xcb-xkb xkbcommon
  xkbcommon-x11)

velloro_library(velloro_system_actions_logic
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/system_actions_desktop.cpp
  PUBLIC_LIBS velloro_input_ports velloro_darkening velloro_process
  PRIVATE_LIBS velloro_log)
velloro_library(velloro_system_actions
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/desktop_control_x11.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/system_actions_x11.cpp
  PUBLIC_LIBS velloro_system_actions_logic velloro_display_power velloro_desktop_session
  PRIVATE_LIBS PkgConfig::VELLORO_ACTIONS_X11)
