# Writes version_info.h with the source revision, branch, dirty flag, origin
# and build date. Run by the build on every build (cmake -P), so the record
# follows the tree; the header is rewritten only when a value changed, so an
# unchanged tree recompiles nothing.
#
# Inputs: SOURCE_DIR, OUTPUT, VERSION_TEXT, FIRMWARE_ORIGIN.
# Without git, or outside a repository, the git values read "unknown".
# SOURCE_DATE_EPOCH, when set, fixes the build date (reproducible builds).

set(hash "unknown")
set(branch "unknown")
set(origin "unknown")
set(dirty "false")

find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=8 HEAD
        OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND out)
        set(hash "${out}")
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --abbrev-ref HEAD
            OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(rc EQUAL 0 AND out)
            set(branch "${out}")
        endif()
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} config --get remote.origin.url
            OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(rc EQUAL 0 AND out)
            set(origin "${out}")
        endif()
        # Tracked files only: build trees and scratch files do not make a
        # build dirty.
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
            OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(rc EQUAL 0 AND NOT out STREQUAL "")
            set(dirty "true")
        endif()
    endif()
endif()

string(TIMESTAMP date "%Y-%m-%d" UTC)

# Quotes and backslashes would end the C string literals early.
foreach(v hash branch origin VERSION_TEXT FIRMWARE_ORIGIN)
    string(REPLACE "\\" "\\\\" ${v} "${${v}}")
    string(REPLACE "\"" "\\\"" ${v} "${${v}}")
endforeach()

set(text "// Written by the build (lib/version/version_info.cmake); do not edit.
#pragma once
#define VERSION_INFO_GIT_HASH \"${hash}\"
#define VERSION_INFO_GIT_BRANCH \"${branch}\"
#define VERSION_INFO_GIT_ORIGIN \"${origin}\"
#define VERSION_INFO_DIRTY ${dirty}
#define VERSION_INFO_BUILD_DATE \"${date}\"
#define VERSION_INFO_VERSION \"${VERSION_TEXT}\"
#define VERSION_INFO_FIRMWARE_ORIGIN \"${FIRMWARE_ORIGIN}\"
")

set(old "")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUTPUT} "${text}")
endif()
