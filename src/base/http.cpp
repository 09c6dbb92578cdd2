/*
 * Runs one HTTP exchange per call on libcurl, and escapes and unescapes query text. HttpDo sets up
 * an easy handle from the request, dials a connection first if asked to, and hands the handle to
 * perform, which drives it until it finishes or the context ends. Meanwhile libcurl calls the
 * callbacks, which share one Transfer on HttpDo's stack: they fill in the response, enforce the
 * size limit and leave flags behind. libcurl itself returns only a code, so HttpDo combines it
 * with those flags, and the order of its tests decides which error is reported.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stop_token>

#include "base/curl_loader.h"
#include "base/env.h"
#include "base/file.h"
#include "base/proxy.h"
#include "base/tls.h"

namespace zemko::base {

namespace {

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Transfer {
  const Context* ctx;
  const HttpRequest* req;
  HttpResponse* resp;
  CURL* curl;
  bool headers_sent = false;
  bool aborted_by_reader = false;
  bool status_seen = false;  // the answer's status line has arrived
  bool too_large = false;    // the answer went past max_body
  size_t received = 0;       // body bytes handed over, after decompression
  DialedConn* dialed = nullptr;
  std::optional<Error> dial_error;
  std::optional<Error> body_error;
  TlsClientSettings tls;
  std::optional<Error> tls_error;

  // Reports status and headers once: before the first body bytes or, for an answer without a body,
  // from HttpDo after success. By then onHeader has dropped the headers of any interim answer.
  void announce() {
    if (headers_sent) return;
    headers_sent = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp->status);
    if (req->on_headers) req->on_headers(resp->status, resp->headers);
  }
};

// Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR, so each
// refusal sets its own flag first to tell them apart.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->announce();
  // Compares with the room left instead of adding, so no sum can overflow. With max_body 100 and
  // 90 received, 10 more bytes fit; 11 are refused, and none of that chunk is handed on. A
  // max_body of 0 means no limit.
  if (t->req->max_body > 0 && len > t->req->max_body - std::min(t->received, t->req->max_body)) {
    t->too_large = true;
    return 0;
  }
  t->received += len;
  if (t->req->on_body) {
    if (!t->req->on_body(std::string_view(data, len))) {
      t->aborted_by_reader = true;
      return 0;
    }
  } else {
    t->resp->body.append(data, len);
  }
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->status_seen = true;
    t->resp->headers.clear();  // a new response (after 100 Continue or a redirect)
    return len;
  }
  // Splitting at the first colon keeps a value such as "localhost:80" whole. The blank line that
  // ends the headers has no colon and is skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                  std::string(TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->req->body_source(buf, size * n);
  if (!got) {
    t->body_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// A dialed connection is joined to the transport's connection once that is made.
int onPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  auto ok = t->dialed->Accept();
  if (!ok) {
    t->dial_error = ok.error();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Also bounds the answer as it arrives, before any decompression: a compressed answer that
// expands to little could otherwise stream on until the time limit.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->max_body > 0 && static_cast<size_t>(dlnow) > t->req->max_body) {
    // A non-zero return gives CURLE_ABORTED_BY_CALLBACK for a large answer and for an ended
    // context alike; this flag tells them apart.
    t->too_large = true;
    return 1;
  }
  return t->ctx->Done() ? 1 : 0;
}

// Every TLS connection of an exchange is set up by the shared TLS set-up, not by libcurl's own
// defaults, so that the engine's upgraded connections and its plain requests trust the same roots.
CURLcode onSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (auto ok = ConfigureTlsClient(static_cast<SSL_CTX*>(ssl_ctx), t->tls); !ok) {
    t->tls_error = ok.error();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

std::string operationName(const std::string& m) {
  // The operation is named with only its first letter in upper case: "Get", "Post".
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(m[i]))
                                    : std::tolower(static_cast<unsigned char>(m[i])));
  }
  return out;
}

// Runs the transfer on a multi handle, so that cancelling the context wakes the wait at once:
// an easy transfer looks at its progress callback only about once a second while nothing
// arrives (a connection attempt, a daemon that is busy building).
CURLcode perform(const Context& ctx, CURL* c) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  {
    // The callback may run on the thread that requests the stop, and curl_multi_wakeup is made to
    // be called from another thread. The inner scope ends before the multi handle is cleaned up,
    // and the destructor of wake waits for a callback in progress, so the wake-up cannot reach a
    // freed handle.
    std::stop_callback wake(ctx.token(), [m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      bool done = false;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
        if (m->msg == CURLMSG_DONE) {
          rc = m->data.result;
          done = true;
        }
      }
      // Tested before the context, so a transfer that has finished keeps its result even when a
      // cancel arrives at the same moment.
      if (done || running == 0) break;
      if (ctx.Done()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Waits for socket activity, a wake-up or at most 100 ms, so the Done test above is repeated
      // even if the context ends without a stop request.
      if (curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  return rc;
}

}  // namespace

// Names are compared without regard to case, as HTTP requires. The first match wins, and a missing
// header reads the same as an empty one.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

// An answer with any status, 404 or 500 included, counts as success, since CURLOPT_FAILONERROR is
// not set; an Error means the exchange itself failed. The request must stay unchanged until the
// call returns, because libcurl reads from its memory.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req) {
  globalInit();
  const std::string op = fmt::format("{} \"{}\"", operationName(req.method), req.url);
  if (auto e = ctx.Err())
    return Fail(Error::WithPayload(fmt::format("{}: {}", op, *e), NetworkError{e->message()}, &*e));

  // Released after the transfer that uses them.
  std::unique_ptr<DialedConn> dialed;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    const std::string why = CurlLoadError().empty() ? "cannot create transfer" : CurlLoadError();
    return Fail(Error::WithPayload(op + ": " + why, NetworkError{"init"}));
  }
  HttpResponse resp;
  Transfer t{&ctx, &req, &resp, curl.get()};
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (req.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // The shorter of the request's timeout and the context's remaining time applies: with a timeout
  // of 30000 ms and 5000 ms left, 5000 replaces the value set above.
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
    // libcurl reads 0 as no time limit, so a deadline already past becomes 1 ms.
    if (left < 1) left = 1;
    if (req.timeout.count() == 0 || left < req.timeout.count())
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  // Lets libcurl refuse at once when the answer declares its length; otherwise onProgress and
  // onWrite apply the limit.
  if (req.max_body > 0) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  }
  // The proxy is chosen here, not by libcurl's own reading of the environment: a unix socket or a
  // dialed connection never goes through one, and neither does this machine.
  const std::string proxy = req.unix_socket.empty() && !req.dial
                                ? ProxyFor(ProxySettingsFromEnv(), req.url)
                                : std::string();
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!req.unix_socket.empty())
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  t.tls = TlsClientSettings{req.ca_file, req.cert_file, req.key_file, req.verify_peer};
  // libcurl loads no roots of its own: the set-up above chooses them. A cached store would outlive
  // a change of SSL_CERT_FILE between exchanges.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  if (!req.verify_peer) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // With only a custom method name, libcurl would wait for a body that a HEAD answer does not
    // have.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body_source) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // Large reads keep the sending side's system calls few when the body is a whole build context.
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    // CURLOPT_UPLOAD switches the method to PUT, so the requested one is named after it.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.send_body || !req.body.empty()) {
    // libcurl keeps the pointer and does not copy the body. This option also turns the request
    // into a POST, so other methods are named again below. send_body lets an empty body be sent
    // too.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (req.dial) {
    auto d = req.dial(ctx);
    if (!d) {
      return Fail(Error::WithPayload(fmt::format("{}: {}", op, d.error()),
                                     NetworkError{d.error().message()}, &d.error()));
    }
    dialed = std::move(*d);
    t.dialed = dialed.get();
    // Replaces a unix_socket path set above. onPrereq runs once libcurl has connected to this
    // path, before the request is sent.
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, dialed->SocketPath().c_str());
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }

  curl_slist* list = nullptr;
  bool has_expect = false;
  for (const auto& [k, v] : req.headers) {
    list = curl_slist_append(list, fmt::format("{}: {}", k, v).c_str());
    if (k == "Expect") has_expect = true;
  }
  // A name with nothing after the colon removes a header libcurl would add by itself, here
  // "Expect: 100-continue", which can hold back a body while the server's interim answer is
  // awaited.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list,
                                                                          curl_slist_free_all);
  // libcurl does not copy the list, so header_list has to own it until perform has returned.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = perform(ctx, c);
  if (rc == CURLE_OK) {
    t.announce();
    return resp;
  }
  // Tested first, because the size limit can end the transfer with the same codes as a cancel or a
  // reader that stops.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    std::string detail = fmt::format("answer larger than {}", LimitText(req.max_body));
    return Fail(Error::WithPayload(fmt::format("{}: {}", op, detail), NetworkError{detail}));
  }
  // A reader that returns false ends the exchange on purpose; Canceled is attached as the cause,
  // so Error::is can find it.
  if (rc == CURLE_WRITE_ERROR && t.aborted_by_reader) {
    const Error& e = Canceled();
    return Fail(Error::WithPayload(fmt::format("{}: {}", op, e), NetworkError{e.message()}, &e));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.Done()) {
    Error e = ctx.Err().value_or(Canceled());
    return Fail(Error::WithPayload(fmt::format("{}: {}", op, e), NetworkError{e.message()}, &e));
  }
  if (t.body_error)
    return Fail(Error::Wrap(fmt::format("{}: {}", op, *t.body_error), *t.body_error));
  if (t.tls_error) {
    return Fail(Error::WithPayload(fmt::format("{}: {}", op, *t.tls_error),
                                   NetworkError{t.tls_error->message()}, &*t.tls_error));
  }
  if (t.dial_error) {
    return Fail(Error::WithPayload(fmt::format("{}: {}", op, *t.dial_error),
                                   NetworkError{t.dial_error->message()}, &*t.dial_error));
  }
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  if (dialed) {
    if (std::string why = dialed->Diagnostics(); !why.empty()) detail += ": " + why;
  }
  bool timeout = rc == CURLE_OPERATION_TIMEDOUT;
  // The timer may have come from the context's deadline; once that has passed, the error is
  // DeadlineExceeded instead of the request's own limit.
  if (timeout && ctx.deadline() && Clock::now() >= *ctx.deadline()) {
    const Error& e = DeadlineExceeded();
    return Fail(
        Error::WithPayload(fmt::format("{}: {}", op, e), NetworkError{e.message(), true}, &e));
  }
  // The limit is rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 200 ms
  // gives 1 rather than 0.
  if (timeout) {
    // The limit covers the whole exchange; say which part of it ran out.
    std::string limit = req.timeout.count() > 0
                            ? fmt::format(" within {}s", (req.timeout.count() + 999) / 1000)
                            : std::string();
    std::string where = !t.status_seen ? "awaiting the answer's headers"
                        : t.received == 0
                            ? "awaiting the answer's body"
                            : fmt::format("body still arriving after {} bytes", t.received);
    detail = fmt::format("no complete answer{} ({})", limit, where);
  }
  // With a dialed connection, the connect that failed was to its local socket path, so it is not
  // marked as refused.
  const bool refused = rc == CURLE_COULDNT_CONNECT && !dialed;
  return Fail(Error::WithPayload(fmt::format("{}: {}", op, detail),
                                 NetworkError{detail, timeout, refused}));
}

// Works byte by byte, so a character of several bytes gives several escapes: é in UTF-8 is C3 A9
// and becomes "%C3%A9". A space becomes "+".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reverses QueryEscape, with nullopt for a % that lacks two hex digits: "a%4" fails at i = 1,
// since 1 + 2 reaches the size of 3.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      // The test above lets only two hex digits through, so std::stoi cannot throw here.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zemko::base
