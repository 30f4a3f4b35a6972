# tc_add_module(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#
# Declares the static library tc_<name> for src/<name>. DEPS are the subsystems and libraries it
# may use; the declared graph is the layering of the program.
function(tc_add_module name)
    cmake_parse_arguments(arg "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(tc_${name} STATIC ${arg_SOURCES})
    target_include_directories(tc_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(tc_${name} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
    tc_apply_options(tc_${name})
    if(TC_UNITY_MODULES)
        set_target_properties(tc_${name} PROPERTIES UNITY_BUILD ON)
        target_compile_options(tc_${name} PRIVATE ${TC_UNITY_OPTIONS})
    endif()
    tc_precompile(tc_${name} ${arg_SOURCES} HEADERS <nlohmann/json.hpp>)
endfunction()

# tc_precompile(<target> <sources...> HEADERS <headers...>)
#
# Precompiles the heavy third-party headers that most files of the target include, once per target
# (each target has its own flags). A target of one or two files gains nothing from it and is left
# alone. The headers are only added, so every file still includes what it uses.
function(tc_precompile target)
    cmake_parse_arguments(arg "" "" "HEADERS" ${ARGN})
    list(FILTER arg_UNPARSED_ARGUMENTS INCLUDE REGEX "\\.cpp$")
    list(LENGTH arg_UNPARSED_ARGUMENTS count)
    if(TC_PRECOMPILE AND count GREATER 2)
        target_precompile_headers(${target} PRIVATE ${arg_HEADERS})
    endif()
endfunction()

# tc_add_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>] [TIMEOUT <seconds>])
#
# A GoogleTest executable whose cases are discovered when CTest runs, as the user that runs them.
# Each case may take 300 seconds unless TIMEOUT gives the program's cases longer.
function(tc_add_test name)
    cmake_parse_arguments(arg "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_DEPS} tc_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    tc_apply_options(${name})
    tc_precompile(${name} ${arg_SOURCES} HEADERS <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
    # Test programs stay out of bin/, which holds only what an install holds.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 300)
    endif()
    set(properties TIMEOUT ${arg_TIMEOUT})
    if(arg_LABELS)
        list(APPEND properties LABELS "${arg_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
