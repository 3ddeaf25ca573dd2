// Two names are the same name on the card (storage_ext_paths_equal) exactly
// when their keys are equal: each byte's code page 850 character, upper-cased
// as the volume upper-cases long names.
#pragma once

#include <string>

std::u16string storage_host_name_key(const char* name);
