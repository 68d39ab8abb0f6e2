#include "story/support/story_test_support.h"

#include "story/story_services_config.h"
#include "story/story_subprocess.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace arvolin::test {

// Runs the openssl command and throws if it fails. The folder must already exist. The key is
// written without a passphrase (-nodes), so the server can load it without a prompt.
Certificate make_certificate(const std::filesystem::path& folder, const std::string& name) {
    Certificate made{folder / (name + ".pem"), folder / (name + ".key")};
    ProgramOutput result = run_program(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", made.key.string(), "-out", made.cert.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=IP:127.0.0.1,DNS:localhost"},
        30.0, 1 << 20);
    if (result.exit_status != 0) throw std::runtime_error("openssl req failed");
    return made;
}

HttpsStandin::HttpsStandin(const Certificate& certificate, const std::filesystem::path& folder)
    : script_(folder / "standin-script.json"), log_(folder / "standin-log.jsonl") {
    // Both files are in place before the process is given their paths, so requests() can also read
    // the log when nothing has been requested yet.
    write_text(script_, R"({"routes": {}})");
    write_text(log_, "");
    std::string script = std::string(ARVOLIN_SOURCE_DIR) + "/tests/story/support/https_standin.py";
    process_ = std::make_unique<OutputProcess>(std::vector<std::string>{
        "/usr/bin/python3", script, "--cert", certificate.cert.string(), "--key", certificate.key.string(),
        "--script", script_.string(), "--log", log_.string()});
    std::string line;
    char c;
    size_t got = 0;
    // The child prints its port as its first line. Reading byte by byte stops exactly at the line
    // feed: "43127\n" leaves "43127" in line and 43127 in port_.
    while (line.size() < 16) {
        auto result = process_->read_some(&c, 1, 20.0, got);
        if (result != OutputProcess::ReadResult::Data) throw std::runtime_error("the HTTPS stand-in did not start");
        if (c == '\n') break;
        line += c;
    }
    port_ = std::stoi(line);
}

HttpsStandin::~HttpsStandin() {
    if (process_) {
        process_->kill();
        process_->wait_for(5.0);
    }
}

std::string HttpsStandin::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsStandin::set_routes(const nlohmann::json& routes) {
    std::filesystem::path temporary = script_;
    temporary += ".tmp";
    // The routes go to a second file that is then renamed over the first, so the server reads
    // either the old table or the new one, not half of one.
    write_text(temporary, nlohmann::json{{"routes", routes}}.dump());
    std::filesystem::rename(temporary, script_);
}

std::vector<nlohmann::json> HttpsStandin::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_text(log_));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

void use_standin(const HttpsStandin& standin, const Certificate& trusted) {
    // Both providers get the same address, so routes are told apart by method and path. The last
    // argument replaces a value that is already set.
    setenv(OPENAI_BASE_URL_ENV, standin.url().c_str(), 1);
    setenv(XAI_BASE_URL_ENV, standin.url().c_str(), 1);
    setenv(STORY_CA_FILE_ENV, trusted.cert.c_str(), 1);
}

std::filesystem::path make_test_clip(const std::filesystem::path& folder, const std::string& name,
                                     const std::string& size, double seconds) {
    std::filesystem::path clip = folder / name;
    // The "file:" prefix keeps ffmpeg from taking a colon in the path for a protocol name, and -y
    // overwrites an earlier clip of that name.
    ProgramOutput result = run_program({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=" + size + ":rate=20:duration=" + std::to_string(seconds),
                                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                                        "file:" + clip.string()},
                                       120.0, 1 << 20);
    if (result.exit_status != 0) throw std::runtime_error("ffmpeg could not make the test clip");
    return clip;
}

std::filesystem::path save_pilot_clip(StoryStore& store, std::string_view midi_id, std::string_view prompt,
                                      std::string_view provider, const PilotShot& shot, std::string_view raw,
                                      int plan_seconds, std::string_view model) {
    // begin and finish get the same song, prompt, provider, shot and length; keep the two calls in
    // step.
    const auto clip = store.begin_pilot_clip(midi_id, prompt, provider, shot, plan_seconds);
    clip->write(raw);
    return store.finish_pilot_clip(*clip, midi_id, prompt, provider, shot, plan_seconds, model);
}

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& text) {
    write_text(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

namespace {
std::string lower(std::string text) {
    // The cast matters because std::tolower is undefined for negative char values.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

// Tells an absent header from an empty one, which logged_header returns alike.
bool has_header(const nlohmann::json& request, const std::string& name) {
    for (auto& [key, value] : request.at("headers").items())
        if (lower(key) == lower(name)) return true;
    return false;
}

std::string logged_header(const nlohmann::json& request, const std::string& name) {
    for (auto& [key, value] : request.at("headers").items())
        if (lower(key) == lower(name)) return value.get<std::string>();
    return {};
}

}  // namespace arvolin::test

namespace arvolin::test {

namespace {
std::filesystem::path made_folder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    return path;
}
}  // namespace

// Members are built in declaration order: folder, then certificate, then server. made_folder
// creates the server's folder first because the HttpsStandin constructor writes into it.
SharedStandin::SharedStandin()
    : trusted(make_certificate(folder.path(), "trusted")), standin(trusted, made_folder(folder.path() / "standin")) {}

SharedStandin& shared_standin() {
    static SharedStandin shared;
    use_standin(shared.standin, shared.trusted);
    return shared;
}

NoteList stepping_notes(int count) {
    NoteList notes;
    for (int i = 0; i < count; ++i) {
        PlayerNote note;
        // Pitches stay within 40 to 79: note 5 is 40 + 35 = 75, note 6 wraps to 40 + 42 % 40 = 42.
        // Each note overlaps the next by 0.05 s.
        note.note = 40 + (i * 7) % 40;
        note.start = 0.25 * i;
        note.end = 0.25 * i + 0.3;
        note.velocity = 80;
        notes.push_back(note);
    }
    return notes;
}

}  // namespace arvolin::test
