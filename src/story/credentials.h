// The story's API keys, one per provider, kept only in the operating system's credential store:
// the Secret Service through libsecret where it answers, else the Windows Credential Manager or
// the macOS Keychain; without any of them keys live only in the window's memory.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace arvolin {

inline constexpr const char* STORY_CREDENTIAL_SERVICE = "Arvolin Visual Story AI Agents";

inline constexpr const char* EMPTY_KEY_TEXT = "Enter an API key before saving.";
inline constexpr const char* NO_CREDENTIAL_STORE_TEXT = "Secure credential storage unavailable on this system.";

// A failure of a credential store; its text never holds a key.
class CredentialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    virtual std::string name() const = 0;
    // The stored password, empty when there is none. Throws CredentialError.
    virtual std::string get_password(const std::string& service, const std::string& provider) = 0;
    virtual void set_password(const std::string& service, const std::string& provider, const std::string& password) = 0;
    // Removing an entry that does not exist is no error.
    virtual void delete_password(const std::string& service, const std::string& provider) = 0;
};

// The Secret Service through libsecret; none when no service answers on the session bus.
std::unique_ptr<CredentialBackend> make_secret_service_backend();
// Throw CredentialError on another system or when the system's functions cannot be bound.
std::unique_ptr<CredentialBackend> make_windows_credential_backend();
std::unique_ptr<CredentialBackend> make_mac_keychain_backend();

class StoryCredentials {
public:
    StoryCredentials();   // the first back-end that works, or none
    explicit StoryCredentials(std::unique_ptr<CredentialBackend> backend);

    bool available() const { return backend_ != nullptr; }
    std::string backend_name() const;

    // The stored key, or "" when there is none, no back-end or any failure.
    std::string load(const std::string& provider) const;
    // Stores the key without surrounding white space. Throws CredentialError.
    void save(const std::string& provider, const std::string& key);
    // False without a back-end; true once removed or when nothing was stored. Throws CredentialError.
    bool clear(const std::string& provider);

private:
    std::unique_ptr<CredentialBackend> backend_;
};

// The key without surrounding white space.
std::string trimmed_key(std::string_view key);

}  // namespace arvolin
