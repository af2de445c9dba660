#include "platform/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/text.hpp"

namespace calderix::platform::log {

namespace {

std::mutex sink_mutex;
Sink current_sink;

void write_stdout(std::string_view line) {
  // One write per line: a line is never split by another thread's output,
  // and it leaves the process at once, without user-space buffering.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(1, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool target_within(std::string_view target, std::string_view component) {
  return target == component || (target.starts_with(component) && target.substr(component.size()).starts_with("::"));
}

std::string_view level_name(Level level) {
  static constexpr std::array<std::string_view, 5> names{"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  return names[static_cast<std::size_t>(level)];
}

// Values with white space, quotation marks, control characters, bytes that
// are not UTF-8 or nothing at all are quoted; inside the quotes, control
// characters and such bytes are escaped, so that a line is always text and
// a value never runs into the next field.
void append_value(std::string& out, std::string_view value) {
  bool plain = !value.empty() && text::is_valid_utf8(value);
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '\\' || c == '=' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t length = text::utf8_length(value, i);
    const auto byte = static_cast<unsigned char>(value[i]);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(byte));
      ++i;
      continue;
    }
    if (length > 1) {
      out += value.substr(i, length);
      i += length;
      continue;
    }
    switch (value[i]) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(byte));
        } else {
          out += value[i];
        }
    }
    ++i;
  }
  out += '"';
}

void append_fields(std::string& out, const std::vector<Field>& fields) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    out += f.name;
    out += '=';
    append_value(out, f.value);
  }
}

void append_span(std::string& out, const Span* span) {
  if (!span) return;
  append_span(out, span->parent());
  out += span->name();
  if (!span->fields().empty()) {
    out += '{';
    append_fields(out, span->fields());
    out += '}';
  }
  out += ": ";
}

// The time stamp that starts a line: UTC, to the microsecond.
std::string timestamp(std::chrono::system_clock::time_point time) {
  // Plain calendar arithmetic on the system clock, which counts UTC: fmt's
  // rendering of a time point goes through the local time zone.
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(floor<microseconds>(time - day));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  if (level > Level::Info) return false;
  return target_within(target, "calderixd") || target_within(target, "calderix_service");
}

std::string format(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields, const Span* span) {
  std::string out;
  out.reserve(160);
  out += level_name(level);
  out += ' ';
  append_span(out, span);
  out += target;
  out += ": ";
  out += message;
  if (fields.size() > 0) {
    out += ' ';
    append_fields(out, std::vector<Field>(fields));
  }
  return out;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
           const Span* span) {
  if (!enabled(level, target)) return;
  std::string line = timestamp(std::chrono::system_clock::now());
  line += ' ';
  line += format(level, target, message, fields, span);
  line += '\n';
  std::lock_guard lock(sink_mutex);
  if (current_sink) {
    current_sink(line);
  } else {
    write_stdout(line);
  }
}

SinkGuard::SinkGuard(Sink sink) {
  std::lock_guard lock(sink_mutex);
  previous_ = std::exchange(current_sink, std::move(sink));
}

SinkGuard::~SinkGuard() {
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(previous_);
}

}  // namespace calderix::platform::log
