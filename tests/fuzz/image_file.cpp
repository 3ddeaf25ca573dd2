// ".bin" image files from the card, as the image widget loads them (the
// first input byte picks the panel).
#include "tests/fuzz/card_picture.h"
#include "tests/fuzz/fuzz_device.h"

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) { fuzz_card_picture(false, data, size); }
