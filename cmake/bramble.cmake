# Build helpers shared by every directory.
#
#   bramble_add_subdirs()                 add each child folder with a CMakeLists.txt
#   bramble_firmware_library(NAME ...)    a firmware module (both trees)
#   bramble_host_library(NAME ...)        host-only code (sim/, tools/, test support)
#   bramble_test(NAME ...)                a GoogleTest executable, one process per test
#   bramble_bench(NAME ...)               a benchmark program run by ./bramble bench

include_guard(GLOBAL)

# Compile options of firmware code: applied to the firmware's own sources
# only (PRIVATE), so host code that links a firmware library (tests, the
# kernel's host port, tools) is not compiled as firmware.
add_library(bramble_firmware_options INTERFACE)
target_compile_options(bramble_firmware_options INTERFACE
    -Wall -Wextra
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
# What users of a firmware library see: include root and build settings.
add_library(bramble_firmware_usage INTERFACE)
target_compile_definitions(bramble_firmware_usage INTERFACE
    BRAMBLE_HW_TARGET=${BRAMBLE_HW_TARGET}
    BRAMBLE_HEAP_SIZE=${BRAMBLE_HEAP_SIZE})
target_include_directories(bramble_firmware_usage INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(bramble_firmware_options INTERFACE bramble_firmware_usage)

# Compile options of host code.
add_library(bramble_host_options INTERFACE)
target_compile_options(bramble_host_options INTERFACE -Wall -Wextra)
target_include_directories(bramble_host_options INTERFACE ${PROJECT_SOURCE_DIR})

if(BRAMBLE_DEVICE)
    target_compile_options(bramble_firmware_options INTERFACE -Werror)
    target_compile_definitions(bramble_firmware_usage INTERFACE BRAMBLE_DEVICE=1)
else()
    # Firmware compiled for the virtual device. The prelude is a build-level
    # seam (no firmware file includes it): it routes the firmware's heap calls
    # to the firmware arena and leaves the host's own allocator alone.
    target_compile_definitions(bramble_firmware_usage INTERFACE BRAMBLE_SIM=1)
    if(EXISTS ${PROJECT_SOURCE_DIR}/sim/port/firmware_prelude.h)
        target_compile_options(bramble_firmware_options INTERFACE
            -include ${PROJECT_SOURCE_DIR}/sim/port/firmware_prelude.h)
    endif()
    target_compile_definitions(bramble_host_options INTERFACE BRAMBLE_SIM=1)
    if(BRAMBLE_SANITIZE OR BRAMBLE_FUZZ)
        foreach(t bramble_firmware_options bramble_host_options)
            target_compile_options(${t} INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                -fno-sanitize-recover=undefined)
            target_link_options(${t} INTERFACE -fsanitize=address,undefined)
        endforeach()
    endif()
    if(BRAMBLE_FUZZ)
        # The fuzz tree (clang) is a sanitizer tree whose firmware code also
        # carries libFuzzer's coverage counters, so the fuzzer steers by the
        # parsers' branches, not by the virtual device's. The targets link
        # libFuzzer itself (tests/fuzz/).
        target_compile_options(bramble_firmware_options INTERFACE -fsanitize=fuzzer-no-link)
    endif()
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()

function(bramble_add_subdirs)
    file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child ${children})
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# bramble_firmware_library(NAME SOURCES ... [INCLUDES ...] [DEPS ...] [HOST_DEPS ...])
# HOST_DEPS are linked only in the host tree (for example the kernel's host port).
function(bramble_firmware_library name)
    cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEPS;HOST_DEPS" ${ARGN})
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
    target_link_libraries(${name} PRIVATE bramble_firmware_options)
    target_link_libraries(${name} PUBLIC bramble_firmware_usage ${A_DEPS})
    if(NOT BRAMBLE_DEVICE AND A_HOST_DEPS)
        target_link_libraries(${name} PUBLIC ${A_HOST_DEPS})
    endif()
    set_property(GLOBAL APPEND PROPERTY BRAMBLE_FIRMWARE_LIBS ${name})
endfunction()

# bramble_host_library(NAME SOURCES ... [INCLUDES ...] [DEPS ...])
function(bramble_host_library name)
    cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEPS" ${ARGN})
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
    target_link_libraries(${name} PUBLIC bramble_host_options ${A_DEPS})
endfunction()

# bramble_test(NAME SOURCES ... [LIBS ...] [LABEL unit|system] [TIMEOUT s])
# Every test case runs in a process of its own (gtest_discover_tests), so each
# test boots a fresh virtual device with fresh firmware globals.
function(bramble_test name)
    cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT A_LABEL)
        set(A_LABEL unit)
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 120)
    endif()
    add_executable(${name} ${A_SOURCES})
    # bramble_sim_runtime (defined with the runtime) carries what every
    # firmware object needs on the virtual device: the firmware heap behind the
    # prelude's malloc, the kernel and its host port.
    target_link_libraries(${name} PRIVATE bramble_host_options ${A_LIBS}
        $<TARGET_NAME_IF_EXISTS:bramble_sim_runtime> $<TARGET_NAME_IF_EXISTS:bramble_test_out>
        GTest::gtest GTest::gmock GTest::gtest_main)
    # Tests find the sources and their output folder through the environment.
    # The variables are passed by running each test under env(1): the
    # discovered tests' ENVIRONMENT property keeps only one variable.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
        CROSSCOMPILING_EMULATOR "env;BRAMBLE_SOURCE_DIR=${PROJECT_SOURCE_DIR};BRAMBLE_TEST_OUT=${CMAKE_BINARY_DIR}/test-out")
    # NO_PRETTY_VALUES: a case is named by its own name or index, not by a
    # byte dump of its parameter (which holds pointers, so names changed from
    # build to build and ran to hundreds of characters in ctest's output).
    gtest_discover_tests(${name}
        NO_PRETTY_VALUES
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
        PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
        DISCOVERY_TIMEOUT 60)
endfunction()

# bramble_bench(NAME SOURCES ... [LIBS ...]) -> build/host/bench/bench_NAME
function(bramble_bench name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(bench_${name} ${A_SOURCES})
    target_link_libraries(bench_${name} PRIVATE bramble_host_options ${A_LIBS}
        $<TARGET_NAME_IF_EXISTS:bramble_sim_runtime>)
    set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# bramble_device_image(): the updater image, build/device/bramble-updater.elf
# with its .bin (the bytes the earlier boot stage loads at 0x20000000) and
# .map. Every firmware object is linked, with the libraries compiled from
# Debian's source packages (cmake/debian_sources.cmake), by the linker script
# src/bramble-updater.ld: a missing definition anywhere in the firmware is an
# unresolved symbol of this link and fails the build, as does any linker
# warning and an image that leaves the heap too little room. Sections nothing
# reaches are dropped (--gc-sections: every function and object is compiled
# into a section of its own).
function(bramble_device_image)
    get_property(libs GLOBAL PROPERTY BRAMBLE_FIRMWARE_LIBS)
    get_property(debian_libs GLOBAL PROPERTY BRAMBLE_DEBIAN_SOURCE_LIBS)
    set(objs)
    foreach(l ${libs})
        list(APPEND objs $<TARGET_OBJECTS:${l}>)
    endforeach()
    set(script ${PROJECT_SOURCE_DIR}/src/bramble-updater.ld)
    set(elf ${CMAKE_BINARY_DIR}/bramble-updater.elf)
    add_executable(bramble-updater ${objs})
    set_target_properties(bramble-updater PROPERTIES
        SUFFIX .elf LINKER_LANGUAGE CXX RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LINK_DEPENDS ${script})
    target_link_libraries(bramble-updater PRIVATE ${debian_libs})
    target_link_options(bramble-updater PRIVATE
        -nostartfiles -T${script}
        LINKER:--gc-sections LINKER:--fatal-warnings LINKER:--undefined=g_pfnVectors
        LINKER:-Map=${CMAKE_BINARY_DIR}/bramble-updater.map LINKER:--cref)
    add_custom_command(TARGET bramble-updater POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${CMAKE_BINARY_DIR}/bramble-updater.bin
        BYPRODUCTS ${CMAKE_BINARY_DIR}/bramble-updater.bin ${CMAKE_BINARY_DIR}/bramble-updater.map
        VERBATIM)
endfunction()
