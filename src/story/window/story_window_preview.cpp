// The preview: the moment of the song the player stands at, as the procedural world or as the
// chapter's AI picture with its video layer, then sparkles, the caption and the progress bar.
#include "engine/json_document.h"
#include "story/window/story_window_app.h"
#include "story/stored_json.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/palette.h"
#include "render/drawing_kit.h"
#include "engine/utf8.h"

namespace arvolin {

namespace {

// Multiplies each channel and drops the fraction, so 200 at 0.38 becomes 76. Only the lower end is
// held, at zero; nothing stops a channel passing 255, so the callers below keep their factors
// under 1.
Rgb scaled(Rgb c, double factor) {
    const auto one = [&](int v) { return std::max(0, static_cast<int>(v * factor)); };
    return Rgb{one(c.r), one(c.g), one(c.b)};
}

// A 640 x 360 RGB frame as a picture.
Picture frame_picture(const ClipFrame& frame) {
    Picture picture(CLIP_FRAME_WIDTH, CLIP_FRAME_HEIGHT);
    // The copy below reads the whole frame without further checks, so a null or short frame must
    // leave here. The empty picture it gives is what draw_scaled() tests for.
    if (!frame || frame->size() < CLIP_FRAME_BYTES) return Picture();
    cairo_surface_t* surface = picture.surface();
    // Cairo requires a flush before its pixels are written directly and a mark_dirty after, or it
    // may go on drawing from stale contents.
    cairo_surface_flush(surface);
    unsigned char* pixels = cairo_image_surface_get_data(surface);
    // Rows can be longer than width times four, so each row is found by the stride.
    const int stride = cairo_image_surface_get_stride(surface);
    const auto* src = reinterpret_cast<const unsigned char*>(frame->data());
    for (int y = 0; y < CLIP_FRAME_HEIGHT; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(pixels + std::size_t(y) * stride);
        for (int x = 0; x < CLIP_FRAME_WIDTH; ++x) {
            const unsigned char* p = src + (std::size_t(y) * CLIP_FRAME_WIDTH + x) * 3;
            // Alpha is set to full, so the colours need no premultiplying: the bytes 10, 20, 30 in
            // hex become 0xFF102030.
            row[x] = 0xFF000000u | (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
        }
    }
    cairo_surface_mark_dirty(surface);
    return picture;
}

}  // namespace

// Settles the position, chapter, colours and world styles once, so the drawing steps agree on
// them. The scene and style pointers lead into scenes and directed_plan, so the result must not
// outlive a change to either.
StoryWindowApp::PreviewMoment StoryWindowApp::preview_moment() const {
    PreviewMoment m;
    const double song_end = scenes.empty() ? 0.0 : scenes.back().end;
    m.world_position = position;
    if (playing && !scenes.empty()) {
        // States arrive about every 0.1 s, so the position is carried on by the time since the
        // last one, at most 0.12 s. With position 10.0, an age of 0.05 s gives 10.05 and an age of
        // 3 s gives 10.12, so the world halts if the states stop. It does not run past the song's
        // end, and a position already beyond the end is kept as it is.
        m.world_position = std::min(position + std::min(0.12, std::max(0.0, now_seconds() - state_received)),
                                    std::max(position, song_end));
        if (position <= song_end) m.world_position = std::min(m.world_position, song_end);
    }
    // The world waits at 0 until the first note starts: with that note at 2.0, a position of 1.5
    // gives 0.0 and 2.1 gives 2.1.
    m.procedural_position =
        world_notes.empty() || m.world_position < world_notes.front().start ? 0.0 : m.world_position;
    // The AI view follows the last position received, not the carried-on one, so that its chapter
    // and video keep to the same time.
    m.chapter_position = view_mode == "ai" ? position : m.procedural_position;
    if (!scenes.empty()) {
        // The last chapter is the answer when the position is past every end. Otherwise the first
        // chapter that ends later wins, so with ends at 10 and 20 a position of exactly 10 is
        // already the second.
        m.scene = &scenes.back();
        for (const StoryScene& scene : scenes) {
            if (scene.end > m.chapter_position) {
                m.scene = &scene;
                break;
            }
        }
        m.index = m.scene->index;
        m.energy = m.scene->energy;
    }
    // The second addition and remainder bring a negative index into 0 to 4: -1 becomes 4, and 7
    // becomes 2.
    m.colors = PALETTES[((m.index % 5) + 5) % 5];
    // Without a plan, or with fewer plan chapters than this index needs, the style stays null and
    // both the world and the caption go without it. The first chapter has no previous style.
    if (view_mode == "directed" && directed_plan && m.scene && m.index >= 0 &&
        m.index < static_cast<int>(directed_plan->chapters.size())) {
        m.style = &directed_plan->chapters[m.index];
        if (m.index > 0) m.previous_style = &directed_plan->chapters[m.index - 1];
        if (auto palette = world_palette(m.style->palette)) m.colors.accent = palette->accent;
    }
    return m;
}

// Paints from back to front: world or picture, video, sparkles, then border, controls, caption and
// progress bar. Moving a step changes what covers what.
void StoryWindowApp::draw_preview(Picture& frame, const StoryLayout& a, const PreviewMoment& m, SDL_Point mouse) {
    const Rect& preview = a.preview;
    const int pw = preview.w;
    const int ph = preview.h;
    const Rgb accent = m.colors.accent;
    // The enlarged story picture and the ridges reach beyond the preview, and the clip cuts them
    // off there.
    frame.set_clip(preview);
    if (view_mode != "ai") {
        draw_procedural_world(frame, preview, m.procedural_position, m.scene, world_notes, world_starts, world_terrain,
                              world_seed, response, camera_motion, m.style, m.previous_style);
        if (m.style) {
            const Rect box{preview.x + 12, preview.y + 12, pw - 24, 75};
            frame.fill_rect(box, VISUALIZER_COLOR, 6);
            wrapped_text(frame, m.style->title, fonts_.body, accent, box.x + 12, box.y + 7, box.w - 24, 1);
            wrapped_text(frame, m.style->beat, fonts_.tiny, Rgb{220, 226, 245}, box.x + 12, box.y + 32, box.w - 24, 2);
        }
    } else {
        for (int y = 0; y < ph; ++y) {
            // Runs from 0 on the top row to 1 on the bottom row, and the lower limit of 1 avoids
            // dividing by zero for a single row. Channels of 20 and 100 meet at 60 halfway down.
            const double mix = y / double(std::max(1, ph - 1));
            const auto channel = [&](int top, int bottom) { return static_cast<int>(top * (1 - mix) + bottom * mix); };
            frame.fill_rect({preview.x, preview.y + y, pw, 1},
                            Rgb{channel(m.colors.top.r, m.colors.bottom.r), channel(m.colors.top.g, m.colors.bottom.g),
                                channel(m.colors.top.b, m.colors.bottom.b)});
        }
        if (show_story_images && !images.empty()) {
            const std::pair<int, Picture>* best = nullptr;
            for (const auto& item : images) {
                // Shows the picture of the nearest chapter when this one has none. On a tie the
                // one earlier in the list stays, because only a smaller distance replaces it.
                if (!best || std::abs(item.first - m.index) < std::abs(best->first - m.index)) best = &item;
            }
            // The size is part of the key, so a resized preview gets its own copy. The picture
            // itself is not, so scaled_images must be cleared whenever a chapter's picture is
            // replaced.
            const auto key = std::make_tuple(best->first, pw, ph);
            auto found = scaled_images.find(key);
            if (found == scaled_images.end()) {
                const Picture& source = best->second;
                // The larger ratio makes the picture cover the preview both ways, and 1.08 leaves
                // room to drift. A 1000 x 500 source in 800 x 450 takes 0.9 x 1.08 and comes to
                // about 972 x 486.
                const double scale = std::max(pw / double(source.width()), ph / double(source.height())) * 1.08;
                found = scaled_images
                            .emplace(key, source.scaled(std::max(1, static_cast<int>(source.width() * scale)),
                                                        std::max(1, static_cast<int>(source.height() * scale))))
                            .first;
            }
            const Picture& shown = found->second;
            // The sway is at most 2.5% of the width, while the enlargement leaves about 4% on each
            // side, so no bare edge shows.
            const int shift = static_cast<int>(std::sin(position * 0.21) * std::min(28.0, pw * 0.025));
            frame.blit(shown, preview.x + (pw - shown.width()) / 2 + shift, preview.y + (ph - shown.height()) / 2);
            frame.blend_rect(preview, Rgba{m.colors.top, 58});
        } else if (show_story_images) {
            const int horizon = static_cast<int>(ph * 0.68);
            // Each ridge lies 36 pixels lower than the one before and is brighter, so the later
            // ones stand in front.
            for (int layer = 0; layer < 3; ++layer) {
                std::vector<Point> points{{double(preview.x), double(preview.bottom())}};
                // Going one step past the width puts the last point beyond the right edge: for 100
                // pixels the samples run to 120, and the ridge has no gap there.
                for (int sx = 0; sx <= pw + 24; sx += 24) {
                    const double wave = std::sin(sx * 0.011 + m.index * 0.9 + layer * 1.4 + position * 0.17);
                    points.push_back({double(preview.x + sx),
                                      double(preview.y + static_cast<int>(horizon + layer * 36 + wave * (35 + layer * 9)))});
                }
                points.push_back({double(preview.right()), double(preview.bottom())});
                frame.fill_polygon(points, scaled(accent, 0.38 + layer * 0.15));
            }
            const Point orb{double(preview.x + static_cast<int>(pw * (0.5 + 0.11 * std::sin(position * 0.12)))),
                            double(preview.y + static_cast<int>(ph * (0.42 + 0.06 * std::sin(position * 0.23))))};
            const int radius = static_cast<int>(36 + m.energy * 31);
            for (int extra : {34, 27, 20, 13, 6}) frame.draw_circle(orb, radius + extra, scaled(accent, 0.3), 2);
            frame.fill_circle(orb, radius, accent);
        }
        // draw_motion_layer() reads scenes.back(), and a non-null scene proves that the list is
        // not empty.
        if (show_story_motion && m.scene && !ffmpeg.empty()) draw_motion_layer(frame, preview, m);
        const double g = 0.25 + 0.35 * std::pow(std::sin(position * (2.4 + m.energy * 5.0)), 2) + 0.4 * activity;
        Picture sparkles(pw, ph);
        const int sparkle_height = std::max(1, static_cast<int>(ph * 0.76));
        for (int star = 0; star < 54; ++star) {
            // Places come from the star and chapter numbers, not from a random source, so each
            // star stays put from frame to frame. At width 800 in chapter 0, star 5 gives 836.85,
            // which wraps to 36.
            const int sx = static_cast<int>(std::fmod(star * 167.37 + m.index * 23, double(std::max(1, pw))));
            const int sy = static_cast<int>(std::fmod(star * 83.71 + 41, double(sparkle_height)));
            const double strength = (std::sin(star * 3.2 + position * (1.1 + m.energy * 2)) + 1) / 2;
            sparkles.fill_circle({double(sx), double(sy)}, 1 + static_cast<int>(m.energy * 2),
                                 Rgba{accent, clamp_component(static_cast<int>(15 + 80 * strength * g))});
        }
        frame.blit(sparkles, preview.x, preview.y);
    }
    // Without this, whatever is drawn into the frame next would still be confined to the preview.
    frame.set_clip(std::nullopt);

    frame.draw_rect(preview, PANEL_BORDER_COLOR, 1, 8);
    if (view_mode == "ai") {
        const Rect box{preview.x + 12, preview.y + 12, pw - 24, 46};
        frame.fill_rect(box, PANEL_COLOR, 7);
        frame.draw_rect(box, PANEL_BORDER_COLOR, 1, 7);
        draw_panel_text(frame, fonts_.tiny, "PLAYBACK LAYERS", box.x + 12, box.y + 16, MUTED_TEXT_COLOR);
        button(frame, a.layer_images, show_story_images ? "Images: On" : "Images: Off", mouse, show_story_images);
        button(frame, a.layer_motion, show_story_motion ? "Motion: On" : "Motion: Off", mouse, show_story_motion);
    }
    const std::string chapter = m.style ? utf8_prefix(m.style->title, 36) : m.scene ? m.scene->name : "Waiting for MIDI";
    // Each view shows the time its picture was drawn for.
    const double shown_time = view_mode == "ai" ? position : m.world_position;
    const std::string time_text = fixed_text(shown_time, 1);
    const std::string dot = "   \xE2\x80\xA2   ";
    frame.fill_rect({preview.x + 12, preview.bottom() - 65, pw - 24, 50}, VISUALIZER_COLOR, 6);
    draw_panel_text(frame, fonts_.body,
                    chapter + dot + time_text + "s" + dot + (playing ? "PLAYING" : "PAUSED / SEEKING"), preview.x + 25,
                    preview.bottom() - 56, accent);
    if (m.scene) {
        const Rect bar{preview.x + 25, preview.bottom() - 27, pw - 50, 4};
        frame.fill_rect(bar, Rgb{41, 56, 83});
        // The floor of 0.001 avoids dividing by zero for a song without length, and the clamp
        // holds the bar within its frame. At 30 s of 120 s a bar of 400 pixels is filled to 100.
        const double done = std::clamp(shown_time / std::max(0.001, scenes.back().end), 0.0, 1.0);
        const int width = static_cast<int>(bar.w * done);
        if (width > 0) frame.fill_rect({bar.x, bar.y, width, 4}, accent);
    }
}

// Lays video over the story picture: the pilot shot at this position if it is saved, otherwise the
// chapter's own clip. When neither gives a frame, the picture beneath stays visible.
void StoryWindowApp::draw_motion_layer(Picture& frame, const Rect& preview, const PreviewMoment& m) {
    const ListedStory* project = selected_project();
    if (!project) return;
    const StoryManifest& manifest = project->manifest;
    const int pw = preview.w;
    const int ph = preview.h;
    // A 16:9 box, 3 pixels in from the sides and centred in height: a preview of 806 x 600 gives
    // 800 x 450, placed 75 pixels down. In a low, wide preview the height is capped instead.
    Rect clip{preview.x + 3, preview.y + 3, pw - 6, std::min(ph - 6, static_cast<int>((pw - 6) * 9 / 16.0))};
    clip.y = preview.y + (ph - clip.h) / 2;
    // A saved shot whose entry names the shot's own file.
    const auto pilot_entry = [&](int shot_index) {
        const auto found = manifest.pilot.pilot_clips.find(pilot_shot_key(pilot_seconds, shot_index));
        return found != manifest.pilot.pilot_clips.end() &&
               found->second.file == pilot_clip_file_name(pilot_seconds, shot_index);
    };
    const auto draw_scaled = [&](const ClipFrame& f, int alpha) {
        const Picture picture = frame_picture(f);
        if (picture.empty()) return;
        frame.blit(picture.scaled(clip.w, clip.h), clip.x, clip.y, alpha);
    };
    const ShotPlan plan = continuous_plan(scenes.back().end, pilot_seconds);
    const PilotShot* active = nullptr;
    for (const PilotShot& shot : plan) {
        // The end is exclusive, so at a joint the later shot is active.
        if (shot.start <= position && position < shot.end) active = &shot;
    }
    if (active && pilot_entry(active->index)) {
        const std::string path = (project->project / pilot_clip_file_name(pilot_seconds, active->index)).string();
        // The coming shot was fetched into next_clip_cache. Swapping at the joint makes it current
        // and leaves the old shot in the other cache, where the fade below needs it.
        if (next_clip_cache->path() == path) std::swap(clip_cache, next_clip_cache);
        const double elapsed = position - active->start;
        const ClipFrame current = clip_cache->frame(path, elapsed);
        // For half a second the previous shot is drawn in full and the new one over it with rising
        // alpha: 127 at 0.25 s. It is looked up at index minus one, so a shot's index must be its
        // place in the plan.
        if (active->index > 0 && elapsed < 0.5) {
            const PilotShot& previous = plan[active->index - 1];
            if (pilot_entry(previous.index)) {
                const std::string before = (project->project / pilot_clip_file_name(pilot_seconds, previous.index)).string();
                if (const ClipFrame f = next_clip_cache->frame(before, position - previous.start)) draw_scaled(f, 255);
            }
        }
        if (current) draw_scaled(current, active->index == 0 ? 255 : std::min(255, static_cast<int>(elapsed * 510)));
        // The look-ahead waits until the fade is over, because next_clip_cache serves the previous
        // shot until then. The frame is not used here; asking for it is the point.
        if (active->index + 1 < static_cast<int>(plan.size()) && elapsed >= 0.5 && pilot_entry(active->index + 1)) {
            next_clip_cache->frame((project->project / pilot_clip_file_name(pilot_seconds, active->index + 1)).string(), 0.0);
        }
    } else {
        const auto entry = manifest.clips.find(m.index);
        if (entry != manifest.clips.end() && m.scene) {
            const std::string name = chapter_file_stem(m.index) + ".mp4";
            const double elapsed = position - m.scene->start;
            const double duration = entry->second.duration_s;
            if (entry->second.file == name && elapsed >= 0 && elapsed < duration) {
                if (const ClipFrame f = clip_cache->frame((project->project / name).string(), elapsed)) {
                    // Fades in over the first 0.3 s and out over the last 0.4 s, the smallest
                    // value winning. For a clip of 5 s, 0.1 s gives 85 and 4.8 s about 130.
                    draw_scaled(f, std::min({255, static_cast<int>(elapsed * 850), static_cast<int>((duration - elapsed) * 650)}));
                }
            }
        }
    }
    if (clip_cache->error()) {
        draw_panel_text(frame, fonts_.tiny, "Could not decode saved clip; showing story image.", preview.x + 20,
                        preview.y + 78, TEXT_COLOR);
    }
}

}  // namespace arvolin
