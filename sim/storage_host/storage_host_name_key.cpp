// The card's comparison key of a name, in a unit of its own: FatFs's header
// defines a DIR of its own, which the host's dirent.h would clash with.
#include "sim/storage_host/storage_host_name_key.h"

#include "ff_unicode.h"

std::u16string storage_host_name_key(const char* name) {
    std::u16string key;
    for (const char* p = name; *p != '\0'; p++) key.push_back(char16_t(ff_uni_upper(ff_oem_to_uni(BYTE(*p)))));
    return key;
}
