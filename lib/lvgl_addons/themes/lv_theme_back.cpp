// Theme of the back panel: the styles and the rules that give each widget
// class its look on the grey OLED. Classes match exactly: a class derived
// from a listed one gets nothing unless it is listed itself.
#include "lib/lvgl_addons/themes/lv_theme_back.h"

#include <initializer_list>

#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "lib/lvgl_addons/themes/lv_theme_classes.h"
#include "lib/lvgl_addons/themes/lv_theme_rules.h"

namespace {

using namespace lv_theme_rules;

// Gives back-panel widgets their look from two parts: a block of LVGL styles that style_init
// fills, and a constant rule table naming the styles each widget class takes and the state or part
// they apply to. lv_theme_back_alloc hands style_init and theme_apply to the shared allocator;
// theme_apply then matches an object against the table and resolves the styles inside the theme's
// own block. Selection is shown by inversion, black on white. Several classes share styles such as
// menu and submenu_item, so an edit to one of these changes them all.
struct my_theme_styles_t {
    lv_style_t screen;
    lv_style_t normal;
    lv_style_t focused;
    lv_style_t inverted;
    lv_style_t transparent;
    lv_style_t scrollbar;
    lv_style_t menu;
    lv_style_t menu_item;
    lv_style_t menu_icon;
    lv_style_t menu_arrow;
    lv_style_t submenu_item;
    lv_style_t submenu_cursor;
    lv_style_t var_item;
    lv_style_t var_item_editor;
    lv_style_t dialog;
    lv_style_t dialog_text;
    lv_style_t dialog_cursor;
    lv_style_t dialog_option;
    lv_style_t title_card;
    lv_style_t title_card_label;
    lv_style_t progress_bar;
    lv_style_t progress_bar_fill;
    lv_style_t qr_code_card;
    lv_style_t status_view_icon;
    lv_style_t status_view_header;
    lv_style_t status_view_additional_text;
};

// base must stay the first member: theme_apply receives a pointer to it and casts that back to
// my_theme_t, which works only while both have the same address.
struct my_theme_t {
    lv_theme_t base;
    // LVGL keeps pointers to the styles attached to an object, not copies, so this block must
    // outlive the objects styled from it.
    my_theme_styles_t styles;
};

using S = my_theme_styles_t;

// Padding shared by the list rows: 10 pixels of content need 2 + 10 + 1 = 13 pixels of height. The
// negative margins of var_item_editor mirror these four numbers and must change with them.
void item_box(lv_style_t* s) {
    lv_style_set_pad_left(s, 3);
    lv_style_set_pad_right(s, 3);
    lv_style_set_pad_top(s, 2);
    lv_style_set_pad_bottom(s, 1);
}

void style_init(my_theme_t* theme) {
    S& s = theme->styles;
    const lv_color_t grey = lv_color_hex(0xAAAAAA);
    // This comes before every setter below: LVGL needs a style initialised before its first
    // property is set, and style_init makes no lv_style_init call itself.
    init_shared_styles(theme, grey);

    // Both opacities are set so that a focused sublabel or arrow becomes visible again: its main
    // style is transparent, and a property the focused style left out would fall back to that.
    lv_style_set_bg_opa(&s.inverted, LV_OPA_COVER);
    lv_style_set_text_opa(&s.inverted, LV_OPA_COVER);
    lv_style_set_bg_color(&s.inverted, lv_color_white());
    lv_style_set_text_color(&s.inverted, lv_color_black());
    lv_style_set_image_recolor(&s.inverted, lv_color_black());

    // Hides by opacity rather than by the hidden flag, so the widget keeps its place in the layout
    // and nothing moves when focus reveals it.
    lv_style_set_bg_opa(&s.transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&s.transparent, LV_OPA_TRANSP);

    lv_style_set_bg_opa(&s.scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(&s.scrollbar, lv_color_white());
    lv_style_set_width(&s.scrollbar, 3);

    lv_style_set_pad_left(&s.menu, 2);
    lv_style_set_pad_top(&s.menu, 2);
    lv_style_set_pad_row(&s.menu, 2);
    // Wider than the left side to make room for the 3-pixel scrollbar, with 5 pixels to spare.
    lv_style_set_pad_right(&s.menu, 8);

    item_box(&s.menu_item);
    lv_style_set_radius(&s.menu_item, 4);
    lv_style_set_flex_cross_place(&s.menu_item, LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_right(&s.menu_icon, 6);
    lv_style_set_image_recolor(&s.menu_icon, grey);
    // The recolour has no effect without its opacity. inverted sets only the recolour's colour, so
    // a focused icon turns black through the opacity given here.
    lv_style_set_image_recolor_opa(&s.menu_icon, LV_OPA_COVER);

    lv_style_set_pad_top(&s.menu_arrow, 1);
    lv_style_set_pad_left(&s.menu_arrow, 1);
    // Reads the theme's base fonts, so these must be filled in before style_init runs.
    lv_style_set_text_font(&s.menu_arrow, theme->base.font_small);

    // submenu_item also styles dialog options and var_item also styles the value editor, so
    // changes here reach those too.
    for (lv_style_t* st : {&s.submenu_item, &s.var_item}) {
        item_box(st);
        lv_style_set_pad_column(st, 3);
        lv_style_set_radius(st, 4);
    }

    // An unused cursor takes no room: width 0, plus the row's column gap of 3, minus 3 of margin,
    // gives 0, and the text beside it starts at the row's padding.
    lv_style_set_width(&s.submenu_cursor, 0);
    lv_style_set_margin_right(&s.submenu_cursor, -3);

    lv_style_set_pad_column(&s.var_item_editor, 4);
    // Cancels item_box's padding of 3, 3, 2 and 1, so that an editor inside a padded row reaches
    // the row's edges and its inverted ground fills that height.
    lv_style_set_margin_left(&s.var_item_editor, -3);
    lv_style_set_margin_right(&s.var_item_editor, -3);
    lv_style_set_margin_top(&s.var_item_editor, -2);
    lv_style_set_margin_bottom(&s.var_item_editor, -1);

    lv_style_set_layout(&s.dialog, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&s.dialog, LV_FLEX_FLOW_COLUMN);
    lv_style_set_flex_main_place(&s.dialog, LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&s.dialog, LV_FLEX_ALIGN_START);
    lv_style_set_flex_track_place(&s.dialog, LV_FLEX_ALIGN_START);
    lv_style_set_pad_left(&s.dialog, 2);
    lv_style_set_pad_top(&s.dialog, 2);
    lv_style_set_pad_row(&s.dialog, 2);
    lv_style_set_pad_right(&s.dialog, 2);

    // A percentage counts from the parent's content area: in a dialog 160 pixels wide, the side
    // padding of 2 + 2 leaves 156.
    lv_style_set_width(&s.dialog_text, lv_pct(100));
    lv_style_set_text_color(&s.dialog_text, lv_color_white());

    // Applied on focus only, this undoes submenu_cursor's zero width and negative margin, so the
    // cursor opens up and pushes the option's text right.
    lv_style_set_width(&s.dialog_cursor, LV_SIZE_CONTENT);
    lv_style_set_margin_right(&s.dialog_cursor, 0);

    lv_style_set_width(&s.dialog_option, lv_pct(100));

    lv_style_set_pad_column(&s.title_card, 6);
    // Text font is inherited in LVGL, so labels inside the card take this size unless a style of
    // their own sets another.
    lv_style_set_text_font(&s.title_card, &lv_font_ark_regular_20);

    // A translation is applied after layout, so the label shifts down 2 pixels without moving its
    // neighbours.
    lv_style_set_translate_y(&s.title_card_label, 2);

    // The track's colour stays the default (white) at a fifth of full opacity.
    lv_style_set_bg_opa(&s.progress_bar, 51);
    lv_style_set_radius(&s.progress_bar, 3);

    lv_style_set_bg_opa(&s.progress_bar_fill, LV_OPA_COVER);
    lv_style_set_bg_color(&s.progress_bar_fill, lv_color_white());
    lv_style_set_radius(&s.progress_bar_fill, 3);

    lv_style_set_radius(&s.qr_code_card, 4);
    // The padding shows the card's white ground, leaving a light margin round the content; QR
    // readers need one, and the screen behind is black.
    lv_style_set_pad_all(&s.qr_code_card, 4);
    lv_style_set_bg_opa(&s.qr_code_card, LV_OPA_COVER);
    lv_style_set_bg_color(&s.qr_code_card, lv_color_white());

    lv_style_set_align(&s.status_view_icon, LV_ALIGN_CENTER);
    // The three offsets count from the view's centre: in a view 80 pixels high, the icon, header
    // and additional text are centred at 25, 42 and 55.
    lv_style_set_y(&s.status_view_icon, -15);

    lv_style_set_align(&s.status_view_header, LV_ALIGN_CENTER);
    lv_style_set_y(&s.status_view_header, 2);
    lv_style_set_text_color(&s.status_view_header, lv_color_white());

    lv_style_set_align(&s.status_view_additional_text, LV_ALIGN_CENTER);
    lv_style_set_y(&s.status_view_additional_text, 15);
    lv_style_set_text_color(&s.status_view_additional_text, grey);
}

// Styles are named by member pointer, so the table can stay constant and be resolved against the
// theme in hand. A style for a state outranks one for the plain main part wherever it is listed,
// but between equal selectors LVGL lets the last added win: var_item and var_item_editor both set
// the column gap, to 3 and 4, so their order matters. The disabled arrow repeats menu_arrow to set
// its font and padding at the same rank as normal.
const Rule<S> rules[] = {
    {screen_rule, SpecialNone, {{&S::screen, kMain}, {&S::scrollbar, kScrollbar}}},
    {&lv_obj_class, SpecialNone, {{&S::normal, kMain}, {&S::scrollbar, kScrollbar}}},
    {&lv_bar_class, SpecialNone, {{&S::normal, kMain}, {&S::focused, kIndicator}}},
    {&widget_lvgl_class, SpecialNone, {{&S::normal, kMain}, {&S::scrollbar, kScrollbar}}},
    {&label_lvgl_class, SpecialNone, {{&S::focused, kMain}, {&S::scrollbar, kScrollbar}}},
    {&menu_lvgl_class, SpecialNone, {{&S::menu, kMain}, {&S::scrollbar, kScrollbar}}},
    {&menu_item_lvgl_class, SpecialNone, {{&S::normal, kMain}, {&S::inverted, kFocused}, {&S::menu_item, kMain}}},
    {&menu_icon_lvgl_class, SpecialNone, {{&S::menu_icon, kMain}, {&S::inverted, kFocused}}},
    {&menu_sublabel_lvgl_class, SpecialNone, {{&S::transparent, kMain}, {&S::inverted, kFocused}}},
    {&menu_arrow_lvgl_class, SpecialNone,
        {{&S::menu_arrow, kMain}, {&S::transparent, kMain}, {&S::inverted, kFocused}}},
    {&submenu_lvgl_class, SpecialNone, {{&S::menu, kMain}, {&S::scrollbar, kScrollbar}}},
    {&submenu_item_lvgl_class, SpecialNone, {{&S::normal, kMain}, {&S::inverted, kFocused}, {&S::submenu_item, kMain}}},
    {&submenu_cursor_lvgl_class, SpecialNone, {{&S::submenu_cursor, kMain}}},
    {&var_item_list_lvgl_class, SpecialNone, {{&S::menu, kMain}, {&S::scrollbar, kScrollbar}}},
    {&var_item_lvgl_class, SpecialNone, {{&S::normal, kMain}, {&S::inverted, kFocused}, {&S::var_item, kMain}}},
    {&var_item_editor_lvgl_class, SpecialNone,
        {{&S::var_item, kMain}, {&S::var_item_editor, kMain}, {&S::inverted, kEdited}}},
    {&var_item_cursor_lvgl_class, SpecialNone, {{&S::submenu_cursor, kMain}}},
    {&var_item_arrow_lvgl_class, SpecialNone,
        {{&S::normal, kDisabled}, {&S::menu_arrow, kMain}, {&S::menu_arrow, kDisabled}}},
    {&dialog_lvgl_class, SpecialNone, {{&S::dialog, kMain}}},
    {&dialog_text_lvgl_class, SpecialLongModeScroll, {{&S::normal, kMain}, {&S::dialog_text, kMain}}},
    {&dialog_option_lvgl_class, SpecialNone,
        {{&S::normal, kMain}, {&S::inverted, kFocused}, {&S::submenu_item, kMain}, {&S::dialog_option, kMain}}},
    {&dialog_cursor_lvgl_class, SpecialNone,
        {{&S::submenu_cursor, kMain}, {&S::inverted, kFocused}, {&S::dialog_cursor, kFocused}}},
    {&progress_bar_lvgl_class, SpecialNone, {{&S::progress_bar, kMain}}},
    {&progress_bar_fill_lvgl_class, SpecialNone, {{&S::progress_bar_fill, kMain}}},
    {&title_card_lvgl_class, SpecialNone, {{&S::title_card, kMain}}},
    {&anim_title_card_lvgl_class, SpecialNone, {}},
    {&title_card_label_lvgl_class, SpecialNone, {{&S::title_card_label, kMain}}},
    {&qr_code_card_lvgl_class, SpecialNone, {{&S::qr_code_card, kMain}}},
    {&status_view_lvgl_class, SpecialNone, {{&S::normal, kMain}}},
    {&status_view_icon_lvgl_class, SpecialNone, {{&S::status_view_icon, kMain}}},
    {&status_view_header_lvgl_class, SpecialNone, {{&S::status_view_header, kMain}}},
    {&status_view_additional_text_lvgl_class, SpecialNone, {{&S::status_view_additional_text, kMain}}},
};

void theme_apply(lv_theme_t* th, lv_obj_t* obj) { apply(rules, &reinterpret_cast<my_theme_t*>(th)->styles, obj); }

} // namespace

// theme_apply and style_init both assume the my_theme_t layout, so they must be passed together
// with that template argument. The 20-pixel title font is not among these fonts; the title_card
// style sets it directly.
lv_theme_t* lv_theme_back_alloc(lv_display_t* disp) {
    return lv_theme_rules::alloc<my_theme_t>(
        disp, theme_apply, &lv_font_tiny5_8, &lv_font_ark_regular_10, &lv_font_ark_regular_10, style_init);
}
