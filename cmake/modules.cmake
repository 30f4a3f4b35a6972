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
endfunction()

# tc_add_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>])
#
# A GoogleTest executable whose cases are discovered when CTest runs, as the user that runs them.
function(tc_add_test name)
    cmake_parse_arguments(arg "" "" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_DEPS} tc_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    tc_apply_options(${name})
    # Test programs stay out of bin/, which holds only what an install holds.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
    set(properties TIMEOUT 300)
    if(arg_LABELS)
        list(APPEND properties LABELS "${arg_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
