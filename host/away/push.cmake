# The push sender: its interface, and the relay client on libcurl's multi interface.
add_library(velloro_push_port INTERFACE)
target_include_directories(velloro_push_port INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(velloro_push_port INTERFACE velloro_wire)

find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
velloro_library(velloro_push
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/https_poster_curl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/push_targets.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/relay_push_sender.cpp
  PUBLIC_LIBS velloro_push_port velloro_host_model velloro_security velloro_log
    nlohmann_json::nlohmann_json
  PRIVATE_LIBS CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
