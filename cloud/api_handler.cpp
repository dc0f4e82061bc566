// The request engine: one libcurl easy handle, a JSON request description, Process(n) with
// the retry policy of the installed error handler.
#include "velmvfs/velmvfs_api_handler.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "cloud/engine_test_hooks.h"
#include "cloud/provider_request.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_ssl.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"
#include "velm/json.h"
#include "velm/platform.h"
#include "vfs/platform_numbers.h"

namespace VELMCloud {

namespace {

constexpr const char* kUserAgentToken = "arkivo";
constexpr int kUserAgentSize = 512;
constexpr const char* kJsonPartType = "application/json; charset=UTF-8";
// The schemes of the cloud services.
constexpr const char* kCloudProtocols = "https";
// Redirects followed in one request at most (libcurl would follow for ever).
constexpr long kMaxRedirects = 10;

// Tests' plain-http fakes (see cloud/engine_test_hooks.h).
std::atomic<bool> gPlainHttpForTest{false};

std::atomic<CURLSH*> gProcessShare{nullptr};
// The cancel question of the transfer that runs in this thread; a transfer installs it for
// its own duration only (see SetCancelHook's callers), so other threads' requests and the
// requests after the transfer never see it.
thread_local APIHandler::CancelHook gCancelHook = nullptr;

// One spelling per header name: every hyphen-separated word capitalised, the rest lower case.
std::string CanonicalHeaderName(const std::string& name) {
    std::string out(name);
    bool wordStart = true;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
        wordStart = (c == '-');
    }
    return out;
}

// The text of a description value: strings as they are, bools as "true"/"false", numbers in
// decimal, anything else as its JSON text.
std::string ValueText(const Json::Value& v) {
    if (v.isString()) {
        return v.asString();
    }
    if (v.isBool()) {
        return v.asBool() ? "true" : "false";
    }
    if (v.isIntegral() || v.isDouble()) {
        return v.asString();
    }
    if (v.isNull()) {
        return "";
    }
    return VJson::toString(v);
}

CURLcode PinnedCertCtx(CURL* curl, void* sslContext, void* data) {
    return static_cast<CURLcode>(VELMVFS::Utils::VerifyCertCtxFn(curl, sslContext, data));
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The member key of an object, or nullptr: one look-up, nothing added. A null member counts
// as absent (a cleared description keeps its members, null).
const Json::Value* Member(const Json::Value& object, const char* key) {
    const Json::Value* v = object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
    return v && !v->isNull() ? v : nullptr;
}

// The wait the last answer's Retry-After names, in either of its forms (seconds, or an
// HTTP-date), capped at the longest retry wait.
bool RetryAfterSeconds(const APIHandler& api, long long* wait) {
    std::string text;
    unsigned long long seconds = 0;
    if (!api.GetHeaderValue("Retry-After", text) || !ProviderRequest::RetryAfterSeconds(text, time(nullptr), seconds)) {
        return false;
    }
    *wait = static_cast<long long>(seconds > kMaxRetrySleepSeconds ? kMaxRetrySleepSeconds : seconds);
    return true;
}

}  // namespace

void AllowPlainHttpForTest(bool on) {
    gPlainHttpForTest.store(on);
}

namespace {

// The fold guard's view of the answer being read.
struct FoldGuardState {
    bool atFirstHeader = false;  // the next header line is the first of an answer
    bool refused = false;        // a folded first line was refused
};

}  // namespace

// What the engine keeps beyond the members of its declaration.
struct APIHandler::State {
    // The handle lacks the standing options, or holds options that the next request must
    // not inherit (transfer setters, retry changes, a form, anything set through
    // GetCurlHandler): the next Init resets it.
    bool dirty = true;
    // Options that Process set and that a light Init takes back.
    bool bodySet = false;
    bool methodSet = false;
    // The fail-on-error flag and the share handle as libcurl has them.
    bool appliedFailOnError = true;
    void* appliedShare = nullptr;

    std::string protocols = kCloudProtocols;
    bool guardFolds = false;
    // The handle holds the scheme lists (a fresh or reset handle does not).
    bool protocolsSet = false;
    FoldGuardState fold;

    // A success whose record is built when someone reads it: its status, and its body once
    // the response text was emptied (until then the response text is the body).
    bool pending = false;
    bool pendingStashed = false;
    bool pendingHeadersLive = false;
    long pendingStatus = 0;
    std::string pendingBody;

    // The description's address and whether its path segments are escaped (absent: true).
    std::string url;
    bool urlNeedEscape = true;
    // The last URL escaped, and its escaped form; the target of the request being made.
    std::string escapedFrom;
    std::string escaped;
    std::string target;
};

namespace {

// libcurl 7.88 keeps a pointer to the last header it stored past the end of its request: a
// reused handle whose next answer starts its header block with a folded line extends that
// freed header (curl issue 11101). The debug hook sees each header line before libcurl
// stores it; such a line loses its colons, so libcurl refuses the answer as it does on a
// fresh handle (result 43), and nothing is stored.
int FoldGuard(CURL*, curl_infotype type, char* data, size_t size, void* state) {
    if (type != CURLINFO_HEADER_IN || !data || size == 0 || !state) {
        return 0;
    }
    FoldGuardState* st = static_cast<FoldGuardState*>(state);
    if (size >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        st->atFirstHeader = true;
        return 0;
    }
    if (st->atFirstHeader && (data[0] == ' ' || data[0] == '\t')) {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == ':') {
                data[i] = ' ';
            }
        }
        data[0] = '-';
        st->refused = true;
    }
    st->atFirstHeader = false;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptor body

bool DescriptorBody::Open(int descriptor) {
    const off_t pos = lseek(descriptor, 0, SEEK_CUR);
    if (pos < 0) {
        VFS_LOGE("Failed to get pos %m");
        return false;
    }
    fd = descriptor;
    start = pos;
    sent = 0;
    return true;
}

size_t DescriptorBody::Read(char* data, size_t size, size_t count, void* body) {
    DescriptorBody* self = static_cast<DescriptorBody*>(body);
    if (!self || self->fd < 0) {
        return CURL_READFUNC_ABORT;
    }
    for (;;) {
        const ssize_t n = read(self->fd, data, size * count);
        if (n >= 0) {
            self->sent += n;
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            VFS_LOGE("Unable to readfile, errno=%d(%s)", errno, strerror(errno));
            return CURL_READFUNC_ABORT;
        }
    }
}

int DescriptorBody::Seek(void* body, curl_off_t offset, int origin) {
    DescriptorBody* self = static_cast<DescriptorBody*>(body);
    if (!self || self->fd < 0 || origin != SEEK_SET || offset < 0) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    if (lseek(self->fd, static_cast<off_t>(self->start + offset), SEEK_SET) < 0) {
        return CURL_SEEKFUNC_FAIL;
    }
    self->sent = offset;
    return CURL_SEEKFUNC_OK;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

APIHandler::APIHandler()
    : _curl(curl_easy_init()),
      _request(Json::objectValue),
      _respHeadersValid(false),
      _share(gProcessShare.load()),
      _errorHandler(nullptr),
      _failOnError(true),
      _form(nullptr),
      _certData(nullptr),
      _streamedBody(false),
      _seekFn(nullptr),
      _seekData(nullptr),
      _state(new State()) {}

APIHandler::~APIHandler() {
    if (_curl) {
        curl_easy_cleanup(_curl);
    }
    delete _errorHandler;
    free(_certData);
    delete _state;
}

void APIHandler::SetProcessShare(CURLSH* share) {
    gProcessShare.store(share);
}

CURLSH* APIHandler::ProcessShare() {
    return gProcessShare.load();
}

void APIHandler::SetCancelHook(CancelHook hook) {
    gCancelHook = hook;
}

APIHandler::CancelHook APIHandler::GetCancelHook() {
    return gCancelHook;
}

ErrorHandler* APIHandler::Handler() {
    return _errorHandler ? _errorHandler : &_defaultHandler;
}

CURL* APIHandler::GetCurlHandler() const {
    _state->dirty = true;
    return _curl;
}

bool APIHandler::Init() {
    if (!_curl) {
        _curl = curl_easy_init();
        if (!_curl) {
            VFS_LOGE("Failed to init curl.");
            return false;
        }
        _state->dirty = true;
        _state->protocolsSet = false;
    }
    // A handle that holds only the standing options keeps them: the request's own options are
    // taken back, and nothing else is set again.
    if (!_state->dirty && LightReset()) {
        return true;
    }
    Reset();
    if (!SetBasicOpt()) {
        return false;
    }
    // Only a reset handle with the standing options set again holds nothing else.
    _state->dirty = false;
    return true;
}

bool APIHandler::LightReset() {
    State& st = *_state;
    if (_share != st.appliedShare) {
        return false;
    }
    if (st.bodySet) {
        if (curl_easy_setopt(_curl, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr)) != CURLE_OK ||
            curl_easy_setopt(_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1)) != CURLE_OK ||
            curl_easy_setopt(_curl, CURLOPT_HTTPGET, 1L) != CURLE_OK) {
            return false;
        }
        st.bodySet = false;
    }
    if (st.methodSet) {
        if (curl_easy_setopt(_curl, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr)) != CURLE_OK) {
            return false;
        }
        st.methodSet = false;
    }
    if (_failOnError != st.appliedFailOnError) {
        if (curl_easy_setopt(_curl, CURLOPT_FAILONERROR, _failOnError ? 1L : 0L) != CURLE_OK) {
            return false;
        }
        st.appliedFailOnError = _failOnError;
    }
    ClearDescription();
    return true;
}

void APIHandler::Reset() {
    if (_curl) {
        curl_easy_reset(_curl);
    }
    _state->dirty = true;
    _state->protocolsSet = false;
    _state->bodySet = false;
    _state->methodSet = false;
    ClearDescription();
}

void APIHandler::ClearResponse() {
    State& st = *_state;
    if (st.pending && !st.pendingStashed) {
        st.pendingBody.swap(_response);
        st.pendingStashed = true;
    }
    _response.clear();
}

void APIHandler::ClearDescription() {
    _state->url.clear();
    _state->urlNeedEscape = true;
    _form = nullptr;
    _streamedBody = false;
    _bodyConsumed = false;
    _seekFn = nullptr;
    _seekData = nullptr;
    if (_request.isObject()) {
        // The members stay, null: the next request's description fills them again without
        // making them anew. So do the header names, whose values a request sets again.
        for (Json::Value::iterator it = _request.begin(); it != _request.end(); ++it) {
            Json::Value& v = *it;
            const char* end = nullptr;
            const char* name = it.memberName(&end);
            if (v.isObject() && static_cast<size_t>(end - name) == 12 && std::memcmp(name, "header_param", 12) == 0) {
                for (Json::Value::iterator h = v.begin(); h != v.end(); ++h) {
                    *h = Json::Value();
                }
            } else {
                v = Json::Value();
            }
        }
    } else {
        _request = Json::Value(Json::objectValue);
    }
    ClearResponse();
    _respHeadersValid = false;
}

bool APIHandler::CurlOptFailed(CURLcode rc, const char* option) {
    VFS_LOGE("Failed to set curl opt %s error:(%d)%s", option, rc, curl_easy_strerror(rc));
    ParseCurlError(rc);
    return false;
}

#define API_SETOPT(opt, value)                                    \
    do {                                                          \
        const CURLcode rc_ = curl_easy_setopt(_curl, opt, value); \
        if (rc_ != CURLE_OK) {                                    \
            return CurlOptFailed(rc_, #opt);                      \
        }                                                         \
    } while (0)

bool APIHandler::SetBasicOpt() {
    if (!_curl) {
        return false;
    }
    char agent[kUserAgentSize];
    memset(agent, 0, sizeof(agent));
    if (VLIBUnitinfoUserAgentGet(kUserAgentToken, agent, kUserAgentSize) < 0) {
        VFS_LOGE("Failed to get UserAgent " VELMERR_FMT, VELMERR_ARGS);
        ParseCurlError(CURLE_FAILED_INIT);
        return false;
    }
    agent[kUserAgentSize - 1] = '\0';
    API_SETOPT(CURLOPT_USERAGENT, agent);
    API_SETOPT(CURLOPT_LOW_SPEED_LIMIT, 16L);
    API_SETOPT(CURLOPT_LOW_SPEED_TIME, 270L);
    API_SETOPT(CURLOPT_CONNECTTIMEOUT, 90L);
    API_SETOPT(CURLOPT_TCP_KEEPALIVE, 1L);
    API_SETOPT(CURLOPT_TCP_KEEPINTVL, 30L);
    API_SETOPT(CURLOPT_TCP_KEEPIDLE, 30L);
    API_SETOPT(CURLOPT_SSL_VERIFYPEER, 1L);
    API_SETOPT(CURLOPT_SSL_VERIFYHOST, 2L);
    API_SETOPT(CURLOPT_CAPATH, VELMVFS::Paths::kSystemCABundle);
    // Response headers are read from libcurl's own store (curl_easy_header) when asked for:
    // no header line is copied while the response arrives.
    API_SETOPT(CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
    API_SETOPT(CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    API_SETOPT(CURLOPT_WRITEFUNCTION, &APIHandler::WriteToStrBuf);
    API_SETOPT(CURLOPT_WRITEDATA, &_response);
    if (_share) {
        API_SETOPT(CURLOPT_SHARE, static_cast<CURLSH*>(_share));
    }
    API_SETOPT(CURLOPT_FAILONERROR, _failOnError ? 1L : 0L);
    API_SETOPT(CURLOPT_FOLLOWLOCATION, 1L);
    API_SETOPT(CURLOPT_DNS_CACHE_TIMEOUT, 269L);
    API_SETOPT(CURLOPT_MAXREDIRS, kMaxRedirects);
    if (!ApplyProtocols()) {
        return false;
    }
    _state->appliedFailOnError = _failOnError;
    _state->appliedShare = _share;
    return true;
}

namespace {

// The members "http" and "https" of a comma-separated list of schemes, in its order.
std::string WebProtocolsOf(const char* list) {
    std::string out;
    const std::string all(list);
    for (size_t start = 0; start <= all.size();) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        const std::string name = all.substr(start, end - start);
        if (name == "http" || name == "https") {
            out += (out.empty() ? "" : ",") + name;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

bool APIHandler::ApplyProtocols() {
    State& st = *_state;
    st.protocolsSet = false;
    const char* list = st.protocols.c_str();
    if (gPlainHttpForTest.load() && st.protocols == kCloudProtocols) {
        list = "http,https";
    }
    API_SETOPT(CURLOPT_PROTOCOLS_STR, list);
    // Only a web answer redirects, and a redirect never leaves the web: the options of every
    // other scheme (SFTP's login and host keys, FTP's TLS) are set for a transfer's own
    // address only, so a server of the user's choice must not send root's handle there.
    const std::string redirects = WebProtocolsOf(list);
    API_SETOPT(CURLOPT_REDIR_PROTOCOLS_STR, redirects.empty() ? "https" : redirects.c_str());
    if (st.guardFolds) {
        API_SETOPT(CURLOPT_DEBUGFUNCTION, &FoldGuard);
        API_SETOPT(CURLOPT_DEBUGDATA, static_cast<void*>(&_state->fold));
        API_SETOPT(CURLOPT_VERBOSE, 1L);
    }
    st.protocolsSet = true;
    return true;
}

bool APIHandler::SetAllowedProtocols(const std::string& list) {
    if (list.empty()) {
        return false;
    }
    _state->protocols = list;
    _state->guardFolds = list != kCloudProtocols;
    if (!_curl) {
        return true;
    }
    if (!_state->guardFolds) {
        // Dropping the guard of an earlier list needs a reset handle.
        _state->dirty = true;
    }
    return ApplyProtocols();
}

// ---------------------------------------------------------------------------------------------
// Request description

void APIHandler::SetURL(const std::string& url, bool needEscape) {
    _state->url.assign(url);
    _state->urlNeedEscape = needEscape;
}

void APIHandler::SetCredentialURL(const std::string& url) {
    SetURL(url, false);
}

namespace {

bool ReplaceObject(Json::Value& request, const char* key, const Json::Value& value) {
    if (!value.isObject()) {
        return false;
    }
    request[key] = value;
    return true;
}

bool SetMember(Json::Value& request, const char* key, const std::string& name, const Json::Value& value) {
    if (name.empty()) {
        return false;
    }
    Json::Value& members = request[key];
    if (!members.isObject()) {
        members = Json::Value(Json::objectValue);
    }
    members[name] = value;
    return true;
}

}  // namespace

bool APIHandler::AddHeader(const Json::Value& headers) {
    return ReplaceObject(_request, "header_param", headers);
}

bool APIHandler::AddHeader(const std::string& name, const std::string& value) {
    if (value.empty()) {
        return false;
    }
    return SetMember(_request, "header_param", name, value);
}

bool APIHandler::AddGetParam(const Json::Value& params) {
    return ReplaceObject(_request, "get_param", params);
}

bool APIHandler::AddGetParam(const std::string& name, const std::string& value) {
    if (value.empty()) {
        return false;
    }
    return SetMember(_request, "get_param", name, value);
}

bool APIHandler::AddGetParam(const std::string& name, bool value) {
    return SetMember(_request, "get_param", name, value);
}

bool APIHandler::AddPostParam(const Json::Value& params) {
    return ReplaceObject(_request, "post_param", params);
}

bool APIHandler::AddPostParam(const std::string& name, const std::string& value) {
    if (value.empty()) {
        return false;
    }
    return SetMember(_request, "post_param", name, value);
}

bool APIHandler::AddPostRawParam(const Json::Value& body) {
    return ReplaceObject(_request, "post_raw_param", body);
}

bool APIHandler::SetReqMethod(const std::string& method) {
    if (method.empty()) {
        return false;
    }
    _request["method"] = method;
    return true;
}

void APIHandler::SetFormUploadData(FormUploadData* form) {
    _form = form;
}

void APIHandler::SetReturnOnError(bool on) {
    _failOnError = on;
}

void APIHandler::SetErrorHandler(ErrorHandler* handler) {
    if (handler != _errorHandler) {
        _state->pending = false;
        delete _errorHandler;
        _errorHandler = handler;
    }
}

// ---------------------------------------------------------------------------------------------
// Results

std::string APIHandler::GetResponse() const {
    return _response;
}

Json::Value APIHandler::GetHeaderResponse() const {
    // Every header of the last response (the last of a redirect chain) under its canonical
    // name; of a name given twice, the last value.
    Json::Value headers(Json::objectValue);
    if (!_curl || !_respHeadersValid) {
        return headers;
    }
    for (curl_header* h = curl_easy_nextheader(_curl, CURLH_HEADER, -1, nullptr); h;
         h = curl_easy_nextheader(_curl, CURLH_HEADER, -1, h)) {
        headers[CanonicalHeaderName(h->name)] = h->value ? h->value : "";
    }
    return headers;
}

bool APIHandler::GetHeaderValue(const std::string& name, std::string& value) const {
    if (!_curl || !_respHeadersValid) {
        return false;
    }
    // libcurl matches the name without regard to case.
    curl_header* h = nullptr;
    if (curl_easy_header(_curl, name.c_str(), 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h) {
        return false;
    }
    if (h->amount > 1 && curl_easy_header(_curl, name.c_str(), h->amount - 1, CURLH_HEADER, -1, &h) != CURLHE_OK) {
        return false;
    }
    value = h->value ? h->value : "";
    return true;
}

Json::Value APIHandler::GetError() const {
    // Reading the record is what builds a put-off one; the engine itself stays as it was.
    const_cast<APIHandler*>(this)->Materialise();
    return _errorHandler ? _errorHandler->GetError() : _defaultHandler.GetError();
}

bool APIHandler::IsNeedRetry() {
    Materialise();
    return _errorHandler ? _errorHandler->IsNeedRetry() : false;
}

unsigned int APIHandler::GetRetrySleepTime() {
    Materialise();
    return _errorHandler ? _errorHandler->GetRetrySleepTime() : 0;
}

void APIHandler::ResetRespString() {
    ClearResponse();
}

void APIHandler::Materialise() {
    State& st = *_state;
    if (!st.pending) {
        return;
    }
    st.pending = false;
    Json::Value info(Json::objectValue);
    info["curl_code"] = static_cast<int>(CURLE_OK);
    info["response_code"] = static_cast<int>(st.pendingStatus);
    info["msg"] = st.pendingStashed ? st.pendingBody : _response;
    long long wait = 0;
    if (st.pendingHeadersLive && RetryAfterSeconds(*this, &wait)) {
        info["retry_after"] = static_cast<Json::Int64>(wait);
    }
    st.pendingBody.clear();
    st.pendingStashed = false;
    // The classification already happened: building the record leaves the platform error
    // number as later calls set it.
    const int number = VLIBCErrGet();
    Handler()->ParseError(info, _failOnError);
    VFS_SET_VELMERR(number);
}

void APIHandler::ResetRespHeader() {
    _respHeadersValid = false;
}

bool APIHandler::ParseCurlError(CURLcode code) {
    // A success before this one is classified first, so the handler sees every answer in order.
    Materialise();
    long status = 0;
    int result = code;
    if (_curl) {
        const CURLcode rc = curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK) {
            VFS_LOGE("Failed to get curl response info, url=%s, code=%d, err=%s", LogURLHost(_state->url).c_str(), rc,
                     curl_easy_strerror(rc));
            result = rc;
            status = 0;
        }
    }
    if (result != CURLE_OK) {
        VFS_LOGE("Failed to perform curl, curl code=%d, resp:%ld err=%s", result, status,
                 curl_easy_strerror(static_cast<CURLcode>(result)));
    }
    // The answer's description, kept per thread and refilled in place: its members are made
    // once, not for every request.
    thread_local Json::Value info(Json::objectValue);
    info["curl_code"] = result;
    info["response_code"] = static_cast<int>(status);
    info["msg"] = _response;
    long long wait = 0;
    if (RetryAfterSeconds(*this, &wait)) {
        info["retry_after"] = static_cast<Json::Int64>(wait);
    } else if (Member(info, "retry_after")) {
        info.removeMember("retry_after");
    }
    const bool ok = Handler()->ParseError(info, _failOnError);
    info["msg"] = Json::Value();  // the body is not held after the call
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Request building

bool APIHandler::BuildHeaderParam(curl_slist** list) {
    const Json::Value& headers = static_cast<const Json::Value&>(_request)["header_param"];
    if (!headers.isObject()) {
        return true;
    }
    std::string line;
    for (Json::Value::const_iterator it = headers.begin(); it != headers.end(); ++it) {
        const Json::Value& v = *it;
        if (v.isNull()) {
            continue;  // left from an earlier request (see ClearDescription)
        }
        const char* nameEnd = nullptr;
        const char* name = it.memberName(&nameEnd);
        line.assign(name, static_cast<size_t>(nameEnd - name));
        line += ": ";
        const char* textBegin = nullptr;
        const char* textEnd = nullptr;
        if (v.getString(&textBegin, &textEnd)) {
            line.append(textBegin, static_cast<size_t>(textEnd - textBegin));
        } else {
            line += v.isObject() ? VJson::toString(v) : ValueText(v);
        }
        curl_slist* next = curl_slist_append(*list, line.c_str());
        if (!next) {
            return false;
        }
        *list = next;
    }
    return true;
}

std::string APIHandler::BuildParamString(const Json::Value& params) {
    std::string out;
    if (!params.isObject()) {
        return out;
    }
    for (Json::Value::const_iterator it = params.begin(); it != params.end(); ++it) {
        if (!out.empty()) {
            out += '&';
        }
        out += it.name();
        out += '=';
        out += EscapeURLString(ValueText(*it));
    }
    return out;
}

std::string APIHandler::EscapeURLString(const std::string& text) {
    char* escaped = curl_easy_escape(_curl, text.data(), static_cast<int>(text.size()));
    if (!escaped) {
        return "";
    }
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

bool APIHandler::ClassifyCancel() {
    CancelHook hook = gCancelHook;
    if (!hook || hook() == 0) {
        return false;
    }
    Materialise();
    VFS_SET_VELMERR(PLAT_ERR_CANCELLED);
    Json::Value info(Json::objectValue);
    info["curl_code"] = static_cast<int>(CURLE_ABORTED_BY_CALLBACK);
    info["response_code"] = 0;
    info["msg"] = _response;
    Handler()->ParseError(info, _failOnError);
    return true;
}

bool APIHandler::FinalSuccess(CURLcode result) {
    // A final 2xx answer is a success under every status table, so it is not classified
    // now: its record (with the body in "msg") is built when someone reads it, and only the
    // platform error number is set at once. A 202 (and anything else) is classified now.
    long status = 0;
    if (result != CURLE_OK || curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200 ||
        status >= 300 || status == 202) {
        return false;
    }
    State& st = *_state;
    st.pending = true;
    st.pendingStashed = false;
    st.pendingHeadersLive = true;
    st.pendingStatus = status;
    VFS_SET_VELMERR(PLAT_ERR_NONE);
    return true;
}

bool APIHandler::RewindBody() {
    // A form's file part is rewound by libcurl itself through the part's seek function.
    if (!_streamedBody) {
        return true;
    }
    if (!_seekFn) {
        VFS_LOGE("Cannot send the request body again: its source cannot restart");
        return false;
    }
    const int rc = _seekFn(_seekData, 0, SEEK_SET);
    if (rc != CURL_SEEKFUNC_OK) {
        VFS_LOGE("Failed to rewind the request body, code=%d", rc);
        return false;
    }
    return true;
}

namespace {

// Frees what one Process call attached to the handle, on every return.
struct ProcessScope {
    CURL* curl;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    bool headersSet = false;
    bool mimeSet = false;
    ~ProcessScope() {
        if (headersSet) {
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        }
        if (mimeSet) {
            curl_easy_setopt(curl, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
        }
        curl_slist_free_all(headers);
        curl_mime_free(mime);
    }
};

}  // namespace

bool APIHandler::Process(int n) {
    if (!_curl) {
        return false;
    }
    // A handle that was never set up, or reset since, gets its scheme lists before anything
    // is sent.
    if (!_state->protocolsSet && !ApplyProtocols()) {
        return false;
    }
    ProcessScope scope{_curl};
    // The description's members, found in one pass (null ones are absent).
    struct {
        const Json::Value* headers = nullptr;
        const Json::Value* query = nullptr;
        const Json::Value* form = nullptr;
        const Json::Value* raw = nullptr;
        const Json::Value* method = nullptr;
    } d;
    const Json::Value& req = _request;  // reads that add no members
    if (req.isObject()) {
        for (Json::Value::const_iterator it = req.begin(); it != req.end(); ++it) {
            if (it->isNull()) {
                continue;
            }
            const char* end = nullptr;
            const char* name = it.memberName(&end);
            const std::string_view key(name, static_cast<size_t>(end - name));
            const Json::Value* v = &*it;
            if (key == "header_param") {
                d.headers = v;
            } else if (key == "get_param") {
                d.query = v;
            } else if (key == "post_param") {
                d.form = v;
            } else if (key == "post_raw_param") {
                d.raw = v;
            } else if (key == "method") {
                d.method = v;
            }
        }
    }

    // 1. Headers.
    if (d.headers) {
        if (!BuildHeaderParam(&scope.headers)) {
            return false;
        }
        if (curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, scope.headers) != CURLE_OK) {
            return false;
        }
        scope.headersSet = true;
    }

    // 2. URL.
    State& st = *_state;
    if (st.url.empty()) {
        VFS_LOGE("Failed to escape url, %s", LogURLHost(st.url).c_str());
        return false;
    }
    // The target is built in one text kept between requests.
    std::string& url = st.target;
    if (st.urlNeedEscape) {
        // Clients send many requests to the same address: its escaped form is kept.
        if (st.url != st.escapedFrom || st.escapedFrom.empty()) {
            std::string escaped;
            if (!VELMVFS::Utils::CurlURLEscape(st.url, escaped)) {
                VFS_LOGE("Failed to escape url, %s", LogURLHost(st.url).c_str());
                return false;
            }
            st.escapedFrom = st.url;
            st.escaped.swap(escaped);
        }
        url.assign(st.escaped);
    } else {
        url.assign(st.url);
    }

    // 3. Query.
    if (const Json::Value* query = d.query) {
        url += (url.find('?') != std::string::npos) ? '&' : '?';
        url += BuildParamString(*query);
    }
    if (curl_easy_setopt(_curl, CURLOPT_URL, url.c_str()) != CURLE_OK) {
        return false;
    }

    // 4. Body: form fields win over a JSON body.
    bool hasBody = true;
    std::string bodyText;
    if (const Json::Value* form = d.form) {
        bodyText = BuildParamString(*form);
    } else if (const Json::Value* raw = d.raw) {
        bodyText = VJson::toString(*raw);
    } else {
        hasBody = false;
    }
    if (hasBody) {
        _state->bodySet = true;
        if (curl_easy_setopt(_curl, CURLOPT_POST, 1L) != CURLE_OK ||
            curl_easy_setopt(_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyText.size())) !=
                CURLE_OK ||
            curl_easy_setopt(_curl, CURLOPT_COPYPOSTFIELDS, bodyText.c_str()) != CURLE_OK) {
            return false;
        }
    }

    // 5. Method.
    const Json::Value* method = d.method;
    const char* methodBegin = nullptr;
    const char* methodEnd = nullptr;
    if (method && method->getString(&methodBegin, &methodEnd) && methodBegin != methodEnd) {
        _state->methodSet = true;
        const CURLcode rc = curl_easy_setopt(_curl, CURLOPT_CUSTOMREQUEST, method->asCString());
        if (rc != CURLE_OK) {
            VFS_LOGE("Failed to set custom method, code=%d, err=%s", rc, curl_easy_strerror(rc));
            return false;
        }
    }

    // 6. Multipart form: the JSON parts, then the streamed file part.
    if (_form) {
        // A form leaves libcurl's request method at multipart even once it is detached.
        _state->dirty = true;
        scope.mime = curl_mime_init(_curl);
        if (!scope.mime) {
            VFS_LOGE("Failed to add form upload, code=%d", CURLE_OUT_OF_MEMORY);
            return false;
        }
        const Json::Value& parts = _form->jsonParts;
        if (parts.isObject()) {
            for (const std::string& name : parts.getMemberNames()) {
                const std::string text = ValueText(parts[name]);
                curl_mimepart* part = curl_mime_addpart(scope.mime);
                CURLcode rc = part ? CURLE_OK : CURLE_OUT_OF_MEMORY;
                if (rc == CURLE_OK) rc = curl_mime_name(part, name.c_str());
                if (rc == CURLE_OK) rc = curl_mime_data(part, text.data(), text.size());
                if (rc == CURLE_OK) rc = curl_mime_type(part, kJsonPartType);
                if (rc != CURLE_OK) {
                    VFS_LOGE("Failed to add form upload, code=%d", rc);
                    return false;
                }
            }
        }
        if (!_form->name.empty()) {
            const XferData* src = _form->source;
            curl_mimepart* part = curl_mime_addpart(scope.mime);
            CURLcode rc = (part && src && src->callback) ? CURLE_OK : CURLE_BAD_FUNCTION_ARGUMENT;
            if (rc == CURLE_OK) rc = curl_mime_name(part, _form->name.c_str());
            if (rc == CURLE_OK) rc = curl_mime_filename(part, "file");
            if (rc == CURLE_OK) rc = curl_mime_type(part, "application/octet-stream");
            if (rc == CURLE_OK) {
                rc = curl_mime_data_cb(part, static_cast<curl_off_t>(_form->contentLength), src->callback, src->seek,
                                       nullptr, src->userdata);
            }
            if (rc != CURLE_OK) {
                VFS_LOGE("Failed to add form upload, code=%d", rc);
                return false;
            }
        }
        const CURLcode rc = curl_easy_setopt(_curl, CURLOPT_MIMEPOST, scope.mime);
        if (rc != CURLE_OK) {
            VFS_LOGE("Failed to set http post, code=%d, err=%s", rc, curl_easy_strerror(rc));
            return false;
        }
        scope.mimeSet = true;
    }

    // 7. Attempts.
    const int attempts = (n < 0 ? 0 : n) + 1;
    CURLcode rc = curl_easy_setopt(_curl, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
    if (rc != CURLE_OK) {
        VFS_LOGE("Failed to set return value=%d, err=%s", rc, curl_easy_strerror(rc));
    }
    for (int k = 1; k <= attempts; ++k) {
        if (k > 1 && ClassifyCancel()) {
            return false;
        }
        // A body that an earlier send (an earlier attempt, or an earlier Process call such as
        // the resend after a refreshed token) has read starts again from its first byte.
        if ((k > 1 || _bodyConsumed) && !RewindBody()) {
            return false;
        }
        ClearResponse();
        _state->pendingHeadersLive = false;
        _bodyConsumed = _streamedBody;
        _state->fold = FoldGuardState();
        const CURLcode result = curl_easy_perform(_curl);
        _respHeadersValid = true;
        if (_state->fold.refused) {
            VFS_LOGE("Refused an answer whose header block starts with a folded line, url: %s",
                     LogURLHost(url).c_str());
        }
        if (FinalSuccess(result)) {
            return true;
        }
        if (ParseCurlError(result)) {
            return true;
        }
        if (!IsNeedRetry()) {
            return false;
        }
        if ((result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_RESOLVE_HOST) && k == 3) {
            _state->dirty = true;
            rc = curl_easy_setopt(_curl, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
            if (rc != CURLE_OK) {
                VFS_LOGE("Failed to set return value=%d, err=%s", rc, curl_easy_strerror(rc));
            }
        }
        if (result == CURLE_FTP_WEIRD_PASV_REPLY) {
            _state->dirty = true;
            rc = curl_easy_setopt(_curl, CURLOPT_FTPPORT, "-");
            if (rc != CURLE_OK) {
                VFS_LOGE("Failed to set return value=%d, err=%s", rc, curl_easy_strerror(rc));
            }
        }
        VFS_LOGE("Retry times: %d/%d, err: %d, url: %s", k, attempts, result, LogURLHost(url).c_str());
        if (ClassifyCancel()) {
            return false;
        }
        const unsigned int wait = GetRetrySleepTime();
        if (!gCancelHook) {
            VELMVFS::Utils::SleepFor(static_cast<double>(wait));
        } else {
            // A transfer that can be cancelled is asked again every second of a long wait.
            for (unsigned int s = 0; s < wait; ++s) {
                if (ClassifyCancel()) {
                    return false;
                }
                VELMVFS::Utils::SleepFor(1.0);
            }
        }
        if (k == attempts) {
            return false;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Transfer options

bool APIHandler::SetWriteFunAndData(curl_write_callback fn, void* data) {
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    if (fn) {
        API_SETOPT(CURLOPT_WRITEFUNCTION, fn);
    }
    if (data) {
        API_SETOPT(CURLOPT_WRITEDATA, data);
    }
    return true;
}

bool APIHandler::SetReadFunAndData(curl_read_callback fn, void* data) {
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    if (fn) {
        API_SETOPT(CURLOPT_READFUNCTION, fn);
        _streamedBody = true;
        _bodyConsumed = false;
    }
    if (data) {
        API_SETOPT(CURLOPT_READDATA, data);
    }
    return true;
}

bool APIHandler::SetSeekFunAndData(curl_seek_callback fn, void* data) {
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    API_SETOPT(CURLOPT_SEEKFUNCTION, fn);
    API_SETOPT(CURLOPT_SEEKDATA, data);
    _seekFn = fn;
    _seekData = data;
    return true;
}

bool APIHandler::SetHeaderFunAndData(curl_write_callback fn, void* data) {
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    if (fn) {
        API_SETOPT(CURLOPT_HEADERFUNCTION, fn);
    }
    if (data) {
        API_SETOPT(CURLOPT_HEADERDATA, data);
    }
    return true;
}

bool APIHandler::SetUploadOpt(bool muted) {
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    API_SETOPT(CURLOPT_UPLOAD, 1L);
    if (muted) {
        API_SETOPT(CURLOPT_WRITEFUNCTION, &APIHandler::MutedWriteCallback);
    } else {
        API_SETOPT(CURLOPT_WRITEFUNCTION, &APIHandler::WriteToStrBuf);
        API_SETOPT(CURLOPT_WRITEDATA, &_response);
    }
    return true;
}

bool APIHandler::SetUploadSize(long long size) {
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    API_SETOPT(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    return true;
}

bool APIHandler::SetRange(const std::string& range) {
    if (range.empty()) {
        return true;
    }
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    API_SETOPT(CURLOPT_RANGE, range.c_str());
    return true;
}

bool APIHandler::SetNoBody(bool on) {
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    API_SETOPT(CURLOPT_NOBODY, on ? 1L : 0L);
    return true;
}

bool APIHandler::SetShareCurlHandler(void* share) {
    if (!_curl || !share) {
        VFS_LOGE("curl handler or share handler is null");
        return false;
    }
    _share = share;
    return true;
}

// ---------------------------------------------------------------------------------------------
// File-server options

bool APIHandler::SetUserPwOpt(const std::string& user, const std::string& password, unsigned long authKind) {
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    API_SETOPT(CURLOPT_HTTPAUTH, static_cast<long>(authKind));
    API_SETOPT(CURLOPT_USERNAME, user.c_str());
    API_SETOPT(CURLOPT_PASSWORD, password.c_str());
    return true;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the exported signature takes the text by value
bool APIHandler::SetCodePage(std::string codePage, curl_slist** quote) {
    (void)codePage;
    if (!quote || !*quote) {
        return true;
    }
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    API_SETOPT(CURLOPT_QUOTE, *quote);
    return true;
}

bool APIHandler::SetFTPEPSV(bool on) {
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    API_SETOPT(CURLOPT_FTP_USE_EPSV, on ? 1L : 0L);
    return true;
}

bool APIHandler::SetFTPCWD(bool single) {
    if (!_curl) {
        return false;
    }
    _state->dirty = true;
    API_SETOPT(CURLOPT_FTP_FILEMETHOD, static_cast<long>(single ? CURLFTPMETHOD_SINGLECWD : CURLFTPMETHOD_MULTICWD));
    return true;
}

#undef API_SETOPT

void APIHandler::SetSSLOpt(const std::string& url) {
    if (!_curl) {
        return;
    }
    _state->dirty = true;
    const std::string::size_type scheme = url.find("://");
    if (scheme == std::string::npos) {
        return;
    }
    const std::string::size_type from = scheme + 3;
    const std::string::size_type slash = url.find('/', from);
    const std::string authority = url.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    const std::string entry = VELMVFS::Utils::GetCertPathFromURL(authority);

    auto set = [&](CURLoption opt, auto value, const char* name) {
        const CURLcode rc = curl_easy_setopt(_curl, opt, value);
        if (rc != CURLE_OK) {
            VFS_LOGE("Failed to set curl opt %s error:(%d)%s", name, rc, curl_easy_strerror(rc));
        }
    };

    char* pinned = nullptr;
    if (!entry.empty() && !VELMVFS::Utils::isTrustRootCA(entry.c_str())) {
        pinned = VELMVFS::Utils::GetCertData(entry.c_str());
    }
    if (!pinned) {
        // The system CAs decide: the host has a link entry, or no pinned certificate at all.
        set(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
        set(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
        set(CURLOPT_CAPATH, VELMVFS::Paths::kSystemCABundle, "CURLOPT_CAPATH");
    } else {
        // The certificate the user accepted for this server is checked in the handshake.
        free(_certData);
        _certData = pinned;
        set(CURLOPT_SSL_VERIFYPEER, 0L, "CURLOPT_SSL_VERIFYPEER");
        set(CURLOPT_SSL_VERIFYHOST, 0L, "CURLOPT_SSL_VERIFYHOST");
        set(CURLOPT_SSL_CTX_FUNCTION, &PinnedCertCtx, "CURLOPT_SSL_CTX_FUNCTION");
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(_certData), "CURLOPT_SSL_CTX_DATA");
    }
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1), "CURLOPT_SSLVERSION");
}

void APIHandler::SetVFSURL(const std::string& url) {
    std::string converted;
    if (!VELMVFS::Utils::ConvDavProtocol(url, converted)) {
        VFS_LOGE("Failed to convert protocol %s", LogSafeURL(url).c_str());
        return;
    }
    if (!_curl) {
        return;
    }
    _state->dirty = true;
    if (url.find("davs://") != std::string::npos) {
        SetSSLOpt(url);
    }
    if (StartsWith(url, "sftp://")) {
        // The host key must be listed in the user's known_hosts; a missing file lets no
        // server pass.
        char path[256];
        snprintf(path, sizeof(path), VELMVFS::Paths::kKnownHostsFmt, VELMVFS::GetActorUID());
        const CURLcode rc = curl_easy_setopt(_curl, CURLOPT_SSH_KNOWNHOSTS, path);
        if (rc != CURLE_OK) {
            VFS_LOGE("Failed to set curl opt error:(%d)%s", rc, curl_easy_strerror(rc));
        }
    }
    if (StartsWith(url, "ftp://") || StartsWith(url, "ftps://") || StartsWith(url, "sftp://")) {
        const CURLcode rc = curl_easy_setopt(_curl, CURLOPT_PROXY, "");
        if (rc != CURLE_OK) {
            VFS_LOGE("Failed to set curl opt error:(%d)%s", rc, curl_easy_strerror(rc));
            ParseCurlError(rc);
            return;
        }
    }
    _state->url.assign(converted);
}

// ---------------------------------------------------------------------------------------------
// libcurl callbacks

size_t APIHandler::WriteToStrBuf(char* data, size_t size, size_t count, std::string* out) {
    const size_t n = size * count;
    if (out && n) {
        out->append(data, n);
    }
    return n;
}

size_t APIHandler::MutedWriteCallback(void*, size_t size, size_t count, void*) {
    return size * count;
}

size_t APIHandler::WriteHeaderToJsonValue(char* data, size_t size, size_t count, Json::Value* headers) {
    const size_t n = size * count;
    if (!headers || !data) {
        return n;
    }
    std::string line(data, n);
    const std::string::size_type colon = line.find(':');
    if (colon == std::string::npos) {
        return n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    std::string::size_type from = colon + 1;
    while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) {
        ++from;
    }
    const std::string value = from < line.size() ? line.substr(from) : std::string();
    (*headers)[CanonicalHeaderName(line.substr(0, colon))] = value;
    return n;
}

int APIHandler::WriteToDebugStr(CURL*, curl_infotype type, char* data, size_t size, std::string* out) {
    if (!out) {
        return 0;
    }
    switch (type) {
        case CURLINFO_TEXT:
            out->append(data, size);
            break;
        case CURLINFO_HEADER_IN:
            out->append("<= Recv header");
            break;
        case CURLINFO_HEADER_OUT:
            out->append("=> Send header");
            break;
        case CURLINFO_DATA_IN:
            out->append("<= Recv data");
            break;
        case CURLINFO_DATA_OUT:
            out->append("=> Send data");
            break;
        default:
            return 0;
    }
    out->append("\n");
    return 0;
}

}  // namespace VELMCloud
