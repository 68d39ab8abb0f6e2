/*
 * Sends HTTPS requests with libcurl and turns each outcome into an answer or a typed exception,
 * then puts such failures into words and works out how long to wait before a retry. A request
 * takes the cached TLS context, lets the libcurl callbacks fill one Transfer on the caller's
 * stack, and reads that record after the transfer to learn why it stopped. An answer outside 2xx
 * becomes a StoryHttpError, whose body feeds the explanation and whose headers feed the retry
 * delay. The TLS cache is shared between threads under a mutex.
 */
#include "story/story_transport.h"

#include "story/story_services_config.h"

#include "engine/regular_file.h"
#include "engine/text.h"
#include "process/own_executable.h"
#include "story/stored_json.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace arvolin {

// The message holds the status alone; body and headers stay apart for explain_api_error and
// retry_seconds.
StoryHttpError::StoryHttpError(long status_code, std::string answer_body,
                               std::map<std::string, std::string> answer_headers)
    : std::runtime_error("HTTP Error " + std::to_string(status_code)),
      status(status_code),
      body(std::move(answer_body)),
      headers(std::move(answer_headers)) {}

// read_header stores names in lower case, so lowering the name asked for makes the lookup ignore
// case.
std::optional<std::string> StoryHttpError::header(std::string_view name) const {
    auto found = headers.find(ascii_lower(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

StoryNetworkError::StoryNetworkError(const std::string& message, bool certificate)
    : std::runtime_error(message),
      certificate_failure(certificate),
      kind(certificate ? StoryNetworkFailure::certificate : StoryNetworkFailure::other) {}

// Both constructors set certificate_failure and kind together so that the two agree;
// story_network_message tests only the flag.
StoryNetworkError::StoryNetworkError(const std::string& message, StoryNetworkFailure failure)
    : std::runtime_error(message), certificate_failure(failure == StoryNetworkFailure::certificate), kind(failure) {}

namespace {

// A size as a reader says it: "16 MB", "1.5 MB", or in bytes below a megabyte.
std::string size_words(size_t bytes) {
    constexpr size_t MB = size_t{1} << 20;
    if (bytes < MB) return std::to_string(bytes) + " bytes";
    // 16777216 bytes give "16 MB", while 1572864 go on to the line with one decimal and give "1.5
    // MB".
    if (bytes % MB == 0) return std::to_string(bytes / MB) + " MB";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / MB);
    return text;
}

}  // namespace

StoryAnswerTooLarge::StoryAnswerTooLarge(size_t cap)
    : StoryNetworkError("The answer was larger than " + size_words(cap) + "."), limit(cap) {}

namespace {

void ensure_curl_global() {
    // The global set-up must run once before the first handle is made, even when several threads
    // send their first request together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Frees the certificates together with the stack that owns them. It takes a void pointer because
// it serves as the deleter of a shared_ptr<void>.
void free_certificates(void* stack) {
    sk_X509_pop_free(static_cast<STACK_OF(X509)*>(stack), X509_free);
}

// Reads every certificate of a PEM file; raises with the given text on failure.
std::shared_ptr<void> load_certificates(const std::string& path, const std::string& failure) {
    const RegularFile opened(path);  // a FIFO or device is refused before a byte is read
    // fclose closes the descriptor it was given, so the stream gets a duplicate and `opened` keeps
    // its own. A failed dup passes -1 to fdopen, which returns null and ends in the error below.
    FILE* file = opened.is_open() ? ::fdopen(::dup(opened.fd()), "rb") : nullptr;
    if (!file) throw StoryTlsConfigError(failure + " (" + path + ": cannot be opened)");
    STACK_OF(X509)* stack = sk_X509_new_null();
    while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) sk_X509_push(stack, certificate);
    ERR_clear_error();  // the end of the file reads as an error
    std::fclose(file);
    // A file that opens but yields no certificate is an error, so a wrong path in the settings
    // shows up here rather than as a failed verification later.
    if (sk_X509_num(stack) == 0) {
        sk_X509_pop_free(stack, X509_free);
        throw StoryTlsConfigError(failure + " (" + path + ": no certificate)");
    }
    return std::shared_ptr<void>(stack, free_certificates);
}

// Guards tls_cached, which any thread that sends a request may read or replace.
std::mutex tls_mutex;
std::shared_ptr<const StoryTlsContext> tls_cached;

#if defined(__APPLE__)
// The CA bundle the application carries beside its executable in the bundle's resources.
std::string mac_bundle_ca_path() {
    const std::string& own = own_executable_path();
    if (own.empty())
        throw StoryTlsConfigError(
            "Could not locate the CA bundle. Install the CA bundle in the application's runtime and "
            "include it in the macOS application build.");
    std::filesystem::path exe(own);
    // Goes up two levels from the executable: Contents/MacOS/name leads to
    // Contents/Resources/cacert.pem.
    return (exe.parent_path().parent_path() / "Resources" / "cacert.pem").string();
}
#endif

// libcurl calls this while it sets up the TLS connection. The certificates are added to the store
// it has prepared, so they widen the set of accepted roots instead of replacing it. The store
// takes its own reference to each certificate, which leaves the shared stack usable by other
// requests.
CURLcode add_extra_certificates(CURL*, void* ssl_ctx, void* user) {
    auto* context = static_cast<const StoryTlsContext*>(user);
    // Without extra certificates the store stays as libcurl made it.
    if (!context || !context->certificates) return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    auto* stack = static_cast<STACK_OF(X509)*>(context->certificates.get());
    for (int i = 0; i < sk_X509_num(stack); ++i) X509_STORE_add_cert(store, sk_X509_value(stack, i));
    ERR_clear_error();  // a certificate already in the store is not a failure
    return CURLE_OK;
}

// Carries state between the callbacks and story_urlopen for one request. libcurl reports every
// stop caused by write_body as the same CURLE_WRITE_ERROR, so the flags and the stored exception
// are what tells the cases apart.
struct Transfer {
    const StoryRequest* request = nullptr;
    CURL* curl = nullptr;
    StoryAnswer answer;
    // Set when an error body was cut on purpose; story_urlopen then treats the write error as a
    // normal end.
    bool error_body_cut = false;
    bool too_large = false;
    size_t received = 0;               // 2xx body bytes so far
    std::exception_ptr sink_failure;   // what the body sink threw
};

// Gets the body piece by piece. Returning fewer bytes than were handed over makes libcurl abort
// the transfer, which is how each limit here takes effect.
size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    long status = 0;
    // The status line comes before the body, so the code is known by now and decides whether this
    // is an error text or the wanted answer.
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    std::string& body = transfer->answer.body;
    if (status < 200 || status >= 300) {
        // Only the start of an error body is of use; stop reading there.
        size_t room = STORY_ERROR_BODY_LIMIT - std::min(STORY_ERROR_BODY_LIMIT, body.size());
        // With room for 10 bytes and 25 arriving, the first 10 are kept and the transfer ends. A
        // piece that just fills the room lets it go on.
        body.append(data, std::min(room, bytes));
        if (bytes > room) {
            transfer->error_body_cut = true;
            return 0;
        }
        return bytes;
    }
    // Tested before anything is stored, so neither the body nor the sink gets a byte past the cap.
    // A total equal to the cap is still accepted.
    if (transfer->received + bytes > transfer->request->max_body_bytes) {
        transfer->too_large = true;
        return 0;
    }
    transfer->received += bytes;
    // With a sink the bytes go there alone and the answer's body stays empty.
    if (!transfer->request->body_sink) {
        body.append(data, bytes);
        return bytes;
    }
    try {
        transfer->request->body_sink(std::string_view(data, bytes));
    } catch (...) {
        // An exception must not travel through libcurl's C code, so it is kept here and thrown
        // again once the transfer has returned.
        transfer->sink_failure = std::current_exception();
        return 0;
    }
    return bytes;
}

// Called once for each header line, the status line and the closing blank line included. It always
// returns the full size, because a strange header is no reason to abort.
size_t read_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    std::string line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->answer.headers.clear();  // a new answer (after a redirect or a 100 Continue)
        return bytes;
    }
    size_t colon = line.find(':');
    // The blank line at the end has no colon and is passed over here.
    if (colon == std::string::npos) return bytes;
    const std::string_view header(line);
    // Bounds the memory a server can make us use. Below the limit a repeated name overwrites the
    // earlier value; once 200 names are held, further lines are dropped. Splitting at the first
    // colon keeps colons inside a value.
    if (transfer->answer.headers.size() < 200) {
        transfer->answer.headers[ascii_lower(ascii_trimmed(header.substr(0, colon), LINE_BLANKS))] =
            ascii_trimmed(header.substr(colon + 1), LINE_BLANKS);
    }
    return bytes;
}

// Looks for an Authorization header in any letter case. story_urlopen follows no redirect when
// there is one, so the key goes to the requested address only.
bool carries_key(const StoryRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (ascii_lower(name) == "authorization") return true;
    }
    return false;
}

// Rounds up, so that a limit of 0.4 seconds reads as "1" and not as "0".
std::string whole_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", std::ceil(seconds));
    return text;
}

// A plain sentence for a failed transfer: libcurl's own wording never reaches a status line.
StoryNetworkError transfer_failure(CURLcode code, double limit) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return StoryNetworkError(story_timeout_text(limit), StoryNetworkFailure::timed_out);
    // The first address was already checked, so this mostly concerns a redirect that leads away
    // from https.
    case CURLE_UNSUPPORTED_PROTOCOL:
        return StoryNetworkError("The address is not an https address.", StoryNetworkFailure::not_https);
    case CURLE_URL_MALFORMAT:
        return StoryNetworkError("The service address is not valid.");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return StoryNetworkError("The service's host name could not be found.");
    case CURLE_COULDNT_CONNECT:
        return StoryNetworkError("Could not connect to the service.");
    case CURLE_TOO_MANY_REDIRECTS:
        return StoryNetworkError("The service redirected too many times.");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return StoryNetworkError("The secure connection to the service failed.");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return StoryNetworkError("The connection to the service broke off.");
    case CURLE_OUT_OF_MEMORY:
        return StoryNetworkError("There was not enough memory for the answer.");
    // The stops made by write_body itself are sorted out in story_urlopen before this function is
    // called.
    case CURLE_WRITE_ERROR:
        return StoryNetworkError("The answer could not be stored.");
    default:
        return StoryNetworkError("The request to the service failed.");
    }
}

// In newer libcurl CURLE_SSL_CACERT is just another name for the first code, so the second test is
// needed only for older headers.
bool is_certificate_failure(CURLcode code) {
    return code == CURLE_PEER_FAILED_VERIFICATION
#if LIBCURL_VERSION_NUM < 0x073e00
           || code == CURLE_SSL_CACERT
#endif
        ;
}

}  // namespace

// Returns the context for the configured CA file and loads it only when that path differs from the
// cached one. A file changed under the same path is therefore not read again. If loading throws,
// the cache is left as it was and the next call tries anew.
std::shared_ptr<const StoryTlsContext> story_tls_context() {
    StoryServicesConfig config = story_services_config();
    // Held during the load as well, so threads that arrive together read the file once. Requests
    // still running with a replaced context keep it alive through their own shared_ptr.
    std::lock_guard lock(tls_mutex);
    if (tls_cached && tls_cached->extra_ca_file == config.extra_ca_file) return tls_cached;
    auto context = std::make_shared<StoryTlsContext>();
    context->extra_ca_file = config.extra_ca_file;
    std::string extra = config.extra_ca_file;
#if defined(__APPLE__)
    // An empty setting falls back to the bundle's file, while a configured file is loaded in its
    // place. context->extra_ca_file stays empty in the first case, so the next call with an empty
    // setting matches the cache.
    if (extra.empty()) {
        extra = mac_bundle_ca_path();
        context->certificates = load_certificates(
            extra, "Could not load the Mac CA bundle. Update the CA bundle and rebuild the application.");
    }
#endif
    // Skipped when the Mac bundle was loaded above. With no file at all the certificates stay null
    // and libcurl's own roots are used alone.
    if (!context->certificates && !extra.empty())
        context->certificates = load_certificates(extra, "Could not load the extra CA certificates");
    tls_cached = context;
    return tls_cached;
}

StoryAnswer story_urlopen(const StoryRequest& request, double timeout_seconds) {
    if (request.url.rfind("https://", 0) != 0)
        throw StoryNetworkError("The address is not an https address.", StoryNetworkFailure::not_https);
    // Must live until the transfer is over, because libcurl is given only the raw pointer.
    std::shared_ptr<const StoryTlsContext> tls = story_tls_context();
    ensure_curl_global();

    CURL* curl = curl_easy_init();
    if (!curl) throw StoryNetworkError("Could not start an HTTPS request");
    std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
    Transfer transfer;
    transfer.request = &request;
    transfer.curl = curl;

    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host; the option before it checks the
    // chain of issuers.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_certificates);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<StoryTlsContext*>(tls.get()));

    // Zero, negative, infinite and NaN limits become one second. This matters because libcurl
    // takes a total time-out of 0 as no limit at all.
    double limit = std::isfinite(timeout_seconds) && timeout_seconds > 0 ? timeout_seconds : 1.0;
    // Rounding up keeps a tiny limit from turning into 0: 0.0004 seconds give 0.4 and then 1
    // millisecond.
    long connect_ms = long(std::ceil(std::min(limit, STORY_CONNECT_LIMIT_SECONDS) * 1000.0));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    // A deadline for the whole request: a server that trickles a byte now and then cannot hold it open.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(std::ceil(std::min(limit, 86400.0) * 1000.0)));

    bool follow = request.follow_redirects && !carries_key(request);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    if (follow) {
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // A sixth redirect ends the transfer with CURLE_TOO_MANY_REDIRECTS.
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    }

    curl_slist* headers = nullptr;
    // curl_slist_append copies the text, so the temporary string may go at once. The list itself
    // is not copied by the handle and has to last through the transfer.
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // A name without a value removes that header. Otherwise libcurl may announce a larger POST
    // with "Expect: 100-continue" and pause for the server's consent.
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so request.body must not change until the
        // transfer ends. The explicit size lets a body with zero bytes in it go out whole.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    } else if (request.method != "GET") {
        // Method names are compared exactly, so "post" lands here. The guards above free the
        // handle and the header list.
        throw StoryNetworkError("Unsupported request method");
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

    // Blocks until the transfer ends; the callbacks, and so the caller's sink, run inside this
    // call on the same thread.
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.answer.status = status;
    // The deliberate stops are tested before the general failure, which would otherwise report
    // them as an answer that could not be stored.
    if (code == CURLE_WRITE_ERROR && transfer.too_large) throw StoryAnswerTooLarge(request.max_body_bytes);
    // The sink's own exception reaches the caller with its type unchanged.
    if (transfer.sink_failure) std::rethrow_exception(transfer.sink_failure);
    // A shortened error body passes through, so the status below still becomes a StoryHttpError.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.error_body_cut)) {
        if (is_certificate_failure(code)) throw StoryNetworkError(TLS_VERIFICATION_FAILED_TEXT, true);
        throw transfer_failure(code, limit);
    }
    // A redirect that was not followed also ends here, for instance a 302 to a request with a key.
    if (status < 200 || status >= 300)
        throw StoryHttpError(status, std::move(transfer.answer.body), std::move(transfer.answer.headers));
    // A member of a local variable is not moved by a plain return, so the move is spelled out to
    // avoid copying the body.
    return std::move(transfer.answer);
}

std::string story_timeout_text(double timeout_seconds) {
    return "The service did not answer within " + whole_seconds(timeout_seconds) + " seconds.";
}

// Chooses a sentence by the type of the exception, and the order of the tests counts:
// filesystem_error derives from system_error and would lose its disk and permission texts if it
// came second. Types not tested for, such as StoryHttpError, keep their own message.
std::string story_network_message(const std::exception& error) {
    if (auto* network = dynamic_cast<const StoryNetworkError*>(&error); network && network->certificate_failure)
        return TLS_VERIFICATION_FAILED_TEXT;
    // Library and system wording is replaced; the system's own error types keep their texts.
    if (auto* files = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        const int code = files->code().value();
        if (code == ENOSPC) return "The story folder could not be written: the disk is full.";
        if (code == EACCES || code == EPERM || code == EROFS)
            return "The story folder could not be written: permission denied.";
        return "A story file could not be read or written.";
    }
    if (dynamic_cast<const nlohmann::json::exception*>(&error)) return "The answer has an unexpected form.";
    if (dynamic_cast<const std::system_error*>(&error)) return "A system call failed.";
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "There was not enough memory.";
    if (dynamic_cast<const std::logic_error*>(&error)) return "An unexpected error stopped the work.";
    return error.what();
}

namespace {

// Respects letter case; this works because field_text has lowered the text and the words searched
// for are in lower case.
bool contains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// Lower-case texts from the error answer; a field that was missing or null is empty.
struct ErrorFields {
    std::string code, type, message;
};

// A value that is not a string is written out as JSON, so a numeric code 429 becomes "429". The
// replace handler keeps dump from throwing on invalid UTF-8.
std::string field_text(const OrderedJson& record, const char* name) {
    const OrderedJson* found = json_field(record, name);
    if (!found || found->is_null()) return {};
    if (found->is_string()) return ascii_lower(found->get_ref<const std::string&>());
    return ascii_lower(found->dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// Accepts {"error": "text"}, which fills only the message, and {"error": {...}} with its separate
// fields. For any other form, or a body that does not parse, all fields stay empty and the
// explanation rests on the status.
ErrorFields error_fields(const std::string& body) {
    ErrorFields fields;
    const std::optional<OrderedJson> parsed =
        parse_json_document(std::string_view(body).substr(0, std::min(body.size(), STORY_ERROR_BODY_LIMIT)));
    if (!parsed || !parsed->is_object()) return fields;
    const OrderedJson* error = json_field(*parsed, "error");
    if (error && error->is_string()) {
        fields.message = ascii_lower(error->get_ref<const std::string&>());
        return fields;
    }
    if (error && !error->is_object()) return fields;
    if (!error) return fields;
    fields.code = field_text(*error, "code");
    fields.type = field_text(*error, "type");
    fields.message = field_text(*error, "message");
    return fields;
}

}  // namespace

// Goes from the most specific sign to the bare status and returns the first match. The second
// value is true only for temporary rate limits.
ApiErrorExplanation explain_api_error(const StoryHttpError& error, std::string_view provider) {
    ErrorFields f = error_fields(error.body);
    long status = error.status;
    if (provider == "grok") {
        std::string words = f.code + " " + f.message;
        // Comes before the status because a 429 can also mean that money has run out: a 429 whose
        // message speaks of credits gives the billing text and false.
        if (contains(words, "credit") || contains(words, "billing") || contains(words, "balance") ||
            contains(words, "quota"))
            return {"Grok API credits or billing limit reached. Check the xAI Console.", false};
        if (status == 429) return {"Temporary Grok API rate limit", true};
        if (status == 400 || status == 401 || status == 403)
            return {"Grok API key, permissions, or request rejected. Check xAI Console.", false};
        return {"Grok image request failed (HTTP " + std::to_string(status) + "). Check xAI Console.", false};
    }
    struct CodeRow {
        const char* code;
        const char* message;
    };
    static const CodeRow code_rows[] = {
        {"credit_balance_exhausted", "API credits exhausted. Check your OpenAI API billing balance."},
        {"organization_usage_limit_exceeded", "API organization usage limit reached. Check API Limits."},
        {"organization_spend_limit_exceeded", "API organization spend limit reached. Check API spend controls."},
        {"project_spend_limit_exceeded", "API project spend limit reached. Check its spend controls."},
    };
    // Exact codes go first, since the looser search for "quota" and "billing" below would give a
    // vaguer text.
    for (const CodeRow& row : code_rows)
        if (f.code == row.code) return {row.message, false};
    // Also wins over the rate-limit test: rate_limit_exceeded with a message that mentions billing
    // counts as a quota problem.
    if (f.code == "insufficient_quota" || f.type == "insufficient_quota" || contains(f.message, "quota") ||
        contains(f.message, "billing"))
        return {"API quota unavailable. Check API billing, credits, and project limits.", false};
    // A 429 counts as temporary only when a field says so; an unmarked one falls to the next line
    // and gives false.
    if (status == 429 && (f.type == "rate_limit_error" || f.code == "rate_limit_exceeded" || f.code == "slow_down" ||
                          contains(f.message, "rate limit")))
        return {"Temporary API rate limit", true};
    if (status == 429) return {"API returned 429. Check API billing, credits, and model rate limits.", false};
    if (status == 401 || status == 403)
        return {"API key rejected or image-model access unavailable. Check key permissions.", false};
    return {"API request failed (HTTP " + std::to_string(status) + "). Check API project access.", false};
}

namespace {

// A plain decimal number of seconds ("12", "1.5", "-3"); an HTTP date or anything else is not.
std::optional<double> plain_seconds(const std::string& text) {
    // Checks each character before converting, which keeps out forms strtod would accept, such as
    // "1e3", "0x10" or "inf". "1.2.3" fails at its second dot and "." for lack of a digit.
    std::string value(ascii_trimmed(text, LINE_BLANKS));
    if (value.empty()) return std::nullopt;
    size_t i = 0;
    if (value[i] == '+' || value[i] == '-') ++i;
    bool digits = false, dot = false;
    for (; i < value.size(); ++i) {
        char c = value[i];
        if (std::isdigit(static_cast<unsigned char>(c))) digits = true;
        else if (c == '.' && !dot) dot = true;
        else return std::nullopt;
    }
    if (!digits) return std::nullopt;
    return std::strtod(value.c_str(), nullptr);
}

std::mt19937_64& shared_random() {
    // Each thread has its own generator, seeded on first use, so no lock is needed.
    thread_local std::mt19937_64 random{std::random_device{}()};
    return random;
}

}  // namespace

// Prefers the server's Retry-After and otherwise doubles the delay with each attempt. The random
// extra spreads out clients that failed at the same moment. A date or a negative number in the
// header counts as no header.
std::optional<double> retry_seconds(const StoryHttpError& error, int attempt, std::mt19937_64& random) {
    if (auto header = error.header("Retry-After")) {
        if (auto seconds = plain_seconds(*header); seconds && *seconds >= 0.0) {
            // No value means that the server asks for too long a wait; exactly 90 is still
            // accepted. A header of "20" gives between 20.1 and 20.4 seconds.
            if (*seconds > 90.0) return std::nullopt;
            return *seconds + std::uniform_real_distribution<double>(0.1, 0.4)(random);
        }
    }
    // Attempt 0 gives 2 seconds and attempt 3 gives 16, plus the random part. The clamp turns
    // negative attempts into 1 second at the least and stops the growth at 2 to the power of 30.
    int exponent = std::clamp(attempt + 1, 0, 30);
    return std::ldexp(1.0, exponent) + std::uniform_real_distribution<double>(0.1, 0.8)(random);
}

std::optional<double> retry_seconds(const StoryHttpError& error, int attempt) {
    return retry_seconds(error, attempt, shared_random());
}

// Cuts by code points so that no UTF-8 character is split: the first two of "aéb" take 1 + 2 = 3
// bytes. A text with fewer than `count` comes back whole.
std::string first_code_points(std::string_view text, size_t count) {
    size_t i = 0;
    size_t taken = 0;
    while (i < text.size() && taken < count) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The top bits of the lead byte give the length: 0xC3 shifted right by 5 is 6, so 2 bytes.
        // A stray continuation byte counts as one, so the loop always moves on.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A character cut off at the end of the text would step past it; the minimum keeps the
        // index within range.
        i = std::min(text.size(), i + length);
        ++taken;
    }
    return std::string(text.substr(0, i));
}

}  // namespace arvolin
