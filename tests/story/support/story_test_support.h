// Shared pieces of the story tests: temporary folders, certificates made per run, the HTTPS
// stand-in and clips made by ffmpeg's test source.
#pragma once

#include "story/story_store.h"
#include "story/story_subprocess.h"
#include "engine/song.h"

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace arvolin::test {

using TempFolder = arvolin::testing::TempDir;

struct Certificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with the openssl command.
Certificate make_certificate(const std::filesystem::path& folder, const std::string& name);

using arvolin::testing::read_text;
using arvolin::testing::write_text;



// The python HTTPS stand-in, started on 127.0.0.1 with a port chosen by the system.
class HttpsStandin {
public:
    HttpsStandin(const Certificate& certificate, const std::filesystem::path& folder);
    ~HttpsStandin();
    std::string url() const;   // "https://127.0.0.1:PORT"
    void set_routes(const nlohmann::json& routes);   // {"POST /v1/...": [answer, ...]}
    std::vector<nlohmann::json> requests() const;    // every request so far, in order

private:
    std::filesystem::path script_, log_;
    int port_ = 0;
    std::unique_ptr<arvolin::OutputProcess> process_;
};

// Points the story's services at the stand-in and trusts the certificate.
void use_standin(const HttpsStandin& standin, const Certificate& trusted);

// Makes a clip of testsrc with ffmpeg: size "640x480", seconds, 20 frames per second.
std::filesystem::path make_test_clip(const std::filesystem::path& folder, const std::string& name,
                                     const std::string& size, double seconds);

// A whole clip saved as the motion pilot saves one as it arrives: begun, written, finished.
std::filesystem::path save_pilot_clip(StoryStore& store, std::string_view midi_id, std::string_view prompt,
                                      std::string_view provider, const PilotShot& shot, std::string_view raw,
                                      int plan_seconds, std::string_view model);

// An executable shell script (for stand-in helper programs).
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& text);

// The value of a header in a logged request, any case of its name; empty when absent.
std::string logged_header(const nlohmann::json& request, const std::string& name);
bool has_header(const nlohmann::json& request, const std::string& name);

// `count` short notes a quarter second apart, climbing by fifths over three octaves.
NoteList stepping_notes(int count);

}  // namespace arvolin::test

namespace arvolin::test {

// One stand-in with a trusted certificate per test program, made on first use; every call points
// the services at it again.
struct SharedStandin {
    TempFolder folder;
    Certificate trusted;
    HttpsStandin standin;
    SharedStandin();
};
SharedStandin& shared_standin();

}  // namespace arvolin::test
