# `velloro`: the phone side on the command line, built on QuickLink.
velloro_executable(velloro
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/common.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/quick.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/session.cpp
  LIBS velloro_client velloro_security velloro_channel velloro_wire)
