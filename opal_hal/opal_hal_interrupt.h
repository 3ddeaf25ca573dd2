// The processor's exception and interrupt vectors.
#pragma once

#include <stdint.h>

// Short name of a core exception (2 "NMI", 3 "HardFault", ...), or null.
const char* opal_hal_interrupt_get_name(uint32_t exception_number);
