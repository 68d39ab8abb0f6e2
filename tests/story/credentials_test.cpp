/*
 * Checks how API keys are stored, at two levels. With an in-memory back end handed to
 * StoryCredentials, the tests see which calls reach the store and what happens when it fails. With
 * the real Secret Service, the program starts itself again inside a private D-Bus session, where
 * an environment variable makes it register one extra test that saves, reads and clears keys. That
 * child also uses the secret-tool program to look at the store from outside. Several tests change
 * environment variables of the whole process, and they do so before building the credentials that
 * depend on them.
 */
#include "story/credentials.h"
#include "story/story_subprocess.h"
#include "story/support/story_test_support.h"
#include "support/patience.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace arvolin {
namespace {

// Remembers every call, so tests can tell what reached the store.
class RecordingBackend : public CredentialBackend {
public:
    // Keys have the form service/provider, so one service can hold a key for each provider.
    std::map<std::string, std::string> entries;
    std::vector<std::string> calls;
    // While set, each of the three store operations throws after its call has been recorded.
    bool fail = false;

    std::string name() const override { return "recording"; }
    std::string get_password(const std::string& service, const std::string& provider) override {
        calls.push_back("get " + provider);
        if (fail) throw CredentialError("store locked");
        auto found = entries.find(service + "/" + provider);
        // An absent entry is an empty string and not an error, the same answer that load gives its
        // callers.
        return found == entries.end() ? std::string() : found->second;
    }
    void set_password(const std::string& service, const std::string& provider, const std::string& password) override {
        calls.push_back("set " + provider);
        if (fail) throw CredentialError("store locked");
        entries[service + "/" + provider] = password;
    }
    void delete_password(const std::string& service, const std::string& provider) override {
        calls.push_back("delete " + provider);
        if (fail) throw CredentialError("store locked");
        entries.erase(service + "/" + provider);
    }
};

// Returns the refusal's text, or an empty string when the save succeeded. Exceptions of other
// types pass through and fail the calling test.
std::string save_error(StoryCredentials& credentials, const std::string& provider, const std::string& key) {
    try {
        credentials.save(provider, key);
    } catch (const CredentialError& error) {
        return error.what();
    }
    return {};
}

TEST(StoryCredentials, TrimsRefusesBlanksAndHidesFailures) {
    auto owned = std::make_unique<RecordingBackend>();
    // Ownership moves into the credentials on the next line; this plain pointer is kept to inspect
    // the back end and must not be used after they are gone.
    RecordingBackend* backend = owned.get();
    StoryCredentials credentials(std::move(owned));
    EXPECT_TRUE(credentials.available());

    // The text is trimmed before it is judged, so a key of spaces, tabs and line ends counts as
    // blank.
    EXPECT_EQ(save_error(credentials, "grok", " \t\n "), EMPTY_KEY_TEXT);
    EXPECT_TRUE(backend->calls.empty()) << "a blank key never reaches the store";

    credentials.save("grok", "  k1 \n");
    EXPECT_EQ(backend->entries.at(std::string(STORY_CREDENTIAL_SERVICE) + "/grok"), "k1");
    EXPECT_EQ(credentials.load("grok"), "k1");
    EXPECT_EQ(credentials.load("openai"), "");
    EXPECT_TRUE(credentials.clear("grok"));
    // Clearing a key that is already gone still reports success.
    EXPECT_TRUE(credentials.clear("grok"));
    EXPECT_EQ(credentials.load("grok"), "");

    // The three operations treat a broken store differently: load answers with an empty key, while
    // save and clear throw, so that a user is not told a key was stored or removed when it was
    // not.
    backend->fail = true;
    EXPECT_EQ(credentials.load("grok"), "") << "loading never fails";
    EXPECT_EQ(save_error(credentials, "grok", "k2"), "store locked");
    EXPECT_THROW(credentials.clear("grok"), CredentialError);
}

TEST(StoryCredentials, OtherSystemsBackEndsRefuseHere) {
    try {
        make_windows_credential_backend();
        // FAIL leaves the test at once, so a back end that could be built here ends it before the
        // second one is tried.
        FAIL();
    } catch (const CredentialError& error) {
        EXPECT_STREQ(error.what(), "Windows Credential Manager is Windows-only");
    }
    try {
        make_mac_keychain_backend();
        FAIL();
    } catch (const CredentialError& error) {
        EXPECT_STREQ(error.what(), "macOS Keychain is only available on macOS");
    }
}

std::filesystem::path private_folder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    // The mode is set afterwards because the folder is created under the process's umask. A
    // runtime directory is expected to be open to its owner only.
    chmod(path.c_str(), 0700);
    return path;
}

TEST(StoryCredentials, WithoutASessionBusKeysStayInMemoryOnly) {
    test::TempFolder folder;
    // With no bus address, no display and an empty runtime folder there is no session bus to find.
    // The credentials are built after these changes, so that they meet this environment.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    setenv("XDG_RUNTIME_DIR", private_folder(folder / "run").c_str(), 1);
    StoryCredentials credentials;
    EXPECT_FALSE(credentials.available());
    EXPECT_EQ(credentials.load("openai"), "");
    // Without a store, clear reports false instead of throwing, whereas save throws.
    EXPECT_FALSE(credentials.clear("openai"));
    EXPECT_EQ(save_error(credentials, "openai", "k1"), NO_CREDENTIAL_STORE_TEXT);
    // The blank check comes before the check for a store, so an empty key gets the same text with
    // or without one.
    EXPECT_EQ(save_error(credentials, "openai", "   "), EMPTY_KEY_TEXT);
}

// The real Secret Service: this program runs itself again under dbus-run-session with
// gnome-keyring unlocked by a password, and the child runs SecretServiceChild.
TEST(StoryCredentials, SecretServiceUnderDbusRunSession) {
    test::TempFolder folder;
    // Home, data and runtime folders all point into the temporary folder, which keeps the keyring
    // made here apart from the user's own.
    setenv("HOME", folder.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", private_folder(folder / "run").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The child inherits this variable, and its presence makes the child register
    // SecretServiceChild while it starts.
    setenv("ARVOLIN_KEYRING_CHILD", "1", 1);
    // The link gives the path of the running program. The shell receives it as the argument after
    // its command text, which is its $0, and replaces itself with that program once the keyring
    // has been unlocked.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ProgramOutput result = run_program(
        {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
         "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec \"$0\" "
         "--gtest_filter=SecretServiceChild.*",
         self},
        120.0, 1 << 20);
    unsetenv("ARVOLIN_KEYRING_CHILD");
    EXPECT_EQ(result.exit_status, 0) << result.output;
    // An exit status of 0 is not enough, since a filter that matches no test can also end with 0.
    // The output must show that one test ran and passed.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// Reads the store through a separate program, so the checks do not depend on the code under test.
// Only the output is returned; the exit status is dropped.
std::string secret_tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/secret-tool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, 20.0, 1 << 20).output;
}

size_t entries_for(const std::string& provider) {
    // The search prints a heading line with the object path in square brackets for each item
    // found, so lines that begin with a bracket and a slash are counted.
    std::istringstream lines(secret_tool({"search", "--all", "service", STORY_CREDENTIAL_SERVICE, "username", provider}));
    size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("[/", 0) == 0) ++count;
    return count;
}

// The child's half of SecretServiceUnderDbusRunSession. It exists only in the child that test
// starts (registered below), so no other run lists it.
class SecretServiceChild : public ::testing::Test {
public:
    void TestBody() override;
};

// Set during static initialization, before main runs the tests, so the new test is known in time.
// Without the variable the left side is false and nothing is registered; otherwise the comma
// expression registers the test and yields true.
[[maybe_unused]] const bool secret_service_child_registered =
    std::getenv("ARVOLIN_KEYRING_CHILD") != nullptr &&
    (::testing::RegisterTest("SecretServiceChild", "SaveLoadClear", nullptr, nullptr, __FILE__, __LINE__,
                             []() -> ::testing::Test* { return new SecretServiceChild; }),
     true);

void SecretServiceChild::TestBody() {
    std::unique_ptr<StoryCredentials> credentials;
    // The keyring may take a moment to appear on the bus, so a new instance is made about every
    // 100 ms until one finds the store or the patience runs out.
    for (const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
         std::chrono::steady_clock::now() < deadline;) {
        credentials = std::make_unique<StoryCredentials>();
        if (credentials->available()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(credentials->available());
    EXPECT_EQ(credentials->backend_name(), "Secret Service");

    credentials->save("openai", "  k1 ");
    // Looking the key up by service and username shows that it was stored under those attributes,
    // and trimmed.
    std::string looked_up = secret_tool({"lookup", "service", STORY_CREDENTIAL_SERVICE, "username", "openai"});
    while (!looked_up.empty() && looked_up.back() == '\n') looked_up.pop_back();
    EXPECT_EQ(looked_up, "k1");
    EXPECT_EQ(credentials->load("openai"), "k1");

    credentials->save("openai", "k2");
    EXPECT_EQ(entries_for("openai"), 1u) << "saving twice keeps one entry";
    EXPECT_EQ(credentials->load("openai"), "k2");
    // Another provider's key stays absent while one is stored, so entries are not mixed up between
    // providers.
    EXPECT_EQ(credentials->load("grok"), "");

    EXPECT_TRUE(credentials->clear("openai"));
    EXPECT_TRUE(credentials->clear("openai"));
    EXPECT_EQ(credentials->load("openai"), "");
    // The count from outside shows that the entry was removed, not merely emptied.
    EXPECT_EQ(entries_for("openai"), 0u);

    // A fresh instance (as a new window would make) sees what was stored.
    credentials->save("grok", "xk");
    EXPECT_EQ(StoryCredentials().load("grok"), "xk");
}

}  // namespace
}  // namespace arvolin
