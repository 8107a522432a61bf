# Proofs, invitation, secret store, push envelope and address classification.
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(uriparser REQUIRED)
find_package(sdbus-c++ REQUIRED)

velloro_library(velloro_security
  SOURCES
    addresses.cpp
    crypto.cpp
    device_proof.cpp
    graphemes.cpp
    keychain_blob.cpp
    keychain_file_store.cpp
    keychain_secret_service.cpp
    pairing.cpp
    push_envelope.cpp
    uuid.cpp
  PUBLIC_LIBS velloro_wire
  PRIVATE_LIBS nlohmann_json::nlohmann_json OpenSSL::Crypto ICU::uc uriparser::uriparser SDBusCpp::sdbus-c++)

# The pairing's channel parameters come from the TLS part, when it is built.
if(TARGET velloro_channel)
  target_sources(velloro_security PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/pairing_channel.cpp)
  target_link_libraries(velloro_security PUBLIC velloro_channel)
endif()
# addresses.h takes Asio endpoints: every file of the program must see Asio configured alike.
target_compile_definitions(velloro_security PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
