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
    velloro_push_port velloro_tailscale velloro_log nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE_LIBS ICU::uc)
if(TARGET velloro_channel)
  target_link_libraries(velloro_host_model PUBLIC velloro_channel)
endif()

velloro_library(velloro_host_command_line
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/command_line.cpp)

velloro_library(velloro_host_desktop
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/host_system_linux.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/terminal_view.cpp
  PUBLIC_LIBS velloro_host_model velloro_dbus velloro_private_desktop
  PRIVATE_LIBS PkgConfig::VELLORO_APP_XCB PkgConfig::VELLORO_APP_QRENCODE)

velloro_executable(velloro-host
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  LIBS velloro_host_desktop velloro_host_command_line velloro_log velloro_push velloro_process)

# The server and the desktop services are defined in folders configured after this one, so
# the choice between a platform implementation and its stand-in is made at the end.
function(velloro_host_link_services)
  set(host velloro-host)
  if(TARGET velloro_server_platform)
    target_link_libraries(${host} PRIVATE velloro_server_platform)
    target_compile_definitions(${host} PRIVATE VELLORO_HOST_HAS_SERVER=1)
  endif()
  # real implementation -> what a build without it links
  set(choices
    "velloro_capture=velloro_streamer_unavailable,velloro_display_list_unavailable"
    "velloro_virtual_display=velloro_virtual_display_unavailable"
    "velloro_injector=velloro_injector_unavailable"
    "velloro_system_actions=velloro_system_actions_unavailable"
    "velloro_server_services=velloro_server_services_unavailable")
  foreach(choice IN LISTS choices)
    string(REPLACE "=" ";" parts "${choice}")
    list(GET parts 0 real)
    list(GET parts 1 fallback)
    string(REPLACE "," ";" fallback "${fallback}")
    if(TARGET ${real})
      target_link_libraries(${host} PRIVATE ${real})
    else()
      foreach(stand_in IN LISTS fallback)
        if(TARGET ${stand_in})
          target_link_libraries(${host} PRIVATE ${stand_in})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velloro_host_link_services)
