/*
 * Sends one HTTP request through libcurl and returns a response whose body is still to be read.
 * send() makes a CurlResponse, which puts one easy handle into a multi handle of its own and
 * drives it until the final head is in. After that the transfer advances only inside read(), which
 * runs libcurl on the calling thread; the callbacks fill a buffer that read() empties. Calls have
 * in common the table of libcurl functions, the replaceable transport and, on one thread, the stop
 * flag in force.
 */
#include "sync/wire/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "base/dynlib.hpp"

inline namespace quorvel {
namespace sync::wire::http {
namespace {

// libcurl (with its TLS, HTTP/2, Kerberos, LDAP and SSH libraries) is opened
// on the first request: only the commands that talk to the relay need it.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_easy_strerror) easy_strerror;
};

// The table is filled once, by the first call that gets past the open, and other threads wait for
// it. A failed open is tried again on the next request, while a missing symbol or a failed global
// start is remembered for the life of the process.
base::Result<const CurlApi*> curl_api() {
  auto lib = base::dynlib::Library::open(QUORVEL_CURL_SONAME, "the relay client");
  if (!lib.ok()) return lib.take_error();
  static const base::Result<CurlApi> loaded = [&]() -> base::Result<CurlApi> {
    CurlApi api{};
    lib->bind(api.global_init, "curl_global_init");
    lib->bind(api.easy_init, "curl_easy_init");
    lib->bind(api.multi_init, "curl_multi_init");
    lib->bind(api.multi_remove_handle, "curl_multi_remove_handle");
    lib->bind(api.easy_cleanup, "curl_easy_cleanup");
    lib->bind(api.multi_cleanup, "curl_multi_cleanup");
    lib->bind(api.slist_free_all, "curl_slist_free_all");
    lib->bind(api.easy_setopt, "curl_easy_setopt");
    lib->bind(api.multi_add_handle, "curl_multi_add_handle");
    lib->bind(api.slist_append, "curl_slist_append");
    lib->bind(api.easy_getinfo, "curl_easy_getinfo");
    lib->bind(api.multi_perform, "curl_multi_perform");
    lib->bind(api.multi_strerror, "curl_multi_strerror");
    lib->bind(api.multi_info_read, "curl_multi_info_read");
    lib->bind(api.multi_poll, "curl_multi_poll");
    lib->bind(api.easy_strerror, "curl_easy_strerror");
    QV_TRY(lib->status());
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return base::err("libcurl could not start");
    return api;
  }();
  if (!loaded.ok()) return loaded.take_error();
  return &*loaded;
}

// curl's texts carry host names and ports, never a query; strip one anyway,
// since the live stream's query holds its signature.
std::string scrub(std::string text, const std::string& url) {
  const auto q = url.find('?');
  if (q != std::string::npos) {
    const std::string query = url.substr(q + 1);
    if (!query.empty()) {
      for (auto p = text.find(query); p != std::string::npos; p = text.find(query)) text.replace(p, query.size(), "…");
    }
    const std::string path_q = url.substr(0, q);
    for (auto p = text.find(url); p != std::string::npos; p = text.find(url)) text.replace(p, url.size(), path_q);
  }
  return text;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Owns one transfer from set-up to clean-up, in the order ok(), setup(), wait_head(), then read()
// as often as needed. libcurl holds the addresses of this object and of error_, so the object must
// stay where it was made; send() moves only the pointer to it.
class CurlResponse final : public Response {
 public:
  explicit CurlResponse(const CurlApi& c) : c_(c) {
    easy_ = c_.easy_init();
    multi_ = c_.multi_init();
    error_[0] = 0;
  }
  ~CurlResponse() override {
    // The easy handle must leave the multi handle before either is cleaned up, and the header list
    // goes last because the easy handle refers to it.
    if (multi_ && easy_ && added_) c_.multi_remove_handle(multi_, easy_);
    if (easy_) c_.easy_cleanup(easy_);
    if (multi_) c_.multi_cleanup(multi_);
    if (headers_list_) c_.slist_free_all(headers_list_);
  }

  bool ok() const { return easy_ && multi_; }

  std::string setup(const Request& r, const Options& o) {
    url_ = r.url;
    CURL* e = easy_;
    c_.easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
    c_.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    c_.easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // An https URL gets https alone, even on a loopback host, so no redirect can take it down to
    // plain http. Only the start of the URL is tested for the scheme.
    const bool loopback_http = r.url.rfind("http://", 0) == 0 && is_loopback_url(r.url);
    const char* protocols = loopback_http ? "http,https" : "https";
    c_.easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    c_.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    c_.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    c_.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca = tuning().ca_file;
    if (!ca.empty()) c_.easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    // on_header() needs this too: when redirects are not followed, a 302 is the final answer and
    // its head must be handed out.
    follow_ = o.max_redirects > 0;
    c_.easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow_ ? 1L : 0L);
    c_.easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
    if (o.connect_timeout) c_.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
    if (o.keepalive) {
      c_.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      c_.easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive->count()));
      c_.easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive->count()));
    }
    bool has_accept = false;
    for (const Header& h : r.headers) {
      if (!append_header(h.name + ": " + h.value)) return "out of memory";
      has_accept = has_accept || strcasecmp(h.name.c_str(), "accept") == 0;
    }
    // Each call sends the headers it names and no others: libcurl's default
    // "Accept: */*" goes unless the call gives an Accept of its own.
    if (!has_accept && !append_header("Accept:")) return "out of memory";
    if (headers_list_) c_.easy_setopt(e, CURLOPT_HTTPHEADER, headers_list_);
    if (r.method == "GET") {
      c_.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST" || r.method == "PUT") {
      c_.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      // libcurl keeps this pointer without copying the bytes. An empty body is passed as ""
      // because a null pointer would make libcurl ask a read callback for the data. The explicit
      // size lets a body contain zero bytes.
      c_.easy_setopt(e, CURLOPT_POSTFIELDS, r.body.empty() ? "" : reinterpret_cast<const char*>(r.body.data()));
      // POSTFIELDS has made this a POST; the custom request replaces just the method word, and the
      // body is sent the same way.
      if (r.method == "PUT") c_.easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    } else {
      c_.easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    c_.easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    c_.easy_setopt(e, CURLOPT_HEADERDATA, this);
    c_.easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
    c_.easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (c_.multi_add_handle(multi_, easy_) != CURLM_OK) return "could not start the transfer";
    added_ = true;
    return {};
  }

  // One more line of the headers the handle sends (freed with the handle).
  bool append_header(const std::string& line) {
    // A failed append returns null and leaves the old list intact, so headers_list_ changes only
    // on success and the destructor can still free it.
    curl_slist* next = c_.slist_append(headers_list_, line.c_str());
    if (!next) return false;
    headers_list_ = next;
    return true;
  }

  // Drives the transfer until the final head, the end or the deadline.
  std::string wait_head(Clock::time_point deadline, bool bounded, const std::atomic<bool>* stop) {
    // Each round moves the transfer first and checks the limits afterwards, so a head that has
    // arrived wins over a stop or deadline seen in the same round. head_done_ is tested before
    // done_: if the head came and the transfer then failed, the head is returned and read()
    // reports the failure.
    for (;;) {
      const std::string err = step();
      if (!err.empty()) return err;
      if (head_done_) return {};
      if (done_) {
        if (result_ != CURLE_OK) return error_text();
        head_done_ = true;
        return {};
      }
      if (stop && stop->load()) return "stopped";
      const auto now = Clock::now();
      if (bounded && now >= deadline) return "operation timed out before the response head arrived";
      poll(bounded ? deadline : now + tuning().stop_poll, stop != nullptr);
    }
  }

  uint16_t status() const override { return status_; }
  const std::vector<Header>& headers() const override { return final_headers_; }
  std::optional<uint64_t> content_length() const override {
    curl_off_t cl = -1;
    if (c_.easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) != CURLE_OK || cl < 0) return std::nullopt;
    return static_cast<uint64_t>(cl);
  }

  ReadResult read(uint8_t* out, std::size_t cap, Clock::time_point deadline, const std::atomic<bool>* stop) override {
    // The flag given to send() in Options is not kept for the body; a read watches its own
    // argument or else this thread's scope.
    if (!stop) stop = ScopedStop::current();
    for (;;) {
      // Buffered bytes go out before an error, a stop or a passed deadline is reported, so nothing
      // received is lost. With 100 bytes held and a cap of 60, two calls return 60 and then 40.
      if (pos_ < pending_.size()) {
        const std::size_t n = std::min(cap, pending_.size() - pos_);
        std::memcpy(out, pending_.data() + pos_, n);
        pos_ += n;
        if (pos_ == pending_.size()) {
          pending_.clear();
          pos_ = 0;
        }
        return {ReadResult::Kind::Data, n, {}};
      }
      if (done_) {
        if (result_ != CURLE_OK) return {ReadResult::Kind::Error, 0, error_text()};
        return {ReadResult::Kind::End, 0, {}};
      }
      if (stop && stop->load()) return {ReadResult::Kind::Stopped, 0, {}};
      if (Clock::now() >= deadline) {
        return {ReadResult::Kind::TimedOut, 0, "operation timed out while reading the response body"};
      }
      poll(deadline, stop != nullptr);
      const std::string err = step();
      if (!err.empty()) return {ReadResult::Kind::Error, 0, err};
    }
  }

 private:
  // Runs libcurl as far as it can go without waiting; the callbacks run inside this call. The
  // returned text is for a failure of the multi handle itself, while the transfer's own outcome
  // goes into done_ and result_.
  std::string step() {
    int running = 0;
    const CURLMcode mc = c_.multi_perform(multi_, &running);
    if (mc != CURLM_OK) return c_.multi_strerror(mc);
    int left = 0;
    while (CURLMsg* m = c_.multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        done_ = true;
        result_ = m->data.result;
        // A transfer can succeed without on_header() having settled on a final head; the last
        // status and header block then stand for it.
        if (result_ == CURLE_OK && !head_done_) {
          long code = 0;
          c_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
          status_ = static_cast<uint16_t>(code);
          final_headers_ = current_headers_;
        }
      }
    }
    return {};
  }

  void poll(Clock::time_point deadline, bool for_stop) {
    auto wait = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // No wait exceeds one slice, so the caller gets back to its stop flag. Without a flag, a
    // deadline 10 s away gives 1000 ms and a passed one gives 0. The clamp also brings
    // time_point::max() down to a value that fits multi_poll's int.
    const Millis slice = for_stop ? tuning().stop_poll : Millis(1000);
    wait = std::clamp(wait, Millis(0), slice);
    c_.multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  std::string error_text() const {
    std::string t = error_[0] ? std::string(error_) : std::string(c_.easy_strerror(result_));
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return scrub(std::move(t), url_);
  }

  // Runs for the header lines of interim and redirect answers as well as the final one. It must
  // return the full size even for a line it ignores, since any other count makes libcurl abort the
  // transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      self->current_headers_.clear();
      self->has_location_ = false;
      return size * n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A blank line ends a head, but a 1xx head or a redirect about to be followed is not the final
    // one. After a 302 with a Location and then a 200, the status and headers kept are those of
    // the 200.
    if (line.empty()) {
      long code = 0;
      self->c_.easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return size * n;
      if (self->follow_ && is_redirect(code) && self->has_location_) return size * n;
      self->status_ = static_cast<uint16_t>(code);
      self->final_headers_ = self->current_headers_;
      self->head_done_ = true;
      return size * n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name.size() == 8 && strncasecmp(name.data(), "location", 8) == 0) self->has_location_ = true;
    self->current_headers_.push_back({std::string(name), std::string(value)});
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    self->head_done_ = true;
    self->pending_.insert(self->pending_.end(), data, data + size * n);
    return size * n;
  }

  const CurlApi& c_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_list_ = nullptr;
  bool added_ = false;
  bool follow_ = true;
  char error_[CURL_ERROR_SIZE];
  std::string url_;
  bool head_done_ = false;
  bool has_location_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  uint16_t status_ = 0;
  std::vector<Header> current_headers_, final_headers_;
  // The bytes from pos_ on are still to be handed out; read() resets both once they are used up.
  std::vector<uint8_t> pending_;
  std::size_t pos_ = 0;
};

}  // namespace

namespace {
thread_local const std::atomic<bool>* t_stop = nullptr;
std::atomic<const Transport*> g_transport{nullptr};
}  // namespace

void set_transport_for_tests(Transport transport) {
  // Never freed: a call in flight on another thread may still hold it.
  g_transport.store(transport ? new Transport(std::move(transport)) : nullptr);
}

// Scopes nest by remembering the flag they replace, so they must end in reverse order on the
// thread that made them. A null flag hides an outer one meanwhile.
ScopedStop::ScopedStop(const std::atomic<bool>* stop) : previous_(t_stop) { t_stop = stop; }
ScopedStop::~ScopedStop() { t_stop = previous_; }
const std::atomic<bool>* ScopedStop::current() { return t_stop; }

Outcome<std::unique_ptr<Response>, std::string> send(const Request& request, const Options& options) {
  if (const Transport* t = g_transport.load()) return (*t)(request, options);
  const auto api = curl_api();
  if (!api.ok()) return api.error();
  auto r = std::make_unique<CurlResponse>(**api);
  if (!r->ok()) return std::string("could not create an HTTP handle");
  // The head time-out counts from here, so it includes the set-up. An early return below destroys
  // the handle and drops the transfer.
  const auto start = Clock::now();
  if (std::string err = r->setup(request, options); !err.empty()) return err;
  const bool bounded = options.head_timeout.count() > 0;
  if (std::string err = r->wait_head(start + options.head_timeout, bounded,
                                    options.stop ? options.stop : ScopedStop::current()); !err.empty()) return err;
  return std::unique_ptr<Response>(std::move(r));
}

namespace {

template <class Out>
base::Result<Out> read_whole(Response& response, uint64_t cap, Clock::time_point deadline) {
  // Refusing a declared length over the cap here also keeps the reserve below within the cap.
  if (const auto cl = response.content_length(); cl && *cl > cap) {
    return base::err("reply content-length " + std::to_string(*cl) + " exceeds max " + std::to_string(cap) + " bytes");
  }
  Out out;
  if (const auto cl = response.content_length()) out.reserve(*cl);
  uint8_t buf[65536];
  for (;;) {
    // Allows one byte beyond the cap so that a longer body shows itself. With cap 10 and 10 bytes
    // held, left is 1: End returns the 10, while one more byte makes 11 and fails. cap + 1 must
    // itself fit in 64 bits.
    const uint64_t left = cap + 1 - out.size();
    const ReadResult r = response.read(buf, static_cast<std::size_t>(std::min<uint64_t>(sizeof buf, left)), deadline);
    switch (r.kind) {
      case ReadResult::Kind::Data:
        out.insert(out.end(), reinterpret_cast<const typename Out::value_type*>(buf),
                   reinterpret_cast<const typename Out::value_type*>(buf) + r.n);
        if (out.size() > cap) return base::err("reply body exceeded max " + std::to_string(cap) + " bytes");
        break;
      case ReadResult::Kind::End:
        return out;
      case ReadResult::Kind::Stopped:
      case ReadResult::Kind::Error:
      case ReadResult::Kind::TimedOut:
        return base::err(r.error.empty() ? std::string("body read stopped") : r.error);
    }
  }
}

}  // namespace

base::Result<std::string> read_all(Response& response, uint64_t cap, Clock::time_point deadline) {
  return read_whole<std::string>(response, cap, deadline);
}

base::Result<std::vector<uint8_t>> read_all_bytes(Response& response, uint64_t cap, Clock::time_point deadline) {
  return read_whole<std::vector<uint8_t>>(response, cap, deadline);
}

}  // namespace sync::wire::http
}  // namespace quorvel
