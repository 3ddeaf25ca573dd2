// ".anim" frame files from the card, as the animated image loads and plays
// them (the first input byte picks the panel and whether frames are played).
#include "tests/fuzz/card_picture.h"
#include "tests/fuzz/fuzz_device.h"

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) { fuzz_card_picture(true, data, size); }
