/*
 * Looks up rows of VIEW_OPTIONS and turns option values into stored, shown and reported forms.
 * Callers fetch a row by key or button, then pass it with a value; the value's type picks the
 * overload that bounds it, formats it or reads it from a message. That type must match the one
 * `field` holds, since reading the first value through std::get throws on a mismatch. Nothing is
 * kept between calls.
 */
#include "app/view/view_options.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>

#include "render/canvas.h"

namespace arvolin {

void clear_impacts_effect(const ViewOptionSurroundings& surroundings) { surroundings.clear_keyboard_impacts(); }

// Reads the view as already changed, so the caller must store the new value before running the
// effect.
void close_staff_when_hidden_effect(const ViewOptionSurroundings& surroundings) {
    if (!surroundings.view.show_grand_staff) surroundings.close_detached_staff();
}

void carry_out_view_option_effect(const ViewOption& option, const ViewOptionSurroundings& surroundings) {
    if (option.effect) option.effect(surroundings);
}

const ViewOption* find_view_option(std::string_view key) {
    const auto found = std::find_if(VIEW_OPTIONS.begin(), VIEW_OPTIONS.end(),
                                    [key](const ViewOption& option) { return option.key == key; });
    return found == VIEW_OPTIONS.end() ? nullptr : &*found;
}

const ViewOption* view_option_of_button(std::string_view button) {
    // Rows without a button hold an empty name, so an empty search would otherwise match the first
    // of them, "volume_percent".
    if (button.empty()) return nullptr;
    const auto found = std::find_if(VIEW_OPTIONS.begin(), VIEW_OPTIONS.end(),
                                    [button](const ViewOption& option) { return option.button == button; });
    return found == VIEW_OPTIONS.end() ? nullptr : &*found;
}

std::string view_option_choice(const ViewOption& option, std::string_view text) {
    for (std::string_view choice : option.choices) {
        if (text == choice) return std::string(choice);
    }
    return std::string(std::get<ViewOptionMembers<std::string>>(option.field).initial());
}

std::string next_view_option_choice(const ViewOption& option, std::string_view current) {
    // Needs a row with at least two choices. Text that matches neither also gives the first.
    return std::string(current == option.choices[0] ? option.choices[1] : option.choices[0]);
}

double bounded_view_value(const ViewOption& option, double value) {
    if (option.read == ViewOptionRead::zoom) return clamp_staff_score_zoom(value);
    // NaN is caught first because std::clamp compares with `<` and would hand it back unchanged.
    return std::isnan(value) ? std::get<ViewOptionMembers<double>>(option.field).initial()
                             : std::clamp(value, option.low, option.high);
}

int bounded_view_value(const ViewOption& option, int value) {
    if (option.read == ViewOptionRead::polyphony) return clamp_polyphony(static_cast<double>(value));
    return std::clamp(value, static_cast<int>(option.low), static_cast<int>(option.high));
}

std::string shown_view_option_value(const ViewOption& option, const std::string& text) {
    std::string shown = view_option_choice(option, text);
    // The cast to unsigned char matters: std::toupper is undefined for negative char values other
    // than EOF.
    if (!shown.empty()) shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
    return shown;
}

std::string shown_view_option_value(const ViewOption&, double value) {
    // A zoom of 1.25 gives "125"; the percent sign comes from the status pattern or the caller.
    return std::to_string(nearest_int(value * 100.0));
}

std::string shown_view_option_value(const ViewOption&, int value) { return std::to_string(value); }

namespace {

std::string with_value(std::string_view pattern, const std::string& shown) {
    std::string text(pattern);
    // Replaces just the first "{}": "Score Zoom: {}%." with "125" becomes "Score Zoom: 125%.". A
    // pattern without it is returned as it is.
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, shown);
    return text;
}

}  // namespace

std::string view_option_switch_text(const ViewOption& option, bool on) {
    return std::string(option.label) + (on ? " ON" : " OFF");
}

std::string view_option_status(const ViewOption& option, bool on) {
    return std::string(on ? option.status : option.status_off);
}

std::string view_option_status(const ViewOption& option, const std::string& text) {
    return with_value(option.status, shown_view_option_value(option, text));
}

std::string view_option_status(const ViewOption& option, double value) {
    return with_value(option.status, shown_view_option_value(option, value));
}

std::string view_option_status(const ViewOption& option, int value) {
    return with_value(option.status, shown_view_option_value(option, value));
}

void set_view_option_from_message(const ViewOption&, const MessageValue& value, bool& target) {
    target = value.as_bool();
}

void set_view_option_from_message(const ViewOption& option, const MessageValue& value, int& target) {
    // Clamped to the int range before the cast, which could otherwise wrap: 4294967296 would turn
    // into 0, but here becomes INT_MAX and then 100 for the volume.
    const auto whole = std::clamp<std::int64_t>(
        value.as_int(std::get<ViewOptionMembers<int>>(option.field).initial()), INT_MIN, INT_MAX);
    target = bounded_view_value(option, static_cast<int>(whole));
}

void set_view_option_from_message(const ViewOption& option, const MessageValue& value, double& target) {
    target = bounded_view_value(option, value.as_double(std::get<ViewOptionMembers<double>>(option.field).initial()));
}

void set_view_option_from_message(const ViewOption& option, const MessageValue& value, std::string& target) {
    target = view_option_choice(option, value.as_text());
}

}  // namespace arvolin
