#include "service/reconcile/failure_text.hpp"

#include <array>
#include <cctype>

#include "platform/text.hpp"

namespace calderix::service {

namespace {

constexpr std::size_t npos = std::string::npos;
constexpr std::string_view redacted_key = "[redacted private key]";
// A shorter caller's secret is not looked for.
constexpr std::size_t least_secret = 8;
// "…": marks a text that was cut.
constexpr std::string_view ellipsis = "\xE2\x80\xA6";

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Characters of a name such as POSTGRES_PASSWORD or x-auth-token.
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }
// Characters of a token or of a Base64 text.
bool is_token_char(char c) {
  return is_alnum(c) || c == '_' || c == '-' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at).starts_with(prefix);
}

bool equals_lower(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

// Replaces [begin, end) and returns where the scan goes on.
std::size_t replace(std::string& text, std::size_t begin, std::size_t end, std::string_view with) {
  text.replace(begin, end - begin, with);
  return begin + with.size();
}

void redact_known(std::string& text, std::string_view secret) {
  if (secret.size() < least_secret) return;
  for (std::size_t at = text.find(secret); at != npos; at = text.find(secret, at)) {
    at = replace(text, at, at + secret.size(), redacted_text);
  }
}

// "-----BEGIN … PRIVATE KEY-----" up to the matching END line, or to the end
// of a text that was cut inside the block; and the rest of a block whose
// beginning was cut off: the Base64 lines before an END line.
void redact_private_keys(std::string& text) {
  constexpr std::string_view begin_mark = "-----BEGIN ";
  constexpr std::string_view end_mark = "-----END ";
  constexpr std::string_view dashes = "-----";
  constexpr std::string_view private_key = "PRIVATE KEY";

  for (std::size_t at = text.find(begin_mark); at != npos; at = text.find(begin_mark, at)) {
    const std::size_t label = at + begin_mark.size();
    const std::size_t label_end = text.find(dashes, label);
    // A header cut short may still be a key's: nothing after it is kept.
    if (label_end == npos) {
      replace(text, at, text.size(), redacted_key);
      return;
    }
    if (std::string_view(text).substr(label, label_end - label).find(private_key) == npos) {
      at = label_end + dashes.size();
      continue;
    }
    std::size_t stop = text.size();
    if (const std::size_t end = text.find(end_mark, label_end + dashes.size()); end != npos) {
      const std::size_t close = text.find(dashes, end + end_mark.size());
      if (close != npos) stop = close + dashes.size();
    }
    at = replace(text, at, stop, redacted_key);
  }

  for (std::size_t at = text.find(end_mark); at != npos; at = text.find(end_mark, at)) {
    const std::size_t label = at + end_mark.size();
    const std::size_t close = text.find(dashes, label);
    if (close == npos || std::string_view(text).substr(label, close - label).find(private_key) == npos) {
      at = label;
      continue;
    }
    // The key's Base64 lines above the END line go with it; a line with
    // anything else in it belongs to the message.
    auto is_base64 = [](char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; };
    std::size_t start = at;
    while (start > 0 && text[start - 1] == '\n') {
      std::size_t line_end = start - 1;
      if (line_end > 0 && text[line_end - 1] == '\r') --line_end;
      std::size_t line_begin = line_end;
      while (line_begin > 0 && is_base64(text[line_begin - 1])) --line_begin;
      if (line_begin == line_end || (line_begin > 0 && text[line_begin - 1] != '\n')) break;
      start = line_begin;
    }
    at = replace(text, start, close + dashes.size(), redacted_key);
  }
}

// The user information of every "scheme://user:password@host" in the text.
void redact_userinfo(std::string& text) {
  auto ends_authority = [](char c) {
    return c == '/' || c == '?' || c == '#' || c == '<' || c == '>' || is_space(c) || is_quote(c);
  };
  for (std::size_t at = text.find("://"); at != npos; at = text.find("://", at)) {
    std::size_t scheme = at;
    while (scheme > 0 && (is_alnum(text[scheme - 1]) || text[scheme - 1] == '+' || text[scheme - 1] == '-' ||
                          text[scheme - 1] == '.')) {
      --scheme;
    }
    const std::size_t authority = at + 3;
    if (scheme == at || !is_alpha(text[scheme])) {
      at = authority;
      continue;
    }
    std::size_t end = authority;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::size_t user_end = std::string_view(text).substr(authority, end - authority).rfind('@');
    if (user_end == npos || user_end == 0) {
      at = end;
      continue;
    }
    at = replace(text, authority, authority + user_end, redacted_text);
  }
}

// Words that name a secret when they are part of a name.
constexpr std::array<std::string_view, 11> secret_words = {
    "password", "passwd", "passphrase", "secret", "token", "apikey", "api_key", "api-key", "access_key",
    "credential", "authorization",
};

bool names_a_secret(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (char c : name) folded += lower(c);
  for (auto word : secret_words) {
    if (folded.find(word) != npos) return true;
  }
  return false;
}

// The value after a secret's name and "=" or ":" ("POSTGRES_PASSWORD=x",
// "\"password\": \"x\"", "Authorization: Basic x").
void redact_named_values(std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_name_char(text[at])) {
      ++at;
      continue;
    }
    std::size_t name_end = at;
    while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
    const bool secret = names_a_secret(std::string_view(text).substr(at, name_end - at));
    at = name_end;
    if (!secret) continue;

    // The name's closing quote, escaped when the text quotes a document.
    std::size_t cursor = name_end;
    if (cursor < text.size() && text[cursor] == '\\') ++cursor;
    if (cursor < text.size() && is_quote(text[cursor])) ++cursor;
    while (cursor < text.size() && text[cursor] == ' ') ++cursor;
    if (cursor >= text.size() || (text[cursor] != '=' && text[cursor] != ':')) continue;
    ++cursor;
    while (cursor < text.size() && text[cursor] == ' ') ++cursor;
    // A quoted value ends at its closing quote, escaped like the opening one
    // (a document quoted inside the text); a plain one at white space or
    // punctuation.
    const bool escaped = cursor + 1 < text.size() && text[cursor] == '\\' && is_quote(text[cursor + 1]);
    if (escaped) ++cursor;
    char quote = 0;
    if (cursor < text.size() && is_quote(text[cursor])) quote = text[cursor++];
    auto ends_plain = [](char c) {
      return is_space(c) || is_quote(c) || c == ',' || c == ';' || c == '&' || c == '}' || c == ']' || c == ')';
    };
    std::size_t value_end = cursor;
    while (value_end < text.size()) {
      const char c = text[value_end];
      if (quote == 0) {
        if (ends_plain(c)) break;
      } else if (c == '\n' || c == '\r' || (!escaped && c == quote)) {
        break;
      } else if (c == '\\' && value_end + 1 < text.size()) {
        if (escaped && text[value_end + 1] == quote) break;
        ++value_end;  // an escaped character is part of the value
      }
      ++value_end;
    }
    // An authorization scheme comes before the credential itself.
    const std::string_view value = std::string_view(text).substr(cursor, value_end - cursor);
    if (quote == 0 && (equals_lower(value, "basic") || equals_lower(value, "bearer") || equals_lower(value, "token")) &&
        value_end < text.size() && text[value_end] == ' ') {
      std::size_t credential = value_end + 1;
      while (credential < text.size() && !ends_plain(text[credential])) ++credential;
      if (credential > value_end + 1) value_end = credential;
    }
    if (value_end == cursor || std::string_view(text).substr(cursor, value_end - cursor) == redacted_text) {
      at = value_end;
      continue;
    }
    at = replace(text, cursor, value_end, redacted_text);
  }
}

// Prefixes of the personal access tokens that the common Git hosts hand
// out, which a repository location may carry.
constexpr std::array<std::string_view, 9> token_prefixes = {
    "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-", "xoxb-", "xoxp-",
};

// "Bearer <token>", JSON web tokens and tokens known by their prefix.
void redact_tokens(std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_token_char(text[at]) || (at > 0 && is_token_char(text[at - 1]))) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_token_char(text[end])) ++end;
    const std::string_view word = std::string_view(text).substr(at, end - at);

    if (equals_lower(word, "bearer") && end + 1 < text.size() && text[end] == ' ' && is_token_char(text[end + 1])) {
      std::size_t token_end = end + 1;
      while (token_end < text.size() && is_token_char(text[token_end])) ++token_end;
      const std::string_view token = std::string_view(text).substr(end + 1, token_end - end - 1);
      at = token == redacted_text ? token_end : replace(text, end + 1, token_end, redacted_text);
      continue;
    }
    bool token = false;
    for (auto prefix : token_prefixes) {
      token = token || (word.size() > prefix.size() + 8 && starts_with_at(word, 0, prefix));
    }
    // header.payload.signature, the first two Base64 of a JSON object.
    if (word.starts_with("eyJ") && word.find(".eyJ") != npos) token = true;
    at = token ? replace(text, at, end, redacted_text) : end;
  }
}

// The text with every byte that does not begin a valid UTF-8 character
// replaced by U+FFFD.
std::string valid_utf8(std::string_view text) {
  if (platform::text::is_valid_utf8(text)) return std::string(text);
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::string_view character = text.substr(at, length);
    if (character.size() == length && platform::text::is_valid_utf8(character)) {
      out += character;
      at += length;
    } else {
      out += replacement;
      ++at;
    }
  }
  return out;
}

// At most failure_text_limit bytes, cut before a character's first byte.
void bound(std::string& text) {
  if (text.size() <= failure_text_limit) return;
  std::size_t keep = failure_text_limit - ellipsis.size();
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text += ellipsis;
}

}  // namespace

std::string failure_text(std::string_view text, std::initializer_list<std::string_view> secrets) {
  // Bytes that are not UTF-8 cannot hide a secret's text from the search.
  std::string out = valid_utf8(text);
  for (auto secret : secrets) redact_known(out, secret);
  redact_private_keys(out);
  redact_userinfo(out);
  redact_named_values(out);
  redact_tokens(out);
  bound(out);
  return out;
}

}  // namespace calderix::service
