// The further widget classes (styled by the themes; no operations of their
// own in this image).

#include "applications/services/gui/modules/widget_classes.h"

#include <stdlib.h>

#include <initializer_list>

#include "applications/services/gui/modules/widget_i.h"
#include "lib/opal/core/opal_string.h"

namespace {

// Widgets that own a focus group.
struct GroupWidget {
    // Must stay the first member: Widget itself starts with its lv_obj_t, so one pointer serves as
    // lv_obj_t*, Widget* and GroupWidget*, and the casts in this file depend on that.
    Widget base;
    // Created by the constructor, deleted by group_destructor. The group only refers to its rows;
    // LVGL deletes those as children of the widget.
    lv_group_t* group;
};

// Starts with GroupWidget so that group_destructor and widget_classes_get_group work on a dialog
// exactly as on a list.
struct Dialog {
    GroupWidget base;
    lv_obj_t* text;
    lv_obj_t* options;
};

// Focusable rows remember which children follow their focus.
constexpr uint32_t kMaxFocusChildren = 3;
struct FocusRow {
    // First, so that the lv_obj_t* LVGL hands to the callbacks can be cast to FocusRow*.
    lv_obj_t obj;
    // Not owned: these are children of the row and go with it. Slots that are not filled keep the
    // null from LVGL's zeroed allocation, and focus_row_event skips them.
    lv_obj_t* focus_children[kMaxFocusChildren];
};

struct VarItemEditor {
    lv_obj_t obj;
    lv_obj_t* left_arrow;
    lv_obj_t* value_label;
    lv_obj_t* right_arrow;
    OpalString* suffix;   // text after the value (owned)
    OpalString** choices; // texts of the choices (owned), choice_count of them
    uint32_t choice_count;
};

// Allocation and initialisation are separate steps in LVGL: the first links the object to its
// parent, the second applies the theme and then runs the constructors, base class first. A
// constructor below can therefore already read themed styles.
lv_obj_t* create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// `class_p` must derive from lv_label_class, because the text is set through the label API. The
// label keeps its own copy of `text`.
lv_obj_t* create_label(const lv_obj_class_t* class_p, lv_obj_t* parent, const char* text) {
    lv_obj_t* obj = create(class_p, parent);
    lv_label_set_text(obj, text);
    return obj;
}

// Fills the slots from index 0, so a second call on the same row overwrites the first list instead
// of adding to it. Children beyond kMaxFocusChildren are dropped silently. The row's class must
// have sizeof(FocusRow) as its instance size.
void focus_row_follow(lv_obj_t* row, std::initializer_list<lv_obj_t*> children) {
    uint32_t i = 0;
    for (lv_obj_t* child : children) {
        if (i < kMaxFocusChildren) reinterpret_cast<FocusRow*>(row)->focus_children[i++] = child;
    }
}

void focus_row_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    // The base classes handle the event first. Any result other than OK can mean that the object
    // was deleted on the way, so the row must not be touched after it.
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    const lv_event_code_t code = lv_event_get_code(e);
    if (code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    // The current target is the row whose class is handling the event, even when the event bubbled
    // up from a child.
    auto* row = reinterpret_cast<FocusRow*>(lv_event_get_current_target_obj(e));
    for (lv_obj_t* child : row->focus_children) {
        if (child != nullptr) lv_obj_set_state(child, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
    }
}

// With the flag cleared the row does not scroll its own content, so bringing a row into view is
// left to the scrollable parent around it.
void flex_row_unscrollable(lv_obj_t* obj) {
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

// --- dialogs -------------------------------------------------------------

void dialog_option_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    flex_row_unscrollable(obj);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    lv_obj_t* cursor = create_label(&dialog_cursor_lvgl_class, obj, "\xE2\x96\xB6"); // ▶
    lv_obj_t* label = lv_label_create(obj);
    // Matters only where a style limits the width: with content width the label is otherwise as
    // wide as its text and has nothing to scroll.
    lv_label_set_long_mode(label, LV_LABEL_LONG_SCROLL);
    lv_obj_set_width(label, LV_SIZE_CONTENT);
    focus_row_follow(obj, {cursor, label});
}

void dialog_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // The Widget part is already constructed here, because LVGL runs base constructors first; only
    // the dialog's own fields remain to be filled.
    auto* dialog = reinterpret_cast<Dialog*>(obj);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    dialog->text = create_label(&dialog_text_lvgl_class, obj, "");
    dialog->options = lv_obj_create(obj);
    lv_obj_set_flex_flow(dialog->options, LV_FLEX_FLOW_COLUMN);
    // A bit test, so the wrapped and reversed column flows count as columns too. The flow comes
    // from the theme, which was applied before this constructor. In a column the options take the
    // full width below the text; in a row they take only what they need beside it. The choice is
    // made once and does not follow a later change of flow.
    const bool column = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN;
    lv_obj_set_size(dialog->options, column ? lv_pct(100) : LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    dialog->base.group = lv_group_create();
    // Focus stops at the first and last option instead of going round.
    lv_group_set_wrap(dialog->base.group, false);
    // Each option is fully built before it joins the group. That order matters: LVGL focuses the
    // first object added to an empty group, and the focused event needs the option's
    // focus_children to be filled. The first option thus starts out focused.
    for (int i = 0; i < 2; i++)
        lv_group_add_obj(dialog->base.group, create(&dialog_option_lvgl_class, dialog->options));
}

// Shared by the dialog and the three list classes, which is possible only because their records
// all begin with GroupWidget.
void group_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* widget = reinterpret_cast<GroupWidget*>(obj);
    if (widget->group != nullptr) lv_group_delete(widget->group);
    widget->group = nullptr;
}

// --- menus and item lists ------------------------------------------------

// Scrolling is instant in these lists.
void list_scroll_begin(lv_event_t* e) {
    // LVGL sends this event before it starts the animation, so a duration of 0 set here still
    // takes effect. The pointer is null when the scroll is not animated.
    lv_anim_t* anim = lv_event_get_scroll_anim(e);
    if (anim != nullptr) anim->duration = 0;
}

// Builds an empty list. Rows are not added here: whoever creates them has to put them into the
// group obtained from widget_classes_get_group for focus to reach them.
void list_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(obj, list_scroll_begin, LV_EVENT_SCROLL_BEGIN, nullptr);
    auto* widget = reinterpret_cast<GroupWidget*>(obj);
    widget->group = lv_group_create();
    lv_group_set_wrap(widget->group, false);
}

void item_row_init(lv_obj_t* obj) {
    flex_row_unscrollable(obj);
    // A row that gains focus is scrolled into view by its list, at once because of
    // list_scroll_begin.
    lv_obj_add_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
}

void menu_item_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    item_row_init(obj);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    lv_obj_t* icon = create(&menu_icon_lvgl_class, obj);
    lv_obj_t* label = lv_label_create(obj);
    // The label takes all the width left over, which pushes the sublabel and the arrow to the far
    // end of the row. Children are laid out in the order of creation.
    lv_obj_set_flex_grow(label, 1);
    lv_obj_t* sublabel = create_label(&menu_sublabel_lvgl_class, obj, "");
    lv_label_set_long_mode(sublabel, LV_LABEL_LONG_CLIP);
    lv_obj_t* arrow = create_label(&menu_arrow_lvgl_class, obj, "");
    // These fill all three slots; one more child would be ignored unless kMaxFocusChildren grows.
    focus_row_follow(obj, {icon, sublabel, arrow});
}

void submenu_item_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    item_row_init(obj);
    lv_obj_t* cursor = create_label(&submenu_cursor_lvgl_class, obj, "\xE2\x96\xB9"); // ▹
    lv_obj_t* label = lv_label_create(obj);
    lv_label_set_long_mode(label, LV_LABEL_LONG_WRAP);
    focus_row_follow(obj, {cursor});
}

void var_item_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    item_row_init(obj);
    lv_obj_t* cursor = create_label(&var_item_cursor_lvgl_class, obj, "\xE2\x96\xB9"); // ▹
    lv_obj_t* label = lv_label_create(obj);
    lv_obj_set_flex_grow(label, 1);
    lv_label_set_long_mode(label, LV_LABEL_LONG_WRAP);
    // No pointer is kept; the editor is the row's child at index 2, after the cursor and the
    // label.
    create(&var_item_editor_lvgl_class, obj);
    focus_row_follow(obj, {cursor});
}

// Makes only the three labels. The suffix, the choices and choice_count keep the zeros of the
// fresh allocation, and the destructor relies on that for an editor that was never given any.
void var_item_editor_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* editor = reinterpret_cast<VarItemEditor*>(obj);
    flex_row_unscrollable(obj);
    // The small font has the narrow triangles; others get plain brackets.
    const bool tiny = lv_theme_get_font_normal(obj) == &lv_font_tiny5_8;
    editor->left_arrow = create_label(&var_item_arrow_lvgl_class, obj, tiny ? "\xE2\x97\x83" : "<"); // ◃
    editor->value_label = lv_label_create(obj);
    editor->right_arrow = create_label(&var_item_arrow_lvgl_class, obj, tiny ? "\xE2\x96\xB9" : ">"); // ▹
}

// Frees the owned texts and then the array that held them; choice_count must match the number of
// valid entries. For an untouched editor the loop does not run and free gets null, which is
// allowed. The labels are children and are deleted by LVGL.
void var_item_editor_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* editor = reinterpret_cast<VarItemEditor*>(obj);
    if (editor->suffix != nullptr) opal_string_free(editor->suffix);
    for (uint32_t i = 0; i < editor->choice_count; i++) opal_string_free(editor->choices[i]);
    free(editor->choices);
}

// --- cards -----------------------------------------------------------------

void title_card_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    // The image is child 0 and the label child 1; the record holds no pointers to them.
    lv_image_create(obj);
    lv_obj_t* label = create_label(&title_card_label_lvgl_class, obj, "");
    // A local style, so it wins over a text colour the theme sets for the default state.
    lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
}

void qr_code_card_constructor(const lv_obj_class_t*, lv_obj_t* obj) { create(&qr_code_qr_lvgl_class, obj); }

// A class record with the defaults the further classes share.
constexpr lv_obj_class_t make_class(const lv_obj_class_t* base, const char* name, int32_t w, int32_t h,
    uint32_t size = 0, void (*ctor)(const lv_obj_class_t*, lv_obj_t*) = nullptr,
    void (*dtor)(const lv_obj_class_t*, lv_obj_t*) = nullptr,
    void (*event)(const lv_obj_class_t*, lv_event_t*) = nullptr) {
    // The values are positional and must follow the field order of lv_obj_class_t. A size of 0
    // makes LVGL use the instance size of the nearest base class that has one, which suits the
    // label and image classes below.
    return lv_obj_class_t{base, ctor, dtor, event, name, w, h, size, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
        LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT};
}

constexpr int32_t kFull = lv_pct(100);
constexpr int32_t kContent = LV_SIZE_CONTENT;

} // namespace

// Valid only for objects whose record starts with GroupWidget; the cast is not checked. The group
// belongs to the widget and dies with it.
lv_group_t* widget_classes_get_group(lv_obj_t* obj) { return reinterpret_cast<GroupWidget*>(obj)->group; }

// The instance size must be that of the record the constructor casts to; with a smaller one the
// constructor would write past the allocation.
const lv_obj_class_t dialog_lvgl_class =
    make_class(&widget_lvgl_class, "widget-dialog", kFull, kFull, sizeof(Dialog), dialog_constructor, group_destructor);
// Rows derive from lv_obj_class, not from the widget class, so their record starts with a bare
// lv_obj_t and has no input callback.
const lv_obj_class_t dialog_option_lvgl_class = make_class(&lv_obj_class, "dialog-option", kContent, kContent,
    sizeof(FocusRow), dialog_option_constructor, nullptr, focus_row_event);
const lv_obj_class_t menu_lvgl_class = make_class(
    &widget_lvgl_class, "widget-menu", kFull, kFull, sizeof(GroupWidget), list_constructor, group_destructor);
const lv_obj_class_t submenu_lvgl_class = make_class(
    &widget_lvgl_class, "widget-submenu", kFull, kFull, sizeof(GroupWidget), list_constructor, group_destructor);
const lv_obj_class_t var_item_list_lvgl_class = make_class(
    &widget_lvgl_class, "widget-var-item-list", kFull, kFull, sizeof(GroupWidget), list_constructor, group_destructor);
const lv_obj_class_t menu_item_lvgl_class = make_class(
    &lv_obj_class, "menu-item", kFull, kContent, sizeof(FocusRow), menu_item_constructor, nullptr, focus_row_event);
const lv_obj_class_t submenu_item_lvgl_class = make_class(&lv_obj_class, "submenu-item", kFull, kContent,
    sizeof(FocusRow), submenu_item_constructor, nullptr, focus_row_event);
const lv_obj_class_t var_item_lvgl_class = make_class(
    &lv_obj_class, "var-item", kFull, kContent, sizeof(FocusRow), var_item_constructor, nullptr, focus_row_event);
const lv_obj_class_t var_item_editor_lvgl_class = make_class(&lv_obj_class, "var-item-editor", kContent, kContent,
    sizeof(VarItemEditor), var_item_editor_constructor, var_item_editor_destructor);
const lv_obj_class_t title_card_lvgl_class =
    make_class(&widget_lvgl_class, "widget-title-card", kFull, kFull, sizeof(Widget), title_card_constructor);
const lv_obj_class_t qr_code_card_lvgl_class =
    make_class(&widget_lvgl_class, "widget-qr_code", kContent, kContent, sizeof(Widget), qr_code_card_constructor);

// Child classes: labels and images the themes pick out by class.
const lv_obj_class_t dialog_text_lvgl_class = make_class(&lv_label_class, "dialog-text", kContent, kContent);
const lv_obj_class_t dialog_cursor_lvgl_class = make_class(&lv_label_class, "dialog-cursor", kContent, kContent);
const lv_obj_class_t menu_arrow_lvgl_class = make_class(&lv_label_class, "menu-arrow", kContent, kContent);
const lv_obj_class_t menu_sublabel_lvgl_class = make_class(&lv_label_class, "menu-sublabel", kContent, kContent);
const lv_obj_class_t menu_icon_lvgl_class = make_class(&lv_image_class, "menu-icon", kContent, kContent);
const lv_obj_class_t submenu_cursor_lvgl_class = make_class(&lv_label_class, "submenu-cursor", kContent, kContent);
const lv_obj_class_t var_item_cursor_lvgl_class = make_class(&lv_label_class, "var-item-cursor", kContent, kContent);
const lv_obj_class_t var_item_arrow_lvgl_class = make_class(&lv_label_class, "var-item-arrow", kContent, kContent);
const lv_obj_class_t title_card_label_lvgl_class = make_class(&lv_label_class, "title-card-label", kContent, kContent);
const lv_obj_class_t anim_title_card_label_lvgl_class =
    make_class(&lv_label_class, "anim-title-card-label", kContent, kContent);
const lv_obj_class_t qr_code_qr_lvgl_class = make_class(&lv_qrcode_class, "qr_code-qr", kContent, kContent);
