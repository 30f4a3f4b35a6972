# The program's reverse-domain name (TC_BUNDLE_ID), read from src/common/app_identity.hpp so the names of
# the installed desktop entry and icons agree with the program's own.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/common/app_identity.hpp tc_identity_line
     REGEX "^inline constexpr std::string_view bundle_identifier = \"[^\"]+\";$")
if(NOT tc_identity_line MATCHES "bundle_identifier = \"([^\"]+)\"")
    message(FATAL_ERROR "src/common/app_identity.hpp: bundle_identifier is not defined as this file reads it")
endif()
set(TC_BUNDLE_ID ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/common/app_identity.hpp)
