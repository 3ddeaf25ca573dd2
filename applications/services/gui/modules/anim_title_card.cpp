// Animated title card widget class.

#include "applications/services/gui/modules/anim_title_card.h"

#include <iterator>

#include "applications/services/gui/modules/anim_image.h"
#include "applications/services/gui/modules/widget_classes.h"
#include "applications/services/gui/modules/widget_i.h"

namespace {

// Lays out an icon animation and a title in a row and bobs both while a background animation plays
// on top of them. The constructor builds the children and leaves the background loaded, stopped
// and hidden. During playback the background's frame callback walks a table of offsets, each row
// also naming the frame of the next call, and its completion callback hides it again. The row
// index and the player's frame index must advance together.
struct AnimTitleCard {
    Widget base;
    AnimImage* background_anim_image;
    AnimImage* icon_anim_image;
    lv_obj_t* title_label;
    uint32_t background_anim_frame_idx; // next row of kBob
};

// At the background's frames 2, 6, 8, 12, 24 and 30 the title and icon move
// down by the offset.
struct BobStep {
    // When the following row is due, not the frame this row's offset belongs to.
    uint32_t next_frame;
    int32_t offset;
};
constexpr BobStep kBob[] = {{6, 1}, {8, 2}, {12, 1}, {24, 0}, {30, 1}, {2, 0}};
// Frame 2 applies row 0 (offset 1) and asks for frame 6, which applies row 1 (offset 2) and asks
// for 8. The last row, reached at frame 30, returns to offset 0 and asks for frame 2 of the next
// pass.
constexpr uint32_t kBobFirstFrame = 2;

uint32_t anim_title_card_bob(AnimImage*, void* context) {
    auto* card = static_cast<AnimTitleCard*>(context);
    // A run longer than the table starts it again rather than read past it.
    if (card->background_anim_frame_idx >= std::size(kBob)) card->background_anim_frame_idx = 0;
    const BobStep& step = kBob[card->background_anim_frame_idx++];
    // The translation is added after the flex layout has placed the children, so bobbing does not
    // disturb the row.
    lv_obj_set_style_translate_y(card->title_label, step.offset, LV_PART_MAIN);
    lv_obj_set_style_translate_y(widget_get_obj(anim_image_get_base(card->icon_anim_image)), step.offset, LV_PART_MAIN);
    return step.next_frame;
}

void anim_title_card_done(AnimImage* anim, void*) {
    lv_obj_add_flag(widget_get_obj(anim_image_get_base(anim)), LV_OBJ_FLAG_HIDDEN);
}

void anim_title_card_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* card = reinterpret_cast<AnimTitleCard*>(obj);
    card->background_anim_frame_idx = 0;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    // Creation order sets both the place in the row and the drawing order: icon, then title, with
    // the background last and so on top.
    card->icon_anim_image = anim_image_alloc(&card->base);
    card->title_label = lv_obj_class_create_obj(&anim_title_card_label_lvgl_class, obj);
    lv_obj_class_init_obj(card->title_label);
    lv_label_set_text(card->title_label, "");
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN);

    card->background_anim_image = anim_image_alloc(&card->base);
    lv_obj_t* background = widget_get_obj(anim_image_get_base(card->background_anim_image));
    // Kept out of the flex row, or it would take up space beside the icon and title.
    lv_obj_add_flag(background, LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_HIDDEN);
    // Adding colours lets the icon and title show through: black pixels of the animation change
    // nothing.
    lv_obj_set_style_blend_mode(background, LV_BLEND_MODE_ADDITIVE, LV_PART_MAIN);
    anim_image_set_source(card->background_anim_image, ANIM_TITLE_CARD_BACKGROUND);
    anim_image_set_frame_callback(card->background_anim_image, kBobFirstFrame, anim_title_card_bob, card);
    anim_image_set_completed_callback(card->background_anim_image, anim_title_card_done, card);
    // Has to follow the loading, which starts playback with looping on; while it loops, the
    // completion callback would not run.
    anim_image_set_loop(card->background_anim_image, false);
    anim_image_stop(card->background_anim_image);
}

} // namespace

const lv_obj_class_t anim_title_card_lvgl_class = {
    &widget_lvgl_class,
    anim_title_card_constructor,
    nullptr,
    nullptr,
    "widget-anim-title-card",
    lv_pct(100),
    lv_pct(100),
    sizeof(AnimTitleCard),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
};
