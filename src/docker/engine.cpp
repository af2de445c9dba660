/*
 * Turns each Docker Engine operation into one HTTP exchange on the Engine's Unix socket and its
 * outcome into a value or an EngineError. The client's methods build a target and perhaps a body,
 * then hand them with a shared reference to the settings to free coroutines. These open the
 * exchange, judge the status from the head, and only then read the body: not at all, whole as
 * JSON, item by item for a pull, or through LogCollector for logs. The settings are constant once
 * made, so concurrent operations share nothing that changes. The time-out bounds single waits, so
 * a long stream may outlast it.
 */
#include "docker/engine.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/try.hpp"
#include "platform/text.hpp"
#include "platform/unix_http.hpp"

namespace calderix::docker {

namespace json = platform::json;
using Kind = EngineError::Kind;
using Method = platform::HttpMethod;

// Status is the one kind that prints a number, and its detail may be empty: 404 with "no such
// volume" gives "the Docker Engine answered 404: no such volume", without a text just "the Docker
// Engine answered 404".
std::string EngineError::message() const {
  switch (kind_) {
    case Kind::Connect: return "cannot reach the Docker Engine: " + detail_;
    case Kind::Timeout: return "the Docker Engine did not answer in time: " + detail_;
    case Kind::Closed: return "the Docker Engine closed the connection: " + detail_;
    case Kind::Status: {
      std::string text = "the Docker Engine answered " + std::to_string(status_);
      if (!detail_.empty()) text += ": " + detail_;
      return text;
    }
    case Kind::TooLarge: return "the Docker Engine's answer is too large: " + detail_;
    case Kind::Protocol: return "invalid Docker Engine answer: " + detail_;
  }
  // Reached only when kind_ holds none of the listed values.
  return detail_;
}

// Held through a shared pointer to const. Each running operation keeps its own copy of that
// pointer, so it can go on after the client object is gone.
struct EngineClient::Impl {
  std::string socket;
  // Bounds one wait, for the answer's head or for the next read, and not an operation as a whole.
  std::chrono::nanoseconds timeout;
  EngineLimits limits;
};

namespace {

using ImplPtr = std::shared_ptr<const EngineClient::Impl>;
using Error = EngineError;
using Exchange = platform::UnixHttpExchange;
using HttpError = platform::UnixHttpError;

// target_of puts this in front, so callers give their paths without a version.
constexpr std::string_view api_prefix = "/v1.53";
// Never resolved: every connection goes to the Unix socket.
constexpr std::string_view host = "docker";

// Compared with starts_with, so parameters after the media type do not matter. An answer with
// neither type leaves the framing to be told from its first bytes.
constexpr std::string_view multiplexed_type = "application/vnd.docker.multiplexed-stream";
constexpr std::string_view raw_type = "application/vnd.docker.raw-stream";

// Gives no status, so an answer's status code must go through Error::make with its third argument,
// as refusal does.
Error fail(Kind kind, std::string detail) { return Error::make(kind, std::move(detail)); }

// A failure of the exchange as the Engine client tells it.
Error engine_error(const HttpError& e, const std::string& socket) {
  using HttpKind = HttpError::Kind;
  // in_body separates a failure before the head was complete from one in the body. A Closed or
  // Timeout result does not say whether the Engine carried the request out; a caller that changed
  // something has to inspect to find out.
  switch (e.kind) {
    case HttpKind::Address: return fail(Kind::Connect, "the Engine socket path does not fit a socket address");
    case HttpKind::Connect: return fail(Kind::Connect, socket + ": " + e.detail);
    case HttpKind::Send: return fail(Kind::Closed, "send: " + e.detail);
    case HttpKind::NoAnswer: return fail(Kind::Closed, "no answer");
    case HttpKind::Truncated:
      return fail(Kind::Closed, e.in_body ? "answer body stalled: " + e.detail : "answer head incomplete");
    case HttpKind::Receive: return fail(Kind::Closed, (e.in_body ? "answer body stalled: " : "receive: ") + e.detail);
    case HttpKind::Malformed: return fail(Kind::Protocol, (e.in_body ? "answer body: " : "answer head: ") + e.detail);
    case HttpKind::FramingTooLong: return fail(Kind::Protocol, "answer framing too long");
    case HttpKind::Timeout:
      return fail(Kind::Timeout, e.in_body ? "answer body stalled" : "no answer head within the request time-out");
    case HttpKind::TooLarge:
      // An announced length is refused by its own size; without one, the text can only name the
      // limit that the counted bytes passed.
      if (e.announced) return fail(Kind::TooLarge, "announced body of " + std::to_string(*e.announced) + " bytes");
      return fail(Kind::TooLarge, "body over " + std::to_string(e.limit) + " bytes");
  }
  return fail(Kind::Protocol, e.detail);
}

// A query value: everything but the unreserved characters is escaped, so a
// value can carry "&", "=", "+", quotes or JSON without changing the query.
std::string query_value(std::string_view value) {
  // The reserve is only a first guess with room for a few escapes. For example, "a b&c" becomes
  // "a%20b%26c".
  std::string out;
  out.reserve(value.size() + 16);
  platform::text::append_percent_encoded(out, value, platform::text::is_uri_unreserved);
  return out;
}

using Query = std::vector<std::pair<std::string_view, std::string>>;

// "/v1.53" + path + "?" + the query's pairs in the order given.
std::string target_of(std::string_view path, const Query& query = {}) {
  // Only the values are escaped here. The path must come already escaped, and the names must be
  // plain literals. For example, "/volumes/x" with force=false gives
  // "/v1.53/volumes/x?force=false".
  std::string target(api_prefix);
  target += path;
  char separator = '?';
  for (const auto& [name, value] : query) {
    target += separator;
    separator = '&';
    target += name;
    target += '=';
    target += query_value(value);
  }
  return target;
}

// A request without a body of its own. A POST or PUT still states its
// (empty) length.
platform::HttpRequest request_of(Method method, std::string target) {
  platform::HttpRequest request{method, std::move(target), std::string(host), {}, std::nullopt};
  // An engaged empty body is not the same as none: GET and DELETE keep nullopt.
  if (method == Method::Post || method == Method::Put) request.body.emplace();
  return request;
}

platform::HttpRequest request_with(Method method, std::string target, std::string content_type, std::string body) {
  return platform::HttpRequest{method, std::move(target), std::string(host), std::move(content_type), std::move(body)};
}

// A missing body counts as 0 bytes and so passes the size limit in open.
std::size_t body_size(const platform::HttpRequest& request) { return request.body ? request.body->size() : 0; }

// Opens the exchange: everything up to the answer's head within the
// request time-out.
platform::Task<EngineResult<Exchange>> open(const EngineClient::Impl& impl, platform::HttpRequest request) {
  // Checked before the exchange is opened, so an oversized body is never sent in part. A body of
  // exactly the limit passes.
  if (body_size(request) > impl.limits.request_body) {
    co_return std::unexpected(fail(Kind::TooLarge, "request body of " + std::to_string(body_size(request)) +
                                                       " bytes"));
  }
  auto opening = Exchange::open(impl.socket, std::move(request), impl.timeout);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(engine_error(opened.error(), impl.socket));
  co_return std::move(*opened);
}

// Reads on until the body has grown or is complete: true when new body
// bytes are there, false at the end of the body. Every read waits at most
// the request time-out.
platform::Task<EngineResult<bool>> more(const EngineClient::Impl& impl, Exchange& x) {
  auto reading = x.more(impl.timeout);
  auto grew = co_await std::move(reading);
  if (!grew) co_return std::unexpected(engine_error(grew.error(), impl.socket));
  co_return *grew;
}

// The whole body, at most `limit` bytes (announced or counted).
platform::Task<EngineResult<std::string>> whole_body(const EngineClient::Impl& impl, Exchange& x, std::size_t limit) {
  auto reading = x.rest(limit, impl.timeout);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(engine_error(body.error(), impl.socket));
  co_return std::move(*body);
}

// A value that is not an object gives nullptr just as a missing key does, so callers need no type
// check first. Of duplicate keys the first wins. The pointer is into `value` and lives no longer
// than it does.
const json::Value* member(const json::Value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return nullptr;
  for (const auto& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// The text a refusal's body gives: the Engine's "message", else the body
// itself when it is short readable text, else nothing.
std::string refusal_text(std::string_view body) {
  // JSON is tried first, and a body that parses never falls through to the plain text rule: JSON
  // without a string "message" gives an empty text.
  if (auto parsed = json::parse(body); parsed) {
    if (const auto* message = member(*parsed, "message"); message && message->if_string()) {
      return *message->if_string();
    }
    return {};
  }
  std::string_view text = body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // The length is judged after the trailing line ends and spaces are gone.
  if (text.size() > 512 || !platform::text::is_valid_utf8(text)) return {};
  for (char c : text) {
    // Refuses tabs and inner line breaks too, so the text stays on one line. Without the cast,
    // bytes of multi-byte characters would be negative where char is signed and would be refused
    // as well.
    if (static_cast<unsigned char>(c) < 0x20) return {};
  }
  return std::string(text);
}

// A Status error for an unexpected answer, with the Engine's own message
// when its body gives one in time and within the limit (a longer announced
// body is not read at all).
platform::Task<Error> refusal(const EngineClient::Impl& impl, Exchange& x) {
  const unsigned status = x.status();
  std::string text;
  auto reading = whole_body(impl, x, impl.limits.error_body);
  auto body = co_await std::move(reading);
  // A body that fails, stalls or is too long only costs the text; the caller still gets the
  // status, which is what matters.
  if (body) text = refusal_text(*body);
  co_return Error::make(Kind::Status, std::move(text), status);
}

// A 304 is outside this range and therefore becomes a Status error.
bool success(unsigned status) { return status >= 200 && status <= 299; }
// An inspection's 404 is the object's absence, not a failure.
bool success_or_absent(unsigned status) { return success(status) || status == 404; }

// Sends the request and reads the answer's head; a status the caller does
// not accept is the Engine's refusal, read from the answer's body.
platform::Task<EngineResult<Exchange>> admitted(const EngineClient::Impl& impl, platform::HttpRequest request,
                                            bool (*accepted)(unsigned) = success) {
  // On success the exchange comes back with its head read and its body still to be read by the
  // caller. On a refusal the body is used up here for the error text.
  auto opening = open(impl, std::move(request));
  CALDERIX_CO_TRY(opened, co_await std::move(opening));
  if (!accepted(opened.status())) {
    auto refusing = refusal(impl, opened);
    auto refused = co_await std::move(refusing);
    co_return std::unexpected(std::move(refused));
  }
  co_return std::move(opened);
}

// An exchange whose answer's body is not needed: success is the status.
platform::Task<EngineResult<void>> call(ImplPtr impl, platform::HttpRequest request, bool (*accepted)(unsigned) = success) {
  // The inner coroutines hold only a reference to the settings; the ImplPtr in this frame keeps
  // them alive until they are done.
  auto admitting = admitted(*impl, std::move(request), accepted);
  CALDERIX_CO_CHECK(co_await std::move(admitting));
  co_return EngineResult<void>{};
}

// An exchange answered with JSON; nullopt for 404 when `absent_is_404`.
platform::Task<EngineResult<std::optional<json::Value>>> json_call(ImplPtr impl, platform::HttpRequest request,
                                                               bool absent_is_404) {
  // The choice of predicate decides what a 404 means: absence for an inspection, a Status error
  // for any other request.
  auto admitting = admitted(*impl, std::move(request), absent_is_404 ? success_or_absent : success);
  CALDERIX_CO_TRY(admission, co_await std::move(admitting));
  // Gets here with 404 only when absence is accepted, since the plain predicate has already
  // refused it. The 404's body is left unread.
  if (admission.status() == 404) co_return std::optional<json::Value>();
  auto reading = whole_body(*impl, admission, impl->limits.json_body);
  CALDERIX_CO_TRY(body, co_await std::move(reading));
  auto parsed = json::parse(body);
  if (!parsed) co_return std::unexpected(fail(Kind::Protocol, "answer is not JSON: " + parsed.error().message));
  co_return std::optional<json::Value>(std::move(*parsed));
}

// `path` carries no version and must have its name escaped already.
platform::Task<EngineResult<std::optional<json::Value>>> inspect(ImplPtr impl, std::string path) {
  auto request = request_of(Method::Get, target_of(path));
  auto calling = json_call(std::move(impl), std::move(request), true);
  auto got = co_await std::move(calling);
  co_return got;
}

platform::Task<EngineResult<json::Value>> json_answer(ImplPtr impl, platform::HttpRequest request) {
  auto calling = json_call(std::move(impl), std::move(request), false);
  CALDERIX_CO_TRY(got, co_await std::move(calling));
  // Holds a value here: nullopt stands for a 404, and with `false` a 404 has already returned as
  // an error above.
  co_return std::move(*got);
}

// Text that cannot be written as JSON fails here, before a connection is opened.
EngineResult<platform::HttpRequest> json_request(Method method, std::string target, const json::Value& body) {
  auto text = json::try_to_json(body);
  if (!text) return std::unexpected(fail(Kind::Protocol, "request body is not valid UTF-8"));
  return request_with(method, std::move(target), "application/json", std::move(*text));
}

// What an error item of a pull's progress stream says.
std::optional<std::string> progress_error(const json::Value& item) {
  // The mere presence of either key is a failure, whatever its type. The text comes from a
  // non-empty "error", else from the detail's "message", else it is a fixed one:
  // {"error":"","errorDetail":{"message":"denied"}} gives "denied".
  const auto* error = member(item, "error");
  const auto* detail = member(item, "errorDetail");
  if (!error && !detail) return std::nullopt;
  if (error && error->if_string() && !error->if_string()->empty()) return *error->if_string();
  if (detail) {
    if (const auto* message = member(*detail, "message"); message && message->if_string()) {
      return *message->if_string();
    }
  }
  return std::string("error item without a message");
}

EngineResult<void> progress_item(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // Blank lines are no items. This also covers the empty rest that pull hands over when the stream
  // ended with a line break.
  if (line.find_first_not_of(" \t") == std::string_view::npos) return {};
  auto item = json::parse(line);
  if (!item) return std::unexpected(fail(Kind::Protocol, "progress item is not JSON"));
  // The Engine has already answered with a success status when the stream starts, so a failed pull
  // shows only in an item.
  if (auto error = progress_error(*item)) return std::unexpected(fail(Kind::Protocol, "pull failed: " + *error));
  return {};
}

// Success means that the stream was read to its end without an error item; the status alone proves
// nothing.
platform::Task<EngineResult<void>> pull(ImplPtr impl, std::string from_image, std::string tag) {
  Query query{{"fromImage", std::move(from_image)}};
  // An empty tag is left out of the query instead of being sent as "tag=".
  if (!tag.empty()) query.emplace_back("tag", std::move(tag));
  auto request = request_of(Method::Post, target_of("/images/create", query));
  auto admitting = admitted(*impl, std::move(request));
  CALDERIX_CO_TRY(admission, co_await std::move(admitting));
  Exchange& x = admission;
  const std::size_t limit = impl->limits.progress_line;
  // The body holds the unfinished item; complete items are taken out as
  // they arrive.
  for (;;) {
    auto reading = more(*impl, x);
    CALDERIX_CO_TRY(grew, co_await std::move(reading));
    std::string& body = x.body();
    std::size_t start = 0;
    // With a body of {"a":1} and a line break followed by {"b", the first item is checked and its
    // 8 bytes are erased below; {"b" waits for the next read.
    for (std::size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
      // Leaves `start` at the oversized item, so it is still in the body after the erase and the
      // size check below reports it. With a limit of 10, a complete line of 12 bytes ends that
      // way, without being parsed.
      if (end - start > limit) break;
      if (auto item = progress_item(std::string_view(body).substr(start, end - start)); !item) {
        co_return std::unexpected(std::move(item.error()));
      }
    }
    body.erase(0, start);
    // Bounds the memory an item without a line break can take: the body never carries more than
    // the limit into the next read.
    if (body.size() > limit) {
      co_return std::unexpected(fail(Kind::TooLarge, "progress item over " + std::to_string(limit) + " bytes"));
    }
    // The last item may come without a line break, so what is left is judged as an item before the
    // pull counts as done.
    if (!grew) {
      CALDERIX_CO_CHECK(progress_item(body));
      co_return EngineResult<void>{};
    }
  }
}

// Collects a log stream: framed (8-byte headers: stream 0 stdin, 1 stdout,
// 2 stderr, 3 an error of the Engine; three zero bytes; a big-endian length)
// or raw (the console of a container with a terminal).
class LogCollector {
 public:
  // Unknown lasts until take has seen four bytes or the stream ends; after that the framing does
  // not change.
  enum class Framing : std::uint8_t { Unknown, Framed, Raw };

  LogCollector(Framing framing, std::size_t max_bytes) : framing_(framing), max_(max_bytes) {
    // The caller's limit may be large, so at most 4096 bytes are set aside in advance.
    out_.bytes.reserve(std::min<std::size_t>(max_bytes, 4096));
  }

  // Takes what arrived; false once collection is over (the limit reached).
  EngineResult<bool> take(std::string& data) {
    if (framing_ == Framing::Unknown) {
      // The test needs four bytes; until then they stay in the caller's buffer and come back with
      // the next read.
      if (data.size() < 4) return true;
      // The bytes 01 00 00 00 start a frame, while "Hell" is console text. Text rarely holds three
      // zero bytes in a row.
      const bool framed = static_cast<unsigned char>(data[0]) <= 2 && data[1] == 0 && data[2] == 0 && data[3] == 0;
      framing_ = framed ? Framing::Framed : Framing::Raw;
    }
    std::string_view rest = data;
    const bool going = framing_ == Framing::Raw ? append(rest) : frames(rest);
    // `rest` has shrunk from the front by what was used. An incomplete header or error frame stays
    // in the buffer, and the next read adds to it.
    data.erase(0, data.size() - rest.size());
    if (!going) return false;
    // frames returns true on a malformed stream as well, because false is kept for the limit. The
    // error must therefore be looked at here.
    if (error_) return std::unexpected(std::move(*error_));
    return true;
  }

  // The end of the stream with what is left over.
  EngineResult<EngineLogs> finish(std::string& data) {
    if (framing_ == Framing::Unknown) {
      // Too short for a frame header: the console's own bytes.
      framing_ = Framing::Raw;
      // The whole stream was under four bytes. If they pass the limit, append has already marked
      // the result as truncated, so the answer of take is not needed.
      CALDERIX_CHECK(take(data));
    }
    // Left-over data is part of a header or of an error frame; need_ above 0 means a frame's
    // content broke off. Either way the logs collected so far are dropped in favour of an error,
    // so a cut stream does not pass for a complete one.
    if (framing_ == Framing::Framed && (!data.empty() || need_ > 0)) {
      return std::unexpected(fail(Kind::Protocol, "log stream ended inside a frame"));
    }
    return std::move(out_);
  }

  // Moves the result out, so the collector is of no use afterwards.
  EngineLogs done() { return std::move(out_); }

 private:
  // Appends what fits; false (truncated) when not all of it did.
  bool append(std::string_view& data) {
    // Cannot wrap around: out_.bytes never grows past max_.
    const std::size_t room = max_ - out_.bytes.size();
    const std::size_t n = std::min(room, data.size());
    out_.bytes.append(data.substr(0, n));
    data.remove_prefix(n);
    // Filling the limit exactly is not a truncation: with a limit of 10, ten bytes return true,
    // and only an eleventh sets the flag.
    if (!data.empty()) {
      out_.truncated = true;
      return false;
    }
    return true;
  }

  // Works through as many frames as the data holds. stream_ and need_ outlive the call, so a frame
  // may be spread over several reads; need_ at 0 means that a header comes next.
  bool frames(std::string_view& data) {
    for (;;) {
      if (need_ == 0) {
        if (data.size() < 8) return true;
        const auto* h = reinterpret_cast<const unsigned char*>(data.data());
        if (h[0] > 3 || h[1] != 0 || h[2] != 0 || h[3] != 0) {
          error_ = fail(Kind::Protocol, "malformed log frame header");
          return true;
        }
        stream_ = h[0];
        // Widened before the shift, since a high byte of 128 or more shifted by 24 would not fit
        // an int. The bytes 0, 0, 1, 2 give 258.
        need_ = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) | (std::size_t{h[6]} << 8) | h[7];
        data.remove_prefix(8);
        // An error frame is buffered whole before it is reported, so a longer one is refused at
        // its header and its text is given up.
        if (stream_ == 3 && need_ > max_error_frame) {
          error_ = fail(Kind::Protocol, "log stream error");
          return true;
        }
      }
      // Nothing is taken from the data until the whole text is there. This stands before the skip
      // of empty frames, so an error frame of length 0 still fails the stream.
      if (stream_ == 3) {
        // The Engine reports a failure in the middle of the stream.
        if (data.size() < need_) return true;
        error_ = fail(Kind::Protocol, "log stream error: " + std::string(data.substr(0, need_)));
        return true;
      }
      if (need_ == 0) continue;
      const std::size_t n = std::min(need_, data.size());
      if (n == 0) return true;
      // Stdin content is dropped and does not count towards the limit.
      if (stream_ == 0) {
        data.remove_prefix(n);
        need_ -= n;
        continue;
      }
      // Compares the whole rest of the frame, not just the bytes that have arrived. A frame that
      // fits exactly goes the normal way and is not a truncation.
      if (need_ > max_ - out_.bytes.size()) {
        // The frame does not fit: its first bytes fill what is left, and
        // the rest of the stream is not wanted.
        const std::size_t room = max_ - out_.bytes.size();
        const std::size_t k = std::min(room, n);
        out_.bytes.append(data.substr(0, k));
        data.remove_prefix(k);
        need_ -= k;
        // With a limit of 10, 6 bytes held and a frame of 7 of which 3 are here, those 3 are
        // stored and need_ drops to 4. The next read stores one more byte, reaches 10 and ends the
        // collection.
        if (out_.bytes.size() == max_) {
          out_.truncated = true;
          return false;
        }
        continue;
      }
      out_.bytes.append(data.substr(0, n));
      data.remove_prefix(n);
      need_ -= n;
    }
  }

  static constexpr std::size_t max_error_frame = 4096;

  Framing framing_;
  std::size_t max_;
  EngineLogs out_;
  // Set by frames and handed out by take, since frames itself can only return a bool.
  std::optional<Error> error_;
  unsigned stream_ = 0;
  std::size_t need_ = 0;  // bytes of the current frame still to come
};

platform::Task<EngineResult<EngineLogs>> logs(ImplPtr impl, std::string name, std::uint16_t tail_lines,
                                          std::size_t max_bytes) {
  // With follow=false the Engine ends the stream after the existing lines, which the loop below
  // relies on to finish. The tail counts lines and is applied by the Engine; max_bytes then bounds
  // what is kept of them.
  const Query query{{"follow", "false"}, {"stdout", "true"}, {"stderr", "true"}, {"since", "0"}, {"until", "0"},
                    {"timestamps", "false"}, {"tail", std::to_string(tail_lines)}};
  auto request = request_of(Method::Get, target_of("/containers/" + engine_path_segment(name) + "/logs", query));
  auto admitting = admitted(*impl, std::move(request));
  CALDERIX_CO_TRY(admission, co_await std::move(admitting));
  Exchange& x = admission;
  auto framing = LogCollector::Framing::Unknown;
  const auto type = x.header("Content-Type");
  if (type.starts_with(multiplexed_type)) framing = LogCollector::Framing::Framed;
  if (type.starts_with(raw_type)) framing = LogCollector::Framing::Raw;
  LogCollector collector(framing, max_bytes);
  for (;;) {
    auto reading = more(*impl, x);
    CALDERIX_CO_TRY(grew, co_await std::move(reading));
    // Earlier bytes have been through take already; finish only judges what it left in the buffer.
    if (!grew) co_return collector.finish(x.body());
    CALDERIX_CO_TRY(taken, collector.take(x.body()));
    // Over the limit: the exchange (and the connection) ends here.
    if (!taken) co_return collector.done();
  }
}

}  // namespace

// Keeps the separators of an image reference, so "library/app:1" stays as it is and spans two path
// segments, while "a b?" becomes "a%20b%3F".
std::string engine_path_segment(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  platform::text::append_percent_encoded(out, name, [](unsigned char c) {
    return platform::text::is_uri_unreserved(c) || c == '/' || c == ':' || c == '@';
  });
  return out;
}

EngineResult<EngineClient> EngineClient::make(std::string socket, std::chrono::nanoseconds request_timeout,
                                              EngineLimits limits) {
  // The test for empty must come first, since front() of an empty string is undefined.
  if (socket.empty() || socket.front() != '/') {
    return std::unexpected(fail(Kind::Connect, "the Engine socket path is not absolute"));
  }
  // A zero byte would end the path early in the socket address and name another socket.
  if (!platform::fits_unix_socket_address(socket) || socket.find('\0') != std::string::npos) {
    return std::unexpected(fail(Kind::Connect, "the Engine socket path does not fit a socket address"));
  }
  // Zero is refused along with negative values; there is no setting for waiting without end.
  if (request_timeout <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(fail(Kind::Connect, "the request time-out is not positive"));
  }
  // Nothing has been connected yet: an Engine that is not running shows only at the first request.
  return EngineClient(std::make_shared<const Impl>(Impl{std::move(socket), request_timeout, limits}));
}

const std::string& EngineClient::socket() const { return impl_->socket; }

std::chrono::nanoseconds EngineClient::request_timeout() const { return impl_->timeout; }

// The forwarding methods are not coroutines. They pass a copy of impl_ and their arguments by
// value into the task, so the task does not refer to this object. For the four inspections an
// absent object is nullopt, not an error.
platform::Task<EngineResult<std::optional<json::Value>>> EngineClient::inspect_image(std::string reference) const {
  return inspect(impl_, "/images/" + engine_path_segment(reference) + "/json");
}

platform::Task<EngineResult<std::optional<json::Value>>> EngineClient::inspect_network(std::string name) const {
  return inspect(impl_, "/networks/" + engine_path_segment(name));
}

platform::Task<EngineResult<std::optional<json::Value>>> EngineClient::inspect_volume(std::string name) const {
  return inspect(impl_, "/volumes/" + engine_path_segment(name));
}

platform::Task<EngineResult<std::optional<json::Value>>> EngineClient::inspect_container(std::string name) const {
  return inspect(impl_, "/containers/" + engine_path_segment(name) + "/json");
}

platform::Task<EngineResult<void>> EngineClient::pull_image(std::string from_image, std::string tag) const {
  return pull(impl_, std::move(from_image), std::move(tag));
}

namespace {

platform::Task<EngineResult<void>> send_json(ImplPtr impl, Method method, std::string target, json::Value body) {
  CALDERIX_CO_TRY(request, json_request(method, std::move(target), body));
  auto calling = call(std::move(impl), std::move(request));
  auto done = co_await std::move(calling);
  co_return done;
}

// Differs from send_json in reading the answer's body, so an answer that is not JSON is a failure
// here although the status was a success.
platform::Task<EngineResult<json::Value>> send_json_answered(ImplPtr impl, Method method, std::string target,
                                                         json::Value body) {
  CALDERIX_CO_TRY(request, json_request(method, std::move(target), body));
  auto calling = json_answer(std::move(impl), std::move(request));
  auto done = co_await std::move(calling);
  co_return done;
}

// The filter is JSON inside a query value: "a=b" is written as {"label":["a=b"]} and then
// percent-encoded by target_of.
platform::Task<EngineResult<json::Value>> list(ImplPtr impl, std::string label_filter) {
  std::string filters;
  json::Writer w(filters);
  w.begin_object();
  w.key("label");
  w.begin_array();
  w.string(label_filter);
  w.end_array();
  w.end_object();
  // The writer's state is checked once at the end, before anything is sent.
  if (!w.ok()) co_return std::unexpected(fail(Kind::Protocol, "label filter is not valid UTF-8"));
  auto request = request_of(Method::Get, target_of("/volumes", Query{{"filters", std::move(filters)}}));
  auto calling = json_answer(std::move(impl), std::move(request));
  auto done = co_await std::move(calling);
  co_return done;
}

// Start, stop and restart accept nothing else. The Engine's 304 for a container already started or
// stopped thus reaches the caller as a Status error with that number.
bool no_content(unsigned status) { return status == 204; }

platform::Task<EngineResult<void>> lifecycle(ImplPtr impl, std::string target) {
  auto request = request_of(Method::Post, std::move(target));
  auto calling = call(std::move(impl), std::move(request), no_content);
  auto done = co_await std::move(calling);
  co_return done;
}

}  // namespace

platform::Task<EngineResult<void>> EngineClient::create_network(json::Value body) const {
  return send_json(impl_, Method::Post, target_of("/networks/create"), std::move(body));
}

// The Engine also answers with success when a volume of that name already exists, so the returned
// object has to be checked before it is taken for a new one.
platform::Task<EngineResult<json::Value>> EngineClient::create_volume(json::Value body) const {
  return send_json_answered(impl_, Method::Post, target_of("/volumes/create"), std::move(body));
}

platform::Task<EngineResult<json::Value>> EngineClient::list_volumes(std::string label_filter) const {
  return list(impl_, std::move(label_filter));
}

// Unlike an inspection, a missing volume is a Status error with 404 here. Without force, the
// Engine refuses a volume that is still in use.
platform::Task<EngineResult<void>> EngineClient::remove_volume(std::string name) const {
  auto request = request_of(Method::Delete, target_of("/volumes/" + engine_path_segment(name), Query{{"force", "false"}}));
  return call(impl_, std::move(request));
}

// The name travels in the query here, so it gets the stricter escaping in which "/" and ":" are
// encoded too.
platform::Task<EngineResult<void>> EngineClient::create_container(std::string name, json::Value body) const {
  return send_json(impl_, Method::Post, target_of("/containers/create", Query{{"name", std::move(name)}}),
                   std::move(body));
}

platform::Task<EngineResult<void>> EngineClient::start_container(std::string name) const {
  return lifecycle(impl_, target_of("/containers/" + engine_path_segment(name) + "/start"));
}

// The container gets 10 seconds to end before the Engine kills it, and the answer comes only after
// that. A request time-out shorter than this can report Timeout while the stop is still going on.
platform::Task<EngineResult<void>> EngineClient::stop_container(std::string name) const {
  return lifecycle(impl_, target_of("/containers/" + engine_path_segment(name) + "/stop", Query{{"t", "10"}}));
}

// The same 10 seconds apply to the stopping half, so the wait for the answer includes the stop and
// the new start.
platform::Task<EngineResult<void>> EngineClient::restart_container(std::string name) const {
  return lifecycle(impl_, target_of("/containers/" + engine_path_segment(name) + "/restart", Query{{"t", "10"}}));
}

// v=false leaves the container's anonymous volumes in place, and force=false makes the Engine
// refuse a running container, so it has to be stopped first.
platform::Task<EngineResult<void>> EngineClient::remove_container(std::string name) const {
  auto request = request_of(Method::Delete, target_of("/containers/" + engine_path_segment(name),
                                                      Query{{"v", "false"}, {"force", "false"}, {"link", "false"}}));
  return call(impl_, std::move(request));
}

platform::Task<EngineResult<EngineLogs>> EngineClient::container_logs(std::string name, std::uint16_t tail_lines,
                                                                  std::size_t max_bytes) const {
  return logs(impl_, std::move(name), tail_lines, max_bytes);
}

// `path` names a directory inside the container and is escaped as a query value. The archive is
// sent as one body, so it falls under the request body limit in open.
platform::Task<EngineResult<void>> EngineClient::upload_archive(std::string name, std::string path,
                                                            std::string tar) const {
  auto request = request_with(
      Method::Put, target_of("/containers/" + engine_path_segment(name) + "/archive", Query{{"path", std::move(path)}}),
      "application/x-tar", std::move(tar));
  return call(impl_, std::move(request));
}

}  // namespace calderix::docker
