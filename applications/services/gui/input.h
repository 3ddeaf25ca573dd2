// Input events as the GUI's input queue carries them (8 bytes each).
#pragma once

#include <stdint.h>

// Names the keys and the kinds of event as one-byte codes and joins them, with a source and a
// sequence number, in one small record.
typedef enum : uint8_t {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    InputKeyPulse = 7,
    InputKeyCustom = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    InputKeyMAX = 12,
} InputKey;

typedef enum : uint8_t {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

// Three one-byte fields, one byte of padding and a four-byte number add up to 8.
typedef struct {
    InputKey key;
    InputType type;
    uint8_t sequence_source;
    uint32_t sequence_number;
} InputEvent;

static_assert(sizeof(InputEvent) == 8, "the input queue carries 8-byte events");
