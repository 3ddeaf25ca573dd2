// Shared by the ".anim" and ".bin" picture targets: the GUI service runs, and
// each input is a picture file on the card shown on a panel.
#pragma once

#include <cstddef>
#include <cstdint>

// Shows `data[1..]` as the card file of the given kind on the panel that
// data[0] picks, lets the GUI play it a little, and removes the widget.
void fuzz_card_picture(bool animation, const uint8_t* data, size_t size);
