// OpalString: content, growth, formatting, searching, editing and the
// crash messages of its preconditions.

#include <gtest/gtest.h>

#include <string>

#include "lib/opal/core/memmgr.h"
#include "lib/opal/core/opal_string.h"
#include "tests/core/crash_expect.h"

namespace {

// A string freed at the end of the test.
struct Str {
    // Public so that tests can hand it straight to the string functions. The destructor frees it,
    // so a test must neither free it nor copy the Str.
    OpalString* s;
    explicit Str(const char* text = "") : s(opal_string_alloc_set_str(text)) {}
    ~Str() { opal_string_free(s); }
    // Built from the reported size rather than up to the terminator, so a wrong size or a stray
    // zero byte shows up in comparisons.
    std::string text() const { return std::string(opal_string_get_cstr(s), opal_string_size(s)); }
};

TEST(OpalStringContent, SetCatPushBackAndCompare) {
    Str a("bram");
    opal_string_cat_str(a.s, "ble");
    opal_string_push_back(a.s, '!');
    EXPECT_EQ(a.text(), "bramble!");
    EXPECT_EQ(opal_string_size(a.s), 8u);
    EXPECT_FALSE(opal_string_empty(a.s));
    EXPECT_EQ(opal_string_get_char(a.s, 7), '!');

    Str b;
    EXPECT_TRUE(opal_string_empty(b.s));
    opal_string_set(b.s, a.s);
    EXPECT_EQ(opal_string_cmp(a.s, b.s), 0);
    // Source and destination are the same string, so the text being read must survive the growth
    // from 8 to 16 characters.
    opal_string_cat(b.s, b.s); // appending itself
    EXPECT_EQ(b.text(), "bramble!bramble!");
    // The texts first differ at index 6, where 'e' is below 'f', so the longer string still
    // compares lower. On the next line "bramble" is a prefix, and there the longer string is the
    // greater.
    EXPECT_LT(opal_string_cmp_str(a.s, "bramblf"), 0);
    EXPECT_GT(opal_string_cmp_str(a.s, "bramble"), 0);
    EXPECT_TRUE(opal_string_start_with_str(a.s, "bram"));
    // The prefix is one character longer than the string, and so is the suffix three lines below;
    // both must answer false rather than compare outside the text.
    EXPECT_FALSE(opal_string_start_with_str(a.s, "bramble!x"));
    EXPECT_TRUE(opal_string_end_with_str(a.s, "ble!"));
    EXPECT_TRUE(opal_string_end_with_str(a.s, ""));
    EXPECT_FALSE(opal_string_end_with_str(a.s, "xbramble!"));
}

// Short texts need no block beside the object; longer ones one block.
TEST(OpalStringStorage, SixCharactersFitInsideTheObject) {
    Str probe;
    // Measured with the object already allocated, so any later drop in free heap is a block taken
    // for the text alone.
    const size_t with_object = xPortGetFreeHeapSize();
    opal_string_set_str(probe.s, "123456");
    EXPECT_EQ(xPortGetFreeHeapSize(), with_object) << "six characters took a block";
    opal_string_push_back(probe.s, '7');
    EXPECT_LT(xPortGetFreeHeapSize(), with_object);
    // Cutting to three characters and then reserving 0 must give the block back, which the heap
    // figure shows by returning to its starting value.
    opal_string_left(probe.s, 3);
    opal_string_reserve(probe.s, 0); // shrink to fit: back inside the object
    EXPECT_EQ(xPortGetFreeHeapSize(), with_object);
    EXPECT_EQ(probe.text(), "123");
    opal_string_reserve(probe.s, 100);
    EXPECT_EQ(probe.text(), "123");
    opal_string_reset(probe.s);
    EXPECT_EQ(xPortGetFreeHeapSize(), with_object);
    EXPECT_EQ(probe.text(), "");
}

TEST(OpalStringFormat, LongerThanTheCapacityIsWhole) {
    Str s("x");
    // 300 + 4 + 3 = 307 characters, far more than fit inside the object, so the text must be
    // formatted into a larger block without being cut.
    const std::string expected = std::string(300, 'a') + "-42-" + "end";
    EXPECT_EQ(opal_string_printf(s.s, "%s-%d-%s", std::string(300, 'a').c_str(), 42, "end"), int(expected.size()));
    EXPECT_EQ(s.text(), expected);
    // Exactly the inline capacity, and one more.
    EXPECT_EQ(opal_string_printf(s.s, "%s", "123456"), 6);
    EXPECT_EQ(s.text(), "123456");
    EXPECT_EQ(opal_string_printf(s.s, "%s", "1234567"), 7);
    EXPECT_EQ(s.text(), "1234567");
    // The return value counts only what was appended: "+8" is 2, although the string is now 9
    // long.
    EXPECT_EQ(opal_string_cat_printf(s.s, "+%u", 8u), 2);
    EXPECT_EQ(s.text(), "1234567+8");
    // Formatting a string with its own text, short and long.
    opal_string_set_str(s.s, "ab");
    // The argument points into the string being overwritten, so the old text has to be read before
    // the result replaces it. This result has 4 characters and fits inside the object.
    EXPECT_EQ(opal_string_printf(s.s, "%s/%s", opal_string_get_cstr(s.s), "c"), 4);
    EXPECT_EQ(s.text(), "ab/c");
    opal_string_set_str(s.s, "/ext/apps_assets");
    // The same with growth: 16 characters become 16 + 1 + 7 + 1 + 16 = 41. The double slash comes
    // from the format's slash followed by the text's own.
    opal_string_printf(s.s, "%s/%s/%s", opal_string_get_cstr(s.s), "updater", opal_string_get_cstr(s.s));
    EXPECT_EQ(s.text(), "/ext/apps_assets/updater//ext/apps_assets");
    // Appending its own text takes it from 41 to 41 + 1 + 41 = 83 characters.
    opal_string_cat_printf(s.s, "|%s", opal_string_get_cstr(s.s));
    EXPECT_EQ(s.text(), "/ext/apps_assets/updater//ext/apps_assets|/ext/apps_assets/updater//ext/apps_assets");
    OpalString* made = opal_string_alloc_printf("%05d|%x", 42, 255u);
    EXPECT_STREQ(opal_string_get_cstr(made), "00042|ff");
    opal_string_free(made);
}

// start is the lower bound for both directions. "/ext/a/b" has slashes at 0, 4 and 6: from 1 the
// first is 4 and the last 6, while from 7 neither search finds one, though there are slashes
// before it.
TEST(OpalStringSearch, FindsOrAnswersNotFound) {
    struct Case {
        const char* text;
        char c;
        size_t start;
        size_t first;
        size_t last;
    };
    const Case cases[] = {
        {"", '/', 0, OPAL_STRING_FAILURE, OPAL_STRING_FAILURE},
        {"/ext/a/b", '/', 0, 0, 6},
        {"/ext/a/b", '/', 1, 4, 6},
        {"/ext/a/b", '/', 7, OPAL_STRING_FAILURE, OPAL_STRING_FAILURE},
        {"/ext/a/b", '/', 8, OPAL_STRING_FAILURE, OPAL_STRING_FAILURE}, // start == size is allowed
        {"abc", 'x', 0, OPAL_STRING_FAILURE, OPAL_STRING_FAILURE},
    };
    for (const Case& c : cases) {
        Str s(c.text);
        EXPECT_EQ(opal_string_search_char(s.s, c.c, c.start), c.first) << c.text << " from " << c.start;
        EXPECT_EQ(opal_string_search_rchar(s.s, c.c, c.start), c.last) << c.text << " from " << c.start;
    }
    Str s("one two one");
    EXPECT_EQ(opal_string_search_str(s.s, "one", 0), 0u);
    EXPECT_EQ(opal_string_search_str(s.s, "one", 1), 8u);
    EXPECT_EQ(opal_string_search_str(s.s, "three", 0), OPAL_STRING_FAILURE);
    // Empty text is found at the start position itself, even when that is the size, here 11.
    EXPECT_EQ(opal_string_search_str(s.s, "", 11), 11u);
}

TEST(OpalStringEdit, LeftRightTrimAndReplace) {
    struct Case {
        const char* what;
        const char* text;
        void (*edit)(OpalString*);
        const char* result;
    };
    // replace_at takes a position, a length and the new text: in "a-long-c" the 6 characters from
    // 1 become "_", giving "a_c". The last case takes its replacement from the buffer being
    // edited, and "abc" must still go in whole before the remaining "bc".
    const Case cases[] = {
        {"left keeps a prefix", "abcdef", [](OpalString* s) { opal_string_left(s, 2); }, "ab"},
        {"left beyond the size", "abc", [](OpalString* s) { opal_string_left(s, 10); }, "abc"},
        {"right drops a prefix", "abcdef", [](OpalString* s) { opal_string_right(s, 2); }, "cdef"},
        {"right at the size", "abc", [](OpalString* s) { opal_string_right(s, 3); }, ""},
        {"trim spaces and tabs", " \t a b\t ", [](OpalString* s) { opal_string_trim(s, " \t"); }, "a b"},
        {"trim only set characters", " \t\t ", [](OpalString* s) { opal_string_trim(s, " \t"); }, ""},
        {"trim slashes", "//ext/a//", [](OpalString* s) { opal_string_trim(s, "/"); }, "ext/a"},
        {"replace longer", "a-b-c", [](OpalString* s) { opal_string_replace_at(s, 1, 1, "<=>"); }, "a<=>b-c"},
        {"replace shorter", "a-long-c", [](OpalString* s) { opal_string_replace_at(s, 1, 6, "_"); }, "a_c"},
        {"replace at the end", "abc", [](OpalString* s) { opal_string_replace_at(s, 3, 0, "def"); }, "abcdef"},
        {"replace with itself", "abc", [](OpalString* s) { opal_string_replace_at(s, 0, 1, opal_string_get_cstr(s)); },
            "abcbc"},
    };
    for (const Case& c : cases) {
        Str s(c.text);
        c.edit(s.s);
        EXPECT_EQ(s.text(), c.result) << c.what;
        // text() relies on the size alone, so the terminator after each edit is checked
        // separately.
        EXPECT_EQ(opal_string_get_cstr(s.s)[opal_string_size(s.s)], '\0') << c.what;
    }
}

// The messages are the literal text of the failed conditions, so rewording a precondition means
// updating this table. For replace_at on "ab", position 1 is valid but length 2 exceeds 2 - 1 = 1;
// comparing with the difference avoids an overflow in pos + len.
TEST(OpalStringMisuse, CrashesWithTheFailedCondition) {
    struct Case {
        const char* what;
        void (*act)();
        const char* message;
    };
    const Case cases[] = {
        {"search beyond the size", [] { opal_string_search_char(opal_string_alloc(), 'a', 1); },
            "(start) < (string_size(v) + 1)"},
        {"rsearch beyond the size", [] { opal_string_search_rchar(opal_string_alloc_set_str("ab"), 'a', 3); },
            "(start) < (string_size(v) + 1)"},
        {"char at the size", [] { opal_string_get_char(opal_string_alloc_set_str("ab"), 2); },
            "(index) < (string_size(v))"},
        {"replace beyond the size", [] { opal_string_replace_at(opal_string_alloc_set_str("ab"), 1, 2, "x"); },
            "(pos) <= (string_size(v)) && (len) <= (string_size(v)) - (pos)"},
        {"null text", [] { opal_string_set_str(opal_string_alloc(), nullptr); }, "(text) != NULL"},
        {"null string", [] { opal_string_size(nullptr); }, "(v) != NULL"},
    };
    for (const Case& c : cases) {
        // The strings made by the cases are not freed, as each act is expected to end in the
        // crash.
        EXPECT_CRASH(c.act(), c.message) << c.what;
    }
}

} // namespace
