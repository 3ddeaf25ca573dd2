// Long-name rules shared by every back end of the card.
#include "ff_name.h"

#include <string.h>

bool ff_name_byte_allowed(unsigned char c) { return c >= 0x20 && c != 0x7F && strchr("\"*:<>?|", c) == nullptr; }

size_t ff_name_trimmed_length(const char* name, size_t length) {
    while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '.')) length--;
    return length;
}
