#include "tests/test_out.h"

#include <cstdlib>

std::filesystem::path bramble_test_out() {
    const char* out = std::getenv("BRAMBLE_TEST_OUT");
    if (out != nullptr && *out != '\0') return out;
    return BRAMBLE_TEST_OUT_DEFAULT;
}
