# Libraries the device tree compiles from Debian's source packages.
#
# The host tree links Debian's binary packages of these libraries; the
# Cortex-M33 has none, so the device tree compiles the same sources: each
# package is unpacked (with Debian's patches) by cmake/debian-source.sh into
# build/device/debian-sources/<package>/, never into the source tree, and the
# files listed below become a static library of the device tree.
#
#   bramble_debian_source(PACKAGE name LIBRARY target SOURCES file...
#                         HEADERS file... [HEADER_DIR dir] [DEFINES def...]
#                         [INCLUDES dir...] [EMPTY_CONFIG_HEADER name])
#
# HEADERS are copied into an include folder of their own (under HEADER_DIR
# when callers include them as <dir/header.h>), so no other file of the
# package can be reached by an #include. DEFINES are public: the firmware
# that includes the headers sees them too. INCLUDES are the package's own
# folders its sources include from. EMPTY_CONFIG_HEADER names the header a
# package's configure script would write when the listed sources include it
# but depend on nothing it defines; the build writes it empty.
#
# Two modes, one list (the table at the end):
#   cmake -P cmake/debian_sources.cmake
#       prints the table's package names, one a line (./bramble device
#       unpacks each with cmake/debian-source.sh before configuring)
#   include(cmake/debian_sources.cmake) in the device tree
#       defines the libraries from the unpacked packages

if(NOT CMAKE_SCRIPT_MODE_FILE AND NOT BRAMBLE_DEBIAN_SOURCES_DIR)
    set(BRAMBLE_DEBIAN_SOURCES_DIR ${CMAKE_BINARY_DIR}/debian-sources)
endif()

function(bramble_debian_source)
    cmake_parse_arguments(A "" "PACKAGE;LIBRARY;HEADER_DIR;EMPTY_CONFIG_HEADER" "SOURCES;HEADERS;DEFINES;INCLUDES" ${ARGN})
    set(tree ${BRAMBLE_DEBIAN_SOURCES_DIR}/${A_PACKAGE})
    if(CMAKE_SCRIPT_MODE_FILE)
        execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${A_PACKAGE})
        return()
    endif()
    if(NOT EXISTS ${tree}/.debian-source)
        message(FATAL_ERROR "Debian source package ${A_PACKAGE} is not unpacked in ${tree}; "
            "./bramble device unpacks it (bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian-source.sh "
            "${A_PACKAGE} ${BRAMBLE_DEBIAN_SOURCES_DIR})")
    endif()
    file(READ ${tree}/.debian-source origin)
    string(STRIP "${origin}" origin)
    message(STATUS "${A_LIBRARY}: Debian source ${origin}")

    set(include ${CMAKE_BINARY_DIR}/debian-include/${A_PACKAGE})
    set(header_dest ${include})
    if(A_HEADER_DIR)
        set(header_dest ${include}/${A_HEADER_DIR})
    endif()
    foreach(h ${A_HEADERS})
        get_filename_component(name ${h} NAME)
        configure_file(${tree}/${h} ${header_dest}/${name} COPYONLY)
    endforeach()
    list(TRANSFORM A_SOURCES PREPEND ${tree}/)
    add_library(${A_LIBRARY} STATIC ${A_SOURCES})
    target_include_directories(${A_LIBRARY} PUBLIC ${include})
    # The package's own headers next to its sources (private ones included).
    list(TRANSFORM A_INCLUDES PREPEND ${tree}/)
    target_include_directories(${A_LIBRARY} PRIVATE ${tree} ${A_INCLUDES})
    if(A_EMPTY_CONFIG_HEADER)
        set(config ${CMAKE_BINARY_DIR}/debian-config/${A_PACKAGE})
        file(WRITE ${config}/${A_EMPTY_CONFIG_HEADER} "/* ${A_PACKAGE}: nothing the device build compiles depends on it */\n")
        target_include_directories(${A_LIBRARY} PRIVATE ${config})
    endif()
    target_compile_definitions(${A_LIBRARY} PUBLIC ${A_DEFINES})
    set_property(GLOBAL APPEND PROPERTY BRAMBLE_DEBIAN_SOURCE_LIBS ${A_LIBRARY})
endfunction()

# --- the table: package, library, files to compile ---------------------------------------------

# JSON parsing and printing (the manifest, the settings files).
bramble_debian_source(PACKAGE cjson LIBRARY cjson
    SOURCES cJSON.c
    HEADERS cJSON.h HEADER_DIR cjson)

# inflate with the gzip wrapper (the resource archive). Z_SOLO: no file
# functions, the caller supplies the allocator (compress.cpp does).
bramble_debian_source(PACKAGE zlib LIBRARY zlib
    SOURCES adler32.c crc32.c inffast.c inflate.c inftrees.c zutil.c
    HEADERS zlib.h zconf.h
    DEFINES Z_SOLO)

# MD5 (the resource manifest's file lines): libmd's md5.c, the library whose
# binary package the host tree links.
bramble_debian_source(PACKAGE libmd LIBRARY md
    SOURCES src/md5.c
    HEADERS include/md5.h
    INCLUDES include
    EMPTY_CONFIG_HEADER config.h)
