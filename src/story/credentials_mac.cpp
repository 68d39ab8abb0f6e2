// The macOS Keychain back-end: generic password items, reached through the Security and
// CoreFoundation frameworks loaded at run time. The item's service and account are those other
// credential tools use, so a key saved by either is found by the other.
#include "story/credentials.h"

#if defined(__APPLE__)
#include <dlfcn.h>
#include <cstdint>
#include <string>
#include <vector>
#endif

namespace arvolin {

#if defined(__APPLE__)
namespace {

using CFTypeRef = const void*;
using CFIndex = long;
using OSStatus = int32_t;
using CFAllocatorRef = const void*;

// These two statuses steer the methods instead of counting as plain failures: an item that is
// absent, and one that already exists when it is added.
constexpr OSStatus ERR_ITEM_NOT_FOUND = -25300;
constexpr OSStatus ERR_DUPLICATE_ITEM = -25299;
constexpr uint32_t CF_STRING_UTF8 = 134217984;

// The entry points and constants the back-end calls through, typed by hand because the framework
// headers are not included. The references at the end have no initial value, so nothing may read
// them before the constructor has bound them all.
struct Frameworks {
    void* security = nullptr;
    void* core = nullptr;
    CFTypeRef (*CFStringCreateWithCString)(CFAllocatorRef, const char*, uint32_t) = nullptr;
    CFTypeRef (*CFDataCreate)(CFAllocatorRef, const uint8_t*, CFIndex) = nullptr;
    CFIndex (*CFDataGetLength)(CFTypeRef) = nullptr;
    const uint8_t* (*CFDataGetBytePtr)(CFTypeRef) = nullptr;
    CFTypeRef (*CFDictionaryCreateMutable)(CFAllocatorRef, CFIndex, const void*, const void*) = nullptr;
    void (*CFDictionarySetValue)(CFTypeRef, const void*, const void*) = nullptr;
    void (*CFRelease)(CFTypeRef) = nullptr;
    OSStatus (*SecItemCopyMatching)(CFTypeRef, CFTypeRef*) = nullptr;
    OSStatus (*SecItemAdd)(CFTypeRef, CFTypeRef*) = nullptr;
    OSStatus (*SecItemUpdate)(CFTypeRef, CFTypeRef) = nullptr;
    OSStatus (*SecItemDelete)(CFTypeRef) = nullptr;
    const void* key_callbacks = nullptr;
    const void* value_callbacks = nullptr;
    CFTypeRef kSecClass, kSecClassGenericPassword, kSecAttrService, kSecAttrAccount, kSecValueData, kSecReturnData,
        kSecMatchLimit, kSecMatchLimitOne, kCFBooleanTrue;
};

// The function type is deduced from the member passed as slot, so the cast always matches that
// member's declaration. A missing symbol throws out of the constructor, and no half-bound back-end
// can exist.
template <typename T>
void bind(void* library, const char* name, T& slot) {
    void* symbol = dlsym(library, name);
    if (!symbol) throw CredentialError(std::string("Missing macOS Security.framework symbol ") + name);
    slot = reinterpret_cast<T>(symbol);
}

void bind_constant(void* library, const char* name, CFTypeRef& slot) {
    void* symbol = dlsym(library, name);
    if (!symbol) throw CredentialError(std::string("Missing macOS Security.framework symbol ") + name);
    // The symbol is the address of a variable that holds the reference, so it is read through
    // once. Storing the address itself would give the dictionaries a wrong key.
    slot = *static_cast<CFTypeRef*>(symbol);
}

// One value of an attribute dictionary: a text, bytes, or a system constant.
struct Attribute {
    CFTypeRef key;
    enum { Text, Bytes, Constant } kind;
    std::string data;
    // Set for the Constant kind only. For Text and Bytes it stays null, and make() creates the
    // value from data.
    CFTypeRef constant = nullptr;
};

// Each operation describes its item with query(), turns that list into a CoreFoundation dictionary
// with make(), and hands it to one SecItem function. Whoever calls make() owns the dictionary and
// must release it on every way out, exceptions included.
class MacKeychainBackend : public CredentialBackend {
public:
    MacKeychainBackend() {
        f_.security = dlopen("/System/Library/Frameworks/Security.framework/Security", RTLD_LAZY);
        f_.core = dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", RTLD_LAZY);
        if (!f_.security || !f_.core) throw CredentialError("macOS Keychain frameworks could not be loaded");
        bind(f_.core, "CFStringCreateWithCString", f_.CFStringCreateWithCString);
        bind(f_.core, "CFDataCreate", f_.CFDataCreate);
        bind(f_.core, "CFDataGetLength", f_.CFDataGetLength);
        bind(f_.core, "CFDataGetBytePtr", f_.CFDataGetBytePtr);
        bind(f_.core, "CFDictionaryCreateMutable", f_.CFDictionaryCreateMutable);
        bind(f_.core, "CFDictionarySetValue", f_.CFDictionarySetValue);
        bind(f_.core, "CFRelease", f_.CFRelease);
        bind(f_.security, "SecItemCopyMatching", f_.SecItemCopyMatching);
        bind(f_.security, "SecItemAdd", f_.SecItemAdd);
        bind(f_.security, "SecItemUpdate", f_.SecItemUpdate);
        bind(f_.security, "SecItemDelete", f_.SecItemDelete);
        // Unlike the constants below, these are structures passed by address, so the symbol is
        // used as it is. They make a dictionary retain its entries, which make() relies on when it
        // releases its own references.
        f_.key_callbacks = dlsym(f_.core, "kCFTypeDictionaryKeyCallBacks");
        f_.value_callbacks = dlsym(f_.core, "kCFTypeDictionaryValueCallBacks");
        if (!f_.key_callbacks || !f_.value_callbacks)
            throw CredentialError("Missing macOS Security.framework symbol kCFTypeDictionaryKeyCallBacks");
        bind_constant(f_.security, "kSecClass", f_.kSecClass);
        bind_constant(f_.security, "kSecClassGenericPassword", f_.kSecClassGenericPassword);
        bind_constant(f_.security, "kSecAttrService", f_.kSecAttrService);
        bind_constant(f_.security, "kSecAttrAccount", f_.kSecAttrAccount);
        bind_constant(f_.security, "kSecValueData", f_.kSecValueData);
        bind_constant(f_.security, "kSecReturnData", f_.kSecReturnData);
        bind_constant(f_.security, "kSecMatchLimit", f_.kSecMatchLimit);
        bind_constant(f_.security, "kSecMatchLimitOne", f_.kSecMatchLimitOne);
        bind_constant(f_.core, "kCFBooleanTrue", f_.kCFBooleanTrue);
    }

    std::string name() const override { return "macOS Keychain"; }

    std::string get_password(const std::string& service, const std::string& provider) override {
        auto attributes = query(service, provider);
        // Asks for the stored bytes themselves, and the limit below for a single match, so the
        // answer is one data object and not a list or a set of attributes.
        attributes.push_back({f_.kSecReturnData, Attribute::Constant, {}, f_.kCFBooleanTrue});
        attributes.push_back({f_.kSecMatchLimit, Attribute::Constant, {}, f_.kSecMatchLimitOne});
        CFTypeRef dictionary = make(attributes);
        CFTypeRef data = nullptr;
        OSStatus status = f_.SecItemCopyMatching(dictionary, &data);
        // Released before the status is looked at, so none of the returns and throws below has to
        // do it.
        f_.CFRelease(dictionary);
        if (status == ERR_ITEM_NOT_FOUND) return {};
        if (status != 0) {
            // failed() throws, so a result that came with an error has to be released first.
            if (data) f_.CFRelease(data);
            failed("read", status);
        }
        if (!data) return {};
        CFIndex length = f_.CFDataGetLength(data);
        // The bytes carry no terminator, so the length is passed along. An empty item gives an
        // empty string without touching its byte pointer.
        std::string result = length > 0 ? std::string(reinterpret_cast<const char*>(f_.CFDataGetBytePtr(data)), size_t(length))
                                        : std::string();
        // The byte pointer belongs to this object, so the copy above has to be finished before the
        // release.
        f_.CFRelease(data);
        return result;
    }

    void set_password(const std::string& service, const std::string& provider, const std::string& password) override {
        Attribute value{f_.kSecValueData, Attribute::Bytes, password};
        // Updating comes first, so an existing item gets the new bytes in place; an item is added
        // only when there was none to update.
        OSStatus status = update(service, provider, value);
        if (status == ERR_ITEM_NOT_FOUND) {
            auto attributes = query(service, provider);
            attributes.push_back(value);
            CFTypeRef dictionary = make(attributes);
            status = f_.SecItemAdd(dictionary, nullptr);
            f_.CFRelease(dictionary);
            // Another program can create the item between the update and the add. The statuses
            // then run -25300 from the update, -25299 from the add and 0 from this second update,
            // and the key is saved.
            if (status == ERR_DUPLICATE_ITEM) status = update(service, provider, value);
        }
        if (status != 0) failed("save/update", status);
    }

    void delete_password(const std::string& service, const std::string& provider) override {
        CFTypeRef dictionary = make(query(service, provider));
        OSStatus status = f_.SecItemDelete(dictionary);
        f_.CFRelease(dictionary);
        // An absent item counts as removed, as the interface promises.
        if (status != 0 && status != ERR_ITEM_NOT_FOUND) failed("remove", status);
    }

private:
    Frameworks f_;

    // Does not return, so callers need no statement after it. The text carries the operation and
    // the status number, never the key.
    [[noreturn]] static void failed(const char* operation, OSStatus status) {
        throw CredentialError(std::string("macOS Keychain ") + operation + " failed (OSStatus " + std::to_string(status) +
                              ")");
    }

    // Class, service and account together identify an item. Reading, saving and removing all start
    // from this one list; if one of them used another, it would miss what the others stored.
    std::vector<Attribute> query(const std::string& service, const std::string& provider) const {
        return {{f_.kSecClass, Attribute::Constant, {}, f_.kSecClassGenericPassword},
                {f_.kSecAttrService, Attribute::Text, service},
                {f_.kSecAttrAccount, Attribute::Text, provider}};
    }

    // Takes two dictionaries: one that finds the item and one that holds just the attribute to
    // change. The raw status goes back to set_password, which has to tell an absent item from a
    // failure.
    OSStatus update(const std::string& service, const std::string& provider, const Attribute& value) {
        CFTypeRef match = make(query(service, provider));
        CFTypeRef change = nullptr;
        // Nothing releases the match dictionary by itself, so when the second make() throws it is
        // let go here before the exception moves on.
        try {
            change = make({value});
        } catch (...) {
            f_.CFRelease(match);
            throw;
        }
        OSStatus status = f_.SecItemUpdate(match, change);
        f_.CFRelease(match);
        f_.CFRelease(change);
        return status;
    }

    CFTypeRef make(const std::vector<Attribute>& attributes) const {
        // A capacity of 0 sets no limit on the number of entries.
        CFTypeRef dictionary = f_.CFDictionaryCreateMutable(nullptr, 0, f_.key_callbacks, f_.value_callbacks);
        if (!dictionary) throw CredentialError("Could not allocate Keychain attributes");
        for (const Attribute& attribute : attributes) {
            CFTypeRef value = attribute.constant;
            // Text and byte values are created below and carry a reference owned here. Constants
            // belong to the framework and must not be released.
            bool made = attribute.kind != Attribute::Constant;
            // Text is passed as a C string and so ends at its first zero byte; bytes go with their
            // size and may hold any value.
            if (attribute.kind == Attribute::Text)
                value = f_.CFStringCreateWithCString(nullptr, attribute.data.c_str(), CF_STRING_UTF8);
            else if (attribute.kind == Attribute::Bytes)
                value = f_.CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(attribute.data.data()),
                                        CFIndex(attribute.data.size()));
            // Creation can fail, for example on text that is not valid UTF-8. Releasing the
            // dictionary also frees the values already placed in it, since their own references
            // were given up after insertion.
            if (!value) {
                f_.CFRelease(dictionary);
                throw CredentialError("Could not allocate Keychain value");
            }
            f_.CFDictionarySetValue(dictionary, attribute.key, value);
            if (made) f_.CFRelease(value);   // the dictionary retains what it holds
        }
        return dictionary;
    }
};

}  // namespace

std::unique_ptr<CredentialBackend> make_mac_keychain_backend() { return std::make_unique<MacKeychainBackend>(); }
#else
// Keeps the function defined on other systems, where it reports the store as unusable by throwing,
// as the header states.
std::unique_ptr<CredentialBackend> make_mac_keychain_backend() {
    throw CredentialError("macOS Keychain is only available on macOS");
}
#endif

}  // namespace arvolin
