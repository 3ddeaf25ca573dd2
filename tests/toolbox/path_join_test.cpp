// Joining and splitting paths.
#include <gtest/gtest.h>

#include <string>

#include "lib/toolbox/path.h"

namespace {

// Tests joining two path parts and cutting a path back to its directory. Both tests walk a table
// and write into one OpalString, allocated before the loop and freed after it. This helper copies
// the result into a std::string, so that EXPECT_EQ compares characters and not addresses.
std::string text(const OpalString* s) { return opal_string_get_cstr(s); }

TEST(PathJoin, ConcatTrimsWhiteSpaceAndSeparators) {
    struct {
        const char* path;
        const char* suffix;
        const char* result;
    } cases[] = {
        {"/ext/update/", " /f.bin/ ", "/ext/update/f.bin"}, {"/ext", "a/b", "/ext/a/b"},
        {" /ext/\t\r\n", "\n//a//\t", "/ext/a"}, {"/ext///", "", "/ext/"}, {"/", "x", "/x"}, {"", "x", "/x"},
        {"/ext", "a b", "/ext/a b"}, // inner spaces stay
    };
    OpalString* result = opal_string_alloc();
    for (const auto& c : cases) {
        // The string still holds the previous row's result, so the call has to replace it. For the
        // first row the parts are trimmed to "/ext/update" and "f.bin", then joined with a single
        // separator.
        path_concat(c.path, c.suffix, result);
        EXPECT_EQ(text(result), c.result) << '"' << c.path << "\" + \"" << c.suffix << '"';
    }
    opal_string_set_str(result, "/ext/pkg/ ");
    // Works in place: the string is both the left part and the result, and its trailing "/ " is
    // trimmed before the join.
    path_append(result, "/manifest.json");
    EXPECT_EQ(text(result), "/ext/pkg/manifest.json");
    opal_string_free(result);
}

TEST(PathJoin, DirnameCutsAtTheLastSeparator) {
    struct {
        const char* path;
        const char* dirname;
    } cases[] = {
        {"/ext/a/b.txt", "/ext/a"},
        {"name", "name"},
        {"/ext", ""},
        {"/ext/pkg/manifest.json \r\n", "/ext/pkg"},
        {"/ext/pkg/", "/ext"}, // trailing separators go first
        {"", ""},
    };
    OpalString* result = opal_string_alloc();
    for (const auto& c : cases) {
        // Without a separator the whole name comes back, whereas "/ext" is cut at its first
        // character and leaves an empty string.
        path_extract_dirname(c.path, result);
        EXPECT_EQ(text(result), c.dirname) << '"' << c.path << '"';
    }
    opal_string_free(result);
}

} // namespace
