# Warnings and sanitizers, applied to every target of ours through tc_apply_options().
# Precompiled GoogleTest and JSON headers. Off: measured on the sanitizer build, a file's time is mostly the
# code made for the JSON templates, and loading a precompiled header of 120-170 MB (with debug information)
# cost about as much as it saved (docs/building.md).
option(TC_PRECOMPILE "Precompile the GoogleTest and JSON headers in targets of several files" OFF)

# The compiler cache serves files built with a precompiled header only when told that the header's
# macros and time stamps do not matter (the header is the same system header every time).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(tc_launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${tc_launcher})
    set(CMAKE_C_COMPILER_LAUNCHER ${tc_launcher})
endif()

set(TC_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
    -Wimplicit-fallthrough -Wformat=2)

function(tc_apply_options target)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TC_WARNINGS}>)
    if(TC_WERROR)
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
    endif()
endfunction()

if(TC_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    # The checked build's debug information serves the sanitizers' stack traces, which need lines and
    # functions only: tracking where each variable lives through the optimiser costs a fifth to a third of
    # the compile time (mostly in the JSON library's templates) and is left out.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-var-tracking>)
    endif()
    add_link_options(-fsanitize=address,undefined)
endif()

# The program's modules compiled as unity builds (the test command's build; the run script's build turns on
# CMAKE_UNITY_BUILD for every target): the files of a module are compiled together in batches, so the
# headers and the JSON library's templates they share are compiled once a batch instead of once a file. The
# test programs are still compiled a file at a time: their files share many private helper names.
option(TC_UNITY_MODULES "Compile the files of each of the program's modules together" OFF)

# In a unity build each source file is read as an included file, where GCC warns about a class that holds a
# type of the file's own anonymous namespace, as it would in a header; here the file is compiled once, so
# the warning says nothing.
set(TC_UNITY_OPTIONS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(TC_UNITY_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
if(CMAKE_UNITY_BUILD)
    add_compile_options(${TC_UNITY_OPTIONS})
endif()
