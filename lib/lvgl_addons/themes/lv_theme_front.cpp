// Theme of the front panel: the styles and the rules that give each widget
// class its look on the colour LED matrix. Classes match exactly: a class
// derived from a listed one gets nothing unless it is listed itself.
#include "lib/lvgl_addons/themes/lv_theme_front.h"

#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "lib/lvgl_addons/themes/lv_theme_classes.h"
#include "lib/lvgl_addons/themes/lv_theme_rules.h"

namespace {

using namespace lv_theme_rules;

// Gives front-panel widgets their look through a style block filled by style_init and a constant
// rule table that theme_apply resolves against that block. Selection is shown without an inverted
// ground: rows switch from the normal to the focused style, while icons, sublabels, arrows and
// cursors are transparent until focused. Lists centre the selected entry through a scroll-snap
// special, and their scrollbar has no width. lv_theme_front_alloc ties the fonts, the callback and
// the style setup together.
struct my_theme_styles_t {
    lv_style_t screen;
    lv_style_t normal;
    lv_style_t focused;
    lv_style_t transparent;
    lv_style_t scrollbar;
    lv_style_t menu_item;
    lv_style_t menu_icon;
    lv_style_t menu_sublabel;
    lv_style_t menu_arrow;
    lv_style_t submenu;
    lv_style_t submenu_cursor;
    lv_style_t dialog;
    lv_style_t dialog_text;
    lv_style_t var_item_editor;
    lv_style_t margin_right;
    lv_style_t title_card;
    lv_style_t progress_bar;
    lv_style_t progress_bar_fill;
    lv_style_t status_view_icon;
    lv_style_t status_view_header;
    lv_style_t status_view_additional_text;
};

// The back theme defines a different type of the same name; the unnamed namespace keeps the two,
// and the templates instantiated on them, apart. base must stay first, because theme_apply casts a
// pointer to it back to the whole theme.
struct my_theme_t {
    lv_theme_t base;
    my_theme_styles_t styles;
};

using S = my_theme_styles_t;

void style_init(my_theme_t* theme) {
    S& s = theme->styles;
    // 0x66 is 102 of 255, 40 percent of white, so secondary text is clearly darker than the
    // focused row.
    const lv_color_t grey = lv_color_hex(0x666666);
    // Must precede the setters below, since LVGL needs a style initialised before properties are
    // set on it.
    init_shared_styles(theme, grey);

    lv_style_set_bg_opa(&s.transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&s.transparent, LV_OPA_TRANSP);
    // Images need their own opacity: the menu icon is hidden by this style, and text and
    // background opacity would leave it visible.
    lv_style_set_image_opa(&s.transparent, LV_OPA_TRANSP);

    lv_style_set_bg_opa(&s.scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(&s.scrollbar, lv_color_white());
    // Zero width leaves no bar to see; the colour and opacity above matter only if a width is
    // given.
    lv_style_set_width(&s.scrollbar, 0);

    lv_style_set_pad_all(&s.menu_item, 0);

    // Used for the focused state alone, where it overrides transparent and makes the icon appear.
    lv_style_set_image_opa(&s.menu_icon, LV_OPA_COVER);

    // A cap, not a fixed width: a shorter sublabel keeps its own size.
    lv_style_set_max_width(&s.menu_sublabel, 26);

    lv_style_set_pad_left(&s.menu_arrow, 1);

    lv_style_set_pad_row(&s.submenu, 1);

    // The cursor stays in the layout while transparent, its 2 + 1 pixels of padding included, so
    // text beside it does not jump when focus arrives.
    lv_style_set_pad_left(&s.submenu_cursor, 2);
    lv_style_set_pad_right(&s.submenu_cursor, 1);

    lv_style_set_layout(&s.dialog, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&s.dialog, LV_FLEX_FLOW_ROW);
    lv_style_set_flex_main_place(&s.dialog, LV_FLEX_ALIGN_SPACE_BETWEEN);
    lv_style_set_flex_cross_place(&s.dialog, LV_FLEX_ALIGN_CENTER);
    lv_style_set_flex_track_place(&s.dialog, LV_FLEX_ALIGN_CENTER);

    // Half of the dialog's content width; the row layout leaves the other half to the remaining
    // children and pushes spare space between them.
    lv_style_set_width(&s.dialog_text, lv_pct(50));

    lv_style_set_pad_column(&s.var_item_editor, 2);

    lv_style_set_margin_right(&s.margin_right, 2);

    lv_style_set_pad_column(&s.title_card, 2);
    lv_style_set_text_font(&s.title_card, &lv_font_ark_regular_10);

    lv_style_set_bg_opa(&s.progress_bar, LV_OPA_COVER);
    // An opaque grey of 0x33, 51 of 255, or one fifth of white.
    lv_style_set_bg_color(&s.progress_bar, lv_color_hex(0x333333));

    lv_style_set_bg_opa(&s.progress_bar_fill, LV_OPA_COVER);
    lv_style_set_bg_color(&s.progress_bar_fill, lv_color_hex(0x104224));
    lv_style_set_bg_grad_color(&s.progress_bar_fill, lv_color_hex(0x16A34A));
    // The gradient colour is ignored until a direction is set. It spans the fill's own width, so
    // the right end is the brighter green at any progress.
    lv_style_set_bg_grad_dir(&s.progress_bar_fill, LV_GRAD_DIR_HOR);

    lv_style_set_align(&s.status_view_icon, LV_ALIGN_LEFT_MID);

    lv_style_set_align(&s.status_view_header, LV_ALIGN_LEFT_MID);
    // Counted from the view's left edge, so an icon up to 10 pixels wide stays clear of the text.
    lv_style_set_x(&s.status_view_header, 10);
    lv_style_set_text_color(&s.status_view_header, lv_color_white());

    lv_style_set_align(&s.status_view_additional_text, LV_ALIGN_LEFT_MID);
    lv_style_set_x(&s.status_view_additional_text, 10);
    lv_style_set_text_color(&s.status_view_additional_text, grey);
}

// LVGL ranks the edited state above the focused one. A cursor that has both therefore drops to the
// normal style, while an edited value editor takes the focused one: the highlight passes from
// cursor to value. Classes with an empty style list take no style from this theme, though menu
// still gets its scroll-snap special.
const Rule<S> rules[] = {
    {screen_rule, SpecialNone, {{&S::screen, kMain}, {&S::scrollbar, kScrollbar}}},
    {&lv_obj_class, SpecialNone, {{&S::normal, kMain}, {&S::scrollbar, kScrollbar}}},
    {&lv_bar_class, SpecialNone, {{&S::normal, kMain}, {&S::focused, kIndicator}}},
    {&widget_lvgl_class, SpecialNone, {{&S::normal, kMain}}},
    {&label_lvgl_class, SpecialNone, {{&S::focused, kMain}}},
    {&menu_lvgl_class, SpecialScrollSnapCenter, {}},
    {&menu_item_lvgl_class, SpecialNone, {{&S::normal, kMain}, {&S::menu_item, kMain}, {&S::focused, kFocused}}},
    {&menu_icon_lvgl_class, SpecialNone,
        {{&S::menu_icon, kFocused}, {&S::transparent, kMain}, {&S::margin_right, kMain}, {&S::margin_right, kFocused}}},
    {&menu_sublabel_lvgl_class, SpecialNone,
        {{&S::menu_sublabel, kMain}, {&S::transparent, kMain}, {&S::focused, kFocused}}},
    {&menu_arrow_lvgl_class, SpecialNone, {{&S::menu_arrow, kMain}, {&S::transparent, kMain}, {&S::focused, kFocused}}},
    {&submenu_lvgl_class, SpecialScrollSnapCenter,
        {{&S::normal, kMain}, {&S::submenu, kMain}, {&S::scrollbar, kScrollbar}}},
    {&submenu_item_lvgl_class, SpecialNone, {{&S::focused, kFocused}}},
    {&submenu_cursor_lvgl_class, SpecialNone,
        {{&S::transparent, kMain}, {&S::focused, kFocused}, {&S::submenu_cursor, kMain}}},
    {&var_item_list_lvgl_class, SpecialScrollSnapCenter, {{&S::normal, kMain}, {&S::scrollbar, kScrollbar}}},
    {&var_item_lvgl_class, SpecialNone, {{&S::normal, kMain}, {&S::focused, kFocused}}},
    {&var_item_editor_lvgl_class, SpecialNone,
        {{&S::normal, kMain}, {&S::focused, kEdited}, {&S::var_item_editor, kMain}}},
    {&var_item_cursor_lvgl_class, SpecialNone,
        {{&S::transparent, kMain}, {&S::normal, kEdited}, {&S::focused, kFocused}, {&S::submenu_cursor, kMain}}},
    {&var_item_arrow_lvgl_class, SpecialNone, {{&S::normal, kDisabled}}},
    {&dialog_lvgl_class, SpecialNone, {{&S::normal, kMain}, {&S::dialog, kMain}}},
    {&dialog_text_lvgl_class, SpecialLongModeWrap, {{&S::focused, kMain}, {&S::dialog_text, kMain}}},
    {&dialog_option_lvgl_class, SpecialNone, {{&S::normal, kMain}, {&S::focused, kFocused}}},
    {&dialog_cursor_lvgl_class, SpecialNone,
        {{&S::transparent, kMain}, {&S::focused, kFocused}, {&S::submenu_cursor, kMain}}},
    {&progress_bar_lvgl_class, SpecialNone, {{&S::progress_bar, kMain}}},
    {&progress_bar_fill_lvgl_class, SpecialNone, {{&S::progress_bar_fill, kMain}}},
    {&title_card_lvgl_class, SpecialNone, {{&S::title_card, kMain}}},
    {&anim_title_card_lvgl_class, SpecialNone, {{&S::title_card, kMain}}},
    {&title_card_label_lvgl_class, SpecialNone, {}},
    {&qr_code_card_lvgl_class, SpecialNone, {}},
    {&status_view_lvgl_class, SpecialNone, {{&S::normal, kMain}}},
    {&status_view_icon_lvgl_class, SpecialNone, {{&S::status_view_icon, kMain}}},
    {&status_view_header_lvgl_class, SpecialNone, {{&S::status_view_header, kMain}}},
    {&status_view_additional_text_lvgl_class, SpecialNone, {{&S::status_view_additional_text, kMain}}},
};

// Binds this file's table to the theme it is given, so th must come from lv_theme_front_alloc;
// another theme's block has a different layout.
void theme_apply(lv_theme_t* th, lv_obj_t* obj) { apply(rules, &reinterpret_cast<my_theme_t*>(th)->styles, obj); }

} // namespace

// Title cards do not depend on the fonts passed here, as their style names its own.
lv_theme_t* lv_theme_front_alloc(lv_display_t* disp) {
    return lv_theme_rules::alloc<my_theme_t>(
        disp, theme_apply, &lv_font_tiny_6, &lv_font_tiny5_8, &lv_font_ark_numerals_regular_10, style_init);
}
