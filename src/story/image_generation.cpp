/*
 * Chooses which chapters of a story get a picture, words the prompt for each, and requests the
 * pictures one after another from the selected provider. Results, progress and the end of the run
 * all leave through the job queue, tagged with the caller's generation number. Only HTTP errors
 * are retried; any other failure ends the run with a status text. Pictures already queued stay
 * delivered when a later scene fails.
 */
#include "story/image_generation.h"

#include "story/story_services_config.h"
#include "story/story_transport.h"

#include "engine/json_document.h"
#include "engine/text.h"
#include "story/stored_json.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace arvolin {

// Spreads the pictures evenly from the first chapter to the last. Five scenes with a budget of 3
// give 0, 2 and 4; six scenes give 0, 2.5 and 5, and the half rounds to 2.
std::vector<int> story_keyframes(int scene_count, double image_budget) {
    if (scene_count <= 0) return {};
    double whole = std::isfinite(image_budget) ? std::trunc(image_budget) : 1.0;
    // Keeps the budget between 1 and the scene count: 2.9 was cut to 2, a negative value becomes
    // 1, and so does NaN or infinity through the line above.
    int budget = int(std::min<double>(scene_count, std::max(1.0, whole)));
    // Has to return here, since the spacing below divides by budget - 1.
    if (budget == 1) return {0};
    std::vector<int> chapters;
    for (int i = 0; i < budget; ++i) {
        // Halves go to the even neighbour, as nearbyint does in the default rounding mode.
        int chapter = int(std::nearbyint(double(i) * (scene_count - 1) / (budget - 1)));
        if (std::find(chapters.begin(), chapters.end(), chapter) == chapters.end()) chapters.push_back(chapter);
    }
    std::sort(chapters.begin(), chapters.end());
    return chapters;
}

std::string story_image_prompt(const std::string& prompt, const StoryScene& scene, int total_scenes) {
    // A limit belongs to the higher band: energy 0.38 is already bright and 0.68 already dramatic,
    // just as pitch 66 counts as soaring.
    const char* mood = scene.energy < 0.38 ? "quiet and spacious"
                       : scene.energy < 0.68 ? "bright and rising"
                                             : "dramatic and luminous";
    const char* direction = scene.pitch >= 66 ? "soaring and airy" : "grounded and deep";
    return "Create one cinematic illustration for a coherent five-scene music story. Story premise and recurring "
           "subject: " +
           prompt + ". This is chapter " + std::to_string(scene.index + 1) + " of " + std::to_string(total_scenes) +
           ", called " + scene.name + ". Its music feels " + mood + ", " + direction +
           ". Keep the same protagonist and art style throughout. Wide composition, strong silhouette, midnight "
           "blues with restrained cyan, violet, and magenta light. No text, letters, logos, or UI.";
}

void generate_images(const std::string& provider, const std::string& key, const std::string& prompt,
                     const std::vector<StoryScene>& scenes, StoryJobQueue& output, std::int64_t generation,
                     const CancelEvent& cancel, int total_scenes) {
    auto status = [&](std::string text) { output.put(StoryJobMessage::status(generation, std::move(text))); };
    // Every return in this function goes through this, so the queue receives the closing message
    // after success, failure and cancellation alike.
    auto finish = [&] { output.put(StoryJobMessage::done(generation)); };
    if (provider != "openai" && provider != "grok") {
        status("Select OpenAI or Grok in Visual Story.");
        return finish();
    }
    if (key.empty()) {
        status("Configure a " + ascii_upper(provider) + " API key using Visual Story > AI Agents.");
        return finish();
    }
    // The scenes passed in may be a selection from a longer story. With chapters 0, 2 and 4 of
    // five, the second picture reports "Image 2/3 ready (chapter 3/5)". A total of zero or less
    // falls back to the number of scenes given.
    int total = total_scenes > 0 ? total_scenes : int(scenes.size());
    status("Generating AI scenes in the background...");
    try {
        // Read inside the try block, so an exception from the configuration also ends in a status
        // and a closing message.
        StoryServicesConfig config = story_services_config();
        std::string model = image_model(provider);
        int count = int(scenes.size());
        for (int r = 1; r <= count; ++r) {
            const StoryScene& scene = scenes[size_t(r - 1)];
            if (cancel.is_set()) return finish();
            StoryRequest request;
            request.method = "POST";
            request.url = service_base_url(config, provider) + IMAGE_GENERATIONS_PATH;
            request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
            // The replace handler swaps invalid UTF-8 in the prompt for a replacement character;
            // the default handler would throw.
            request.body = image_generation_body(provider, model, story_image_prompt(prompt, scene, total))
                               .dump(-1, ' ', false, arvolin::OrderedJson::error_handler_t::replace);
            request.max_body_bytes = STORY_IMAGE_ANSWER_LIMIT;
            // Up to three attempts per scene. A picture leaves the loop by break, and the other
            // ways out end the whole run.
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (cancel.is_set()) return finish();
                try {
                    StoryAnswer answer = story_urlopen(request, IMAGE_TIMEOUT_SECONDS);
                    const std::optional<arvolin::OrderedJson> parsed = parse_json_document(answer.body);
                    if (!parsed) throw std::runtime_error("The image answer is not valid JSON.");
                    const arvolin::OrderedJson* first = json_element(json_array_field(*parsed, "data"), 0);
                    const std::string* encoded = first ? json_text_field(*first, "b64_json") : nullptr;
                    // An answer without a usable picture throws past the HTTP handler to the outer
                    // one, so it is not retried.
                    if (!encoded) throw std::runtime_error("The image answer has no picture.");
                    std::optional<std::string> bytes = base64_decode(*encoded);
                    if (!bytes) throw std::runtime_error("The picture's base64 text does not decode.");
                    output.put({generation, "image", StoryImageResult{scene.index, std::move(*bytes)}});
                    status("Image " + std::to_string(r) + "/" + std::to_string(count) + " ready (chapter " +
                           std::to_string(scene.index + 1) + "/" + std::to_string(total) + ")");
                    break;
                } catch (const StoryHttpError& error) {
                    ApiErrorExplanation explained = explain_api_error(error, provider);
                    // Attempt 2 is the last, so its error is reported at once instead of waiting
                    // for a retry that would not come.
                    if (!explained.retryable || attempt == 2) {
                        status(explained.message);
                        return finish();
                    }
                    std::optional<double> delay = retry_seconds(error, attempt);
                    if (!delay) {
                        status("Rate limited. Retry later after the server's delay.");
                        return finish();
                    }
                    // Only the text is rounded; the wait below uses the full delay. A delay of 2.5
                    // seconds is shown as 2s.
                    status("Rate limited. Retrying scene " + std::to_string(scene.index + 1) + " in " +
                           std::to_string(int(std::nearbyint(*delay))) + "s...");
                    // Waiting on the cancel event instead of sleeping lets a cancellation cut the
                    // delay short.
                    if (cancel.wait_for(*delay)) return finish();
                }
            }
        }
    } catch (const std::exception& error) {
        // Cut by code points, not bytes, so a multi-byte character is not split.
        status("Image request stopped: " + first_code_points(story_network_message(error), 100));
        return finish();
    }
    status("AI story ready. Scenes follow the MIDI playhead.");
    finish();
}

// A cost set in the environment wins over the built-in figure. Any provider other than grok gets
// the OpenAI cost.
double story_image_unit_cost(const std::string& provider) {
    if (provider == "grok") return environment_cost("ARVOLIN_GROK_IMAGE_COST_USD").value_or(0.04);
    return environment_cost("ARVOLIN_OPENAI_IMAGE_COST_USD").value_or(0.009);
}

}  // namespace arvolin
