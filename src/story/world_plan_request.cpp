/*
 * Asks a chat model for a chaptered visual story based on a MIDI analysis and turns the answer
 * into a validated WorldPlan. Two text builders supply the instruction and the JSON user content;
 * generate_world_plan puts both in one request, sends it and unpacks the reply. Results leave
 * through the job queue, tagged with the caller's token: a plan or an error status, then a done
 * message.
 */
#include "story/world_plan_request.h"

#include "story/story_services_config.h"
#include "story/story_transport.h"

#include "engine/json_document.h"
#include "story/stored_json.h"

#include <stdexcept>

namespace arvolin {

namespace {

// An answer of the wrong form; what() is the text to show.
class WorldPlanAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

std::string world_plan_instruction(size_t scene_count, bool edited) {
    std::string text =
        "Write one coherent visual story inspired solely by the MIDI analysis. Return exactly " +
        std::to_string(scene_count) +
        " ordered chapters covering the listed sections. Choose a world biome, palette, terrain, atmosphere and "
        "note event for each. Make the chapter beats a continuous story, not isolated scenes. Use a concise "
        "title, chapter titles under 70 characters and beats under 120 characters. Choose only schema values. "
        "The MIDI data describes music, not literal semantic content.";
    // The 500 character limit is requested only when the model writes the story itself, since an
    // edited narrative must keep its full text.
    text += edited ? " The user has edited the world narrative. Preserve its exact text in the story field and "
                     "revise all five chapter directions to fit it."
                   : " Keep the story under 500 characters.";
    return text;
}

std::string world_plan_user_content(const WorldBrief& brief, const std::optional<std::string>& edited_narrative) {
    arvolin::OrderedJson data;
    data["midi_sections"] = world_brief_to_json(brief);
    // Without an edit the key is absent rather than null. An empty string that is present still
    // counts as an edit.
    if (edited_narrative) data["edited_narrative"] = *edited_narrative;
    // Invalid UTF-8 in a narrative is replaced rather than failing the whole request.
    return data.dump(-1, ' ', false, arvolin::OrderedJson::error_handler_t::replace);
}

void generate_world_plan(const std::string& provider, const std::string& key, const WorldBrief& brief,
                         const std::vector<StoryScene>& scenes, StoryJobQueue& output, std::int64_t token,
                         const CancelEvent& cancel, const std::optional<std::string>& edited_narrative,
                         double timeout_seconds) {
    try {
        StoryServicesConfig config = story_services_config();
        arvolin::OrderedJson body =
            chat_completion_body(world_model(provider), world_plan_instruction(scenes.size(), edited_narrative.has_value()),
                                 world_plan_user_content(brief, edited_narrative), world_plan_schema());
        StoryRequest request;
        request.method = "POST";
        request.url = service_base_url(config, provider) + CHAT_COMPLETIONS_PATH;
        request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
        request.body = body.dump(-1, ' ', true, arvolin::OrderedJson::error_handler_t::replace);
        request.max_body_bytes = STORY_TEXT_ANSWER_LIMIT;
        if (!cancel.is_set()) {
            StoryAnswer answer = story_urlopen(request, timeout_seconds);
            // The call above isn't given the cancel event, so a cancel during it takes effect only
            // here, where the answer is dropped.
            if (!cancel.is_set()) {
                const std::optional<arvolin::OrderedJson> parsed = parse_json_document(answer.body);
                if (!parsed) throw WorldPlanAnswerError("The world plan answer is not valid JSON.");
                const arvolin::OrderedJson* choice = json_element(json_array_field(*parsed, "choices"), 0);
                if (!choice) throw WorldPlanAnswerError("The world plan answer has no choices.");
                const arvolin::OrderedJson* message = json_object_field(*choice, "message");
                const std::string* content = message ? json_text_field(*message, "content") : nullptr;
                if (!content) throw WorldPlanAnswerError("The world plan answer has no plan text.");
                // The content is a string that holds a second JSON document, hence the second
                // parse.
                std::optional<arvolin::OrderedJson> candidate = parse_json_document(*content);
                if (!candidate) throw WorldPlanAnswerError("The world plan text is not valid JSON.");
                // The model may still reword the narrative, so the user's text is put back before
                // validation. A non-object is left alone because a string key can't index an array
                // or a plain value.
                if (edited_narrative && candidate->is_object()) (*candidate)["story"] = *edited_narrative;
                WorldPlan plan = validate_world_plan(*candidate, scenes);
                output.put({token, "plan", std::move(plan)});
            }
        }
    } catch (const StoryHttpError& error) {
        output.put(StoryJobMessage::status(token, explain_api_error(error, provider).message));
    } catch (const std::exception& error) {
        // Wrong-form answers land here too. The prefix has 28 characters, so the whole text stays
        // within 28 + 92 = 120 code points.
        output.put(StoryJobMessage::status(
            token, "World plan request stopped: " + first_code_points(story_network_message(error), 92)));
    }
    // Placed after the handlers so that success, cancellation and a reported error all end with
    // done as the last message.
    output.put(StoryJobMessage::done(token));
}

}  // namespace arvolin
