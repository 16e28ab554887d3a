#include "pkg/httpc/httpc.hpp"

#include <curl/curl.h>

#include <mutex>

namespace zelvorant::httpc {

namespace {

std::once_flag g_global_init;

// curl sends header lines as given, so a CR or LF inside a value would start a header of the caller's
// text (or a second request); such headers are refused, and the value is never echoed (it may be a token).
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == '<' || c == '>' || c == '@' || c == ',' ||
        c == ';' || c == '\\' || c == '"' || c == '/' || c == '[' || c == ']' || c == '?' || c == '=' || c == '{' ||
        c == '}')
      return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string methodWord(const std::string& m) {
  // Go spells transport errors with the method capitalised only on its first letter.
  std::string out = core::ToLowerASCII(m);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// Lives as long as the call; the Context's hook reaches the multi handle only through it, so a
// hook that fires during clean-up never touches a freed handle.
struct WakeTarget {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

struct CallState {
  const Request* req = nullptr;
  Response* resp = nullptr;
  CURL* easy = nullptr;
  size_t kept = 0;
  bool status_known = false;
  bool stopped_by_reader = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (core::HasPrefix(line, "HTTP/")) {
    st->resp->headers.clear();  // a new head (redirect, 100-continue) replaces the earlier one
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = core::ToLowerASCII(line.substr(0, colon));
    std::string value(core::TrimSpace(line.substr(colon + 1)));
    st->resp->headers.emplace_back(std::move(name), std::move(value));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  size_t len = size * n;
  if (!st->status_known) {
    long code = 0;
    curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
    st->resp->status = static_cast<int>(code);
    st->status_known = true;
  }
  size_t room = st->req->max_body - st->kept;
  size_t take = len < room ? len : room;
  if (take > 0) {
    st->kept += take;
    if (st->req->on_body) {
      if (!st->req->on_body(st->resp->status, std::string_view(data, take))) {
        st->stopped_by_reader = true;
        return 0;
      }
    } else {
      st->resp->body.append(data, take);
    }
  }
  if (take < len || st->kept >= st->req->max_body) {
    st->resp->capped = true;
    return take < len ? 0 : len;  // returning short aborts the transfer: the rest is never read
  }
  return len;
}

}  // namespace

struct Client::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

Client::Client() : shared_(std::make_unique<Shared>()) {
  std::call_once(g_global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

Client::~Client() { curl_share_cleanup(shared_->share); }

core::Result<Response> Client::Do(const core::ContextPtr& ctx, const Request& req) {
  const std::string prefix = methodWord(req.method) + " " + core::Quote(req.url) + ": ";
  if (ctx && ctx->Done()) {
    core::Error e = ctx->Err();
    return core::Error::Wrap(prefix + e.message(), e, e.kind());
  }
  for (const auto& [k, v] : req.headers) {
    if (!validHeaderName(k)) return core::Error::New(prefix + "invalid header field name " + core::Quote(k));
    if (!validHeaderValue(v)) return core::Error::New(prefix + "invalid header field value for " + core::Quote(k));
  }
  Response resp;
  CallState st;
  st.req = &req;
  st.resp = &resp;
  CURL* easy = curl_easy_init();
  st.easy = easy;
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  if (req.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms < 1 ? 1 : ms));
  }
  curl_slist* headers = nullptr;
  // curl adds "Expect: 100-continue" to larger bodies, which costs a round trip; Go never sends it.
  headers = curl_slist_append(headers, "Expect:");
  // "Name:" would tell curl to drop the header; "Name;" is how it sends one with an empty value.
  for (const auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  auto target = std::make_shared<WakeTarget>();
  target->multi = multi;
  uint64_t hook = 0;
  if (ctx) {
    hook = ctx->AddDoneHook([target] {
      std::lock_guard lock(target->mu);
      if (target->multi) curl_multi_wakeup(target->multi);
    });
  }

  CURLcode result = CURLE_OK;
  bool ctx_ended = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (ctx && ctx->Done()) {
      ctx_ended = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  if (ctx) ctx->RemoveDoneHook(hook);
  {
    std::lock_guard lock(target->mu);
    target->multi = nullptr;
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (code > 0) resp.status = static_cast<int>(code);
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  core::Error err;
  if (ctx_ended) {
    core::Error e = ctx->Err();
    err = core::Error::Wrap(prefix + e.message(), e, e.kind());
  } else if (result == CURLE_OPERATION_TIMEDOUT) {
    err = core::Error::Wrap(prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                            core::Error::DeadlineExceeded(), core::ErrorKind::kDeadlineExceeded);
  } else if (result == CURLE_WRITE_ERROR && (resp.capped || st.stopped_by_reader)) {
    // Stopped on purpose: the cap was reached or the reader had enough.
  } else if (result != CURLE_OK) {
    // No answer came (no connection, a broken one, a failed handshake): the peer is unreachable.
    err = core::Error::New(prefix + (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result))),
                           core::ErrorKind::kUnreachable);
  }
  if (err.ok()) return resp;
  if (resp.status > 0 && (st.status_known || result != CURLE_COULDNT_CONNECT)) {
    // The head arrived: the failure belongs to the body.
    if (resp.status > 0 && code > 0) {
      resp.body_error = err;
      return resp;
    }
  }
  return err;
}

Client& DefaultClient() {
  static Client* client = new Client();  // shared by every package for the life of the process
  return *client;
}

}  // namespace zelvorant::httpc
