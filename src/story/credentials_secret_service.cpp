// The Secret Service back-end (GNOME Keyring, KWallet and others on the session bus).
#include "story/credentials.h"

#include <libsecret/secret.h>

namespace arvolin {
namespace {

// The generic schema that other Secret Service clients use too, so `secret-tool` finds our
// entries by their "service" and "username" attributes.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

[[noreturn]] void fail(const char* operation, GError* error) {
    // The library's own message stays out: the text goes to the window's status line.
    if (error) g_error_free(error);
    throw CredentialError(std::string("Secret Service ") + operation + " failed.");
}

class SecretServiceBackend : public CredentialBackend {
public:
    explicit SecretServiceBackend(SecretService* service) : service_(service) {}
    ~SecretServiceBackend() override { g_object_unref(service_); }

    std::string name() const override { return "Secret Service"; }

    std::string get_password(const std::string& service, const std::string& provider) override {
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service", service.c_str(),
                                                   "username", provider.c_str(), nullptr);
        if (error) fail("read", error);
        if (!value) return {};
        std::string result(value);
        secret_password_free(value);
        return result;
    }

    void set_password(const std::string& service, const std::string& provider, const std::string& password) override {
        GError* error = nullptr;
        std::string label = "Password for '" + provider + "' on '" + service + "'";
        gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     password.c_str(), nullptr, &error, "service", service.c_str(),
                                                     "username", provider.c_str(), nullptr);
        if (error || !stored) fail("save", error);
    }

    void delete_password(const std::string& service, const std::string& provider) override {
        GError* error = nullptr;
        // Answers FALSE without an error when nothing matched, which counts as cleared.
        secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service.c_str(), "username",
                                   provider.c_str(), nullptr);
        if (error) fail("remove", error);
    }

private:
    SecretService* service_;
};

}  // namespace

std::unique_ptr<CredentialBackend> make_secret_service_backend() {
    GError* error = nullptr;
    // Connecting proves that a service answers on the session bus; without a bus this fails.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error) {
        g_error_free(error);
        if (service) g_object_unref(service);
        return nullptr;
    }
    if (!service) return nullptr;
    return std::make_unique<SecretServiceBackend>(service);
}

}  // namespace arvolin
