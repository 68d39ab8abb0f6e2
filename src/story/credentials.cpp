/*
 * Picks one credential store when it is built and passes load, save and clear through to it.
 * Failures while choosing leave the store pointer null, and each method tests that pointer before
 * using it. Loading turns a store failure into an empty key, while saving and removing let the
 * exception reach the caller.
 */
#include "story/credentials.h"

#include "engine/text.h"

namespace arvolin {

std::string trimmed_key(std::string_view key) {
    return std::string(ascii_trimmed(key));
}

StoryCredentials::StoryCredentials() {
    try {
        backend_ = make_secret_service_backend();
    } catch (const std::exception&) {
        // Still null here, so the platform block below gets to try its own store.
        backend_.reset();
    }
#if defined(_WIN32)
    if (!backend_) {
        try {
            backend_ = make_windows_credential_backend();
        } catch (const std::exception&) {
        }
    }
#elif defined(__APPLE__)
    if (!backend_) {
        try {
            backend_ = make_mac_keychain_backend();
        } catch (const std::exception&) {
        }
    }
#endif
}

StoryCredentials::StoryCredentials(std::unique_ptr<CredentialBackend> backend) : backend_(std::move(backend)) {}

std::string StoryCredentials::backend_name() const { return backend_ ? backend_->name() : std::string(); }

std::string StoryCredentials::load(const std::string& provider) const {
    if (!backend_) return {};
    try {
        return backend_->get_password(STORY_CREDENTIAL_SERVICE, provider);
    } catch (const std::exception&) {
        return {};
    }
}

void StoryCredentials::save(const std::string& provider, const std::string& key) {
    // Trimming comes before the empty test, so a key of blanks alone is refused and cannot replace
    // a stored one.
    std::string value = trimmed_key(key);
    if (value.empty()) throw CredentialError(EMPTY_KEY_TEXT);
    if (!backend_) throw CredentialError(NO_CREDENTIAL_STORE_TEXT);
    backend_->set_password(STORY_CREDENTIAL_SERVICE, provider, value);
}

bool StoryCredentials::clear(const std::string& provider) {
    if (!backend_) return false;
    backend_->delete_password(STORY_CREDENTIAL_SERVICE, provider);
    return true;
}

}  // namespace arvolin
