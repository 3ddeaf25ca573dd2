// Animated title card: an icon animation and a title in a centred row, over
// a background wave animation that bobs them up and down as it plays.
#pragma once

#include "applications/services/gui/modules/widget.h"

#define ANIM_TITLE_CARD_BACKGROUND "/ext/apps_assets/gui/animations/wave_invitation_72x16.anim"

extern const lv_obj_class_t anim_title_card_lvgl_class;
