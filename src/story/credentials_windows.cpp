// The Windows Credential Manager back-end: one generic credential per provider.
#include "story/credentials.h"

#if defined(_WIN32)
#include <windows.h>
#include <wincred.h>
#include <string>
#endif

namespace arvolin {

#if defined(_WIN32)
namespace {

constexpr DWORD CRED_TYPE_GENERIC_VALUE = 1;
constexpr DWORD CRED_PERSIST_LOCAL_MACHINE_VALUE = 2;
constexpr DWORD ERROR_NOT_FOUND_VALUE = 1168;
// Counted in bytes of UTF-16, two per unit: 1280 ASCII characters make exactly 2560 and fit, 1281
// make 2562 and are refused.
constexpr size_t MAX_BLOB_BYTES = 2560;

// Converts in two passes: the first call has no buffer and only returns the length, the second
// fills a string of that length. Empty text returns early because the system call rejects a length
// of 0.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
    return wide;
}

// The length counts wide characters, not bytes, and the text needs no terminator.
std::string narrow(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), n, nullptr, nullptr);
    return out;
}

[[noreturn]] void os_error(const char* operation, DWORD code) {
    throw CredentialError(std::string("Windows Credential Manager ") + operation + " failed (error " +
                          std::to_string(code) + ")");
}

class WindowsCredentialBackend : public CredentialBackend {
public:
    std::string name() const override { return "Windows Credential Manager"; }

    std::string get_password(const std::string& service, const std::string& provider) override {
        // Service and provider joined by a colon name the credential. Saving and removing build
        // the same name, and a change in one place would lose the stored keys.
        std::wstring target = widen(service + ":" + provider);
        PCREDENTIALW record = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC_VALUE, 0, &record)) {
            // Read at once, before another system call can replace the code.
            DWORD code = GetLastError();
            if (code == ERROR_NOT_FOUND_VALUE) return {};
            os_error("read", code);
        }
        std::string result;
        // The blob size is in bytes while narrow() counts two-byte units, so 80 bytes become 40
        // characters. The copy is taken before CredFree releases the record.
        if (record->CredentialBlobSize > 0 && record->CredentialBlob)
            result = narrow(reinterpret_cast<const wchar_t*>(record->CredentialBlob), record->CredentialBlobSize / 2);
        CredFree(record);
        return result;
    }

    void set_password(const std::string& service, const std::string& provider, const std::string& password) override {
        std::wstring blob = widen(password);
        if (blob.size() * 2 > MAX_BLOB_BYTES) throw CredentialError("API key is too long for Windows Credential Manager");
        std::wstring target = widen(service + ":" + provider);
        std::wstring user = widen(provider);
        // The record only points into blob, target and user, so these strings must stay alive and
        // unchanged until CredWriteW returns.
        CREDENTIALW record{};
        record.Type = CRED_TYPE_GENERIC_VALUE;
        record.TargetName = target.data();
        record.CredentialBlobSize = DWORD(blob.size() * 2);
        record.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        record.Persist = CRED_PERSIST_LOCAL_MACHINE_VALUE;
        record.UserName = user.data();
        // Writing replaces a credential of the same name and type, so no separate update step is
        // needed.
        if (!CredWriteW(&record, 0)) os_error("save", GetLastError());
    }

    void delete_password(const std::string& service, const std::string& provider) override {
        std::wstring target = widen(service + ":" + provider);
        if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC_VALUE, 0)) {
            DWORD code = GetLastError();
            // A credential that was not there counts as removed.
            if (code != ERROR_NOT_FOUND_VALUE) os_error("remove", code);
        }
    }
};

}  // namespace

std::unique_ptr<CredentialBackend> make_windows_credential_backend() {
    return std::make_unique<WindowsCredentialBackend>();
}
#else
// Defined on other systems too, where calling it throws.
std::unique_ptr<CredentialBackend> make_windows_credential_backend() {
    throw CredentialError("Windows Credential Manager is Windows-only");
}
#endif

}  // namespace arvolin
