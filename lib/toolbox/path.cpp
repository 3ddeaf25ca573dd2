// Path joining over OpalString.
#include "lib/toolbox/path.h"

#include "lib/opal/core/check.h"

namespace {

constexpr const char* kPathWhitespace = " \n\r\t";

void path_cleanup(OpalString* path) {
    opal_string_trim(path, kPathWhitespace);
    size_t size = opal_string_size(path);
    while (size > 0 && opal_string_get_char(path, size - 1) == '/') {
        size--;
    }
    opal_string_left(path, size);
}

} // namespace

void path_append(OpalString* path, const char* suffix) {
    opal_check(path);
    opal_check(suffix);
    path_cleanup(path);
    OpalString* clean_suffix = opal_string_alloc_set_str(suffix);
    opal_string_trim(clean_suffix, kPathWhitespace);
    opal_string_trim(clean_suffix, "/");
    opal_string_push_back(path, '/');
    opal_string_cat(path, clean_suffix);
    opal_string_free(clean_suffix);
}

void path_concat(const char* path, const char* suffix, OpalString* result) {
    opal_check(path);
    opal_check(suffix);
    opal_check(result);
    // Copies path before suffix is read, so suffix must not point into result's own text.
    opal_string_set_str(result, path);
    path_append(result, suffix);
}

void path_extract_dirname(const char* path, OpalString* result) {
    opal_check(path);
    opal_check(result);
    opal_string_set_str(result, path);
    path_cleanup(result);
    const size_t slash = opal_string_search_rchar(result, '/', 0);
    // Not found is a position beyond the text.
    if (slash < opal_string_size(result)) {
        opal_string_left(result, slash);
    }
}
