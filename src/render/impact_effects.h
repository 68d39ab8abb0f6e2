// Keyboard impact effects: a short animation thrown up from each struck key while it is held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/palette.h"
#include "render/canvas.h"
#include "render/keyboard.h"

namespace arvolin {

inline constexpr std::array<std::string_view, 4> KEYBOARD_VFX_PRESETS{"shock", "flames", "blobs",
                                                                      "particles"};
inline constexpr std::string_view DEFAULT_KEYBOARD_VFX_PRESET = "shock";
inline constexpr int KEYBOARD_IMPACT_DURATION_MS = 600;

// One running effect.
struct KeyboardImpact {
    int pitch = 0;
    double onset = 0.0;  // song seconds of the note's start
    double end = 0.0;    // song seconds of the note's end
    Rgb color;           // the normalised track colour
    bool operator==(const KeyboardImpact&) const = default;
};

// Running effects keyed by note id, walked in the order the ids were first added. Replacing an
// id's effect keeps its place.
class KeyboardImpactMap {
public:
    using value_type = std::pair<std::size_t, KeyboardImpact>;

    void set(std::size_t note_id, const KeyboardImpact& impact);
    bool erase(std::size_t note_id);
    // Removes every entry the predicate accepts, keeping the others in order.
    template <class Predicate>
    std::size_t erase_if(Predicate&& predicate) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (!predicate(entries_[i])) {
                if (kept != i) entries_[kept] = std::move(entries_[i]);
                ++kept;
            }
        }
        const std::size_t removed = entries_.size() - kept;
        if (removed > 0) {
            entries_.resize(kept);
            reindex();
        }
        return removed;
    }
    void clear();

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    bool contains(std::size_t note_id) const { return index_.count(note_id) > 0; }
    const KeyboardImpact* find(std::size_t note_id) const;
    std::vector<std::size_t> ids() const;  // in order
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    void reindex();
    std::vector<value_type> entries_;
    std::unordered_map<std::size_t, std::size_t> index_;  // note id -> position in entries_
};

// The value when it is exactly one of KEYBOARD_VFX_PRESETS, else "shock".
std::string normalize_keyboard_vfx_preset(std::string_view value);

// Draws every effect at the visual time and removes the entries whose note is not held then
// (before its onset, at or after its end) or whose key does not exist.
void draw_keyboard_impact_fx(Picture& surface, KeyboardImpactMap& impacts,
                             const KeyRects& key_rects, double visual_time,
                             std::string_view preset = DEFAULT_KEYBOARD_VFX_PRESET);

// What one effect draws, as data: layers of shapes written with replace semantics, each blended
// onto the window with its centre column on the key's centre and its base line on KEYBOARD_Y.
struct FxShape {
    enum class Kind { filled_ellipse, ellipse_outline, line, triangle, disc };
    Kind kind = Kind::disc;
    Rect box;                   // ellipses
    std::vector<Point> points;  // line: 2 ends; triangle: 3 corners; disc: centre
    double radius = 0.0;        // discs
    int width = 0;              // outlines and lines
    Rgba color;
};
struct FxLayer {
    int width = 0;
    int height = 0;
    int base_y = 0;
    std::vector<FxShape> shapes;
    int center_x() const { return width / 2; }
};

// One running effect of a frame as it is drawn: its note id, its key, its layers and the box
// they can touch.
struct PlannedImpact {
    std::size_t id = 0;
    Rect key_rect;
    std::vector<FxLayer> layers;
    Rect box;
};
// The effects of a frame (those not expired at the visual time), and the start of that frame
// for the layers' kept pictures: plan once per frame, then draw.
std::vector<PlannedImpact> plan_keyboard_impact_fx(const KeyboardImpactMap& impacts, const KeyRects& key_rects,
                                                   double visual_time,
                                                   std::string_view preset = DEFAULT_KEYBOARD_VFX_PRESET);
// Draws the planned effects; with `area`, only those whose box meets it.
void draw_planned_keyboard_impact_fx(Picture& surface, const std::vector<PlannedImpact>& plan,
                                     const std::optional<Rect>& area = std::nullopt);
// Removes what draw_keyboard_impact_fx removes after drawing.
void erase_expired_impacts(KeyboardImpactMap& impacts, const KeyRects& key_rects, double visual_time);

// Age and seed of an effect at a visual time: (t - onset) x 1000 ms; trunc(onset x 1000).
double impact_age_ms(const KeyboardImpact& impact, double visual_time);
double impact_held_ms(const KeyboardImpact& impact);
std::int64_t impact_seed(double onset);
// "shock" strike strength and spread at an age.
double shock_strength(double age_ms);
int shock_spread(double age_ms);
// Progress 0..1 of the "shock" wave at an age, or a negative value while no wave shows.
double shock_wave_progress(double age_ms);

std::vector<FxLayer> shock_fx_layers(int key_width, Rgb rgb, double age_ms);
// The layers of any preset (normalised first).
std::vector<FxLayer> keyboard_fx_layers(int key_width, Rgb rgb, double age_ms,
                                        double held_duration_ms, std::int64_t seed,
                                        std::string_view preset);
// The part of a layer that its shapes can touch (within the layer).
Rect fx_layer_extent(const FxLayer& layer);
// Renders a layer and blends it onto the surface for a key.
void draw_fx_layer(Picture& surface, const FxLayer& layer, const Rect& key_rect);

}  // namespace arvolin
