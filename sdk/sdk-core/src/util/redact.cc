// Masking what is secret in quoted texts (redact.h).
#include "util/redact.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "util/ascii.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace kavro::redact {

std::string url(std::string_view url) {
  constexpr std::string_view kMask = "***";
  std::string out;
  out.reserve(url.size());
  std::size_t pos = 0;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    pos = scheme_end + 3;
    out.append(url.substr(0, pos));
    const std::size_t authority_end = std::min(url.find_first_of("/?#", pos), url.size());
    const std::string_view authority = url.substr(pos, authority_end - pos);
    // The last "@" ends the user info, as parsers read it.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(kMask);
      pos += at;
    }
  }
  const std::size_t query = url.find('?', pos);
  if (query == std::string_view::npos) {
    out.append(url.substr(pos));
    return out;
  }
  out.append(url.substr(pos, query + 1 - pos));
  const std::size_t fragment = std::min(url.find('#', query), url.size());
  std::string_view items = url.substr(query + 1, fragment - query - 1);
  while (!items.empty()) {
    const std::size_t amp = std::min(items.find('&'), items.size());
    const std::string_view item = items.substr(0, amp);
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      out.append(item.substr(0, eq + 1));
      if (eq + 1 < item.size()) out.append(kMask);
    } else if (!item.empty()) {
      out.append(kMask);
    }
    if (amp == items.size()) break;
    out.push_back('&');
    items.remove_prefix(amp + 1);
  }
  out.append(url.substr(fragment));
  return out;
}

namespace {

// The value of `n` hexadecimal digits at text[p], or nullopt.
std::optional<char32_t> hex_at(std::string_view text, std::size_t p, std::size_t n) {
  if (p + n > text.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = percent::hex_digit(text[p + i]);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<char32_t>(d);
  }
  return v;
}

struct Escape {
  char32_t cp;
  std::size_t len;  // bytes of the text it takes
};

// The character a JSON \uXXXX escape (a high surrogate with its low one) or
// an HTML character reference (numeric, or one of the five an escaper
// writes) at text[p] stands for.
std::optional<Escape> escape_at(std::string_view text, std::size_t p) {
  if (text.substr(p).starts_with("\\u")) {
    auto hi = hex_at(text, p + 2, 4);
    if (!hi) return std::nullopt;
    if (*hi >= 0xD800 && *hi <= 0xDBFF && text.substr(p + 6).starts_with("\\u")) {
      if (auto lo = hex_at(text, p + 8, 4); lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
        return Escape{0x10000 + ((*hi - 0xD800) << 10) + (*lo - 0xDC00), 12};
      }
    }
    return Escape{*hi, 6};
  }
  if (text[p] != '&') return std::nullopt;
  // The named references an HTML escaper writes.
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
  for (const auto& [name, cp] : kNamed) {
    if (text.substr(p).starts_with(name)) return Escape{cp, name.size()};
  }
  if (!text.substr(p).starts_with("&#")) return std::nullopt;
  const bool hex = p + 2 < text.size() && (text[p + 2] == 'x' || text[p + 2] == 'X');
  std::size_t i = p + (hex ? 3 : 2);
  char32_t cp = 0;
  const std::size_t first = i;
  // Seven digits reach past U+10FFFF either way; longer is no character.
  for (; i < text.size() && i - first < 8; ++i) {
    const int d = hex ? percent::hex_digit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) break;
    cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
  }
  if (i == first || i >= text.size() || text[i] != ';') return std::nullopt;
  return Escape{cp, i + 1 - p};
}

// One way the text at `p` may spell the secret's bytes from `k` on: `used`
// bytes of the text for `chars` bytes of the secret. The ways are tried in
// the order of their number; `next` is the number to try after this one.
struct Spelling {
  std::size_t used = 0, chars = 0;
  int next = 0;
};

Spelling spelling(std::string_view text, std::size_t p, std::string_view secret, std::size_t k, int from) {
  const auto b = static_cast<unsigned char>(secret[k]);
  const char t = text[p];
  for (int way = from; way < 4; ++way) {
    switch (way) {
      case 0:  // as it is
        if (static_cast<unsigned char>(t) == b) return {1, 1, way + 1};
        break;
      case 1:  // percent-encoded, or a form's "+" for a blank
        if (t == '%' && hex_at(text, p + 1, 2) == static_cast<char32_t>(b)) return {3, 1, way + 1};
        if (t == '+' && b == ' ') return {1, 1, way + 1};
        break;
      case 2:  // JSON's two-character escapes
        if (t == '\\' && p + 1 < text.size() && (b == '/' || b == '\\' || b == '"') && text[p + 1] == b) {
          return {2, 1, way + 1};
        }
        break;
      case 3:  // \uXXXX or &#...; for a whole character of the secret
        if (t == '\\' || t == '&') {
          if (auto e = escape_at(text, p)) {
            std::string bytes;
            utf8::append(bytes, e->cp);
            if (secret.substr(k).starts_with(bytes)) return {e->len, bytes.size(), way + 1};
          }
        }
        break;
    }
  }
  return {};
}

struct Step {
  std::size_t p, k;  // where in the text and in the secret
  int next;          // the way to try next here
};

// How many bytes of `text` from `start` spell the whole secret, or 0. Ways
// that begin alike ("%" as itself, or "%25") are each followed in turn, on
// an explicit stack (`steps`, reused between calls): a long secret would
// otherwise recurse as deep as it is long.
std::size_t spelled_at(std::string_view text, std::size_t start, std::string_view secret, std::vector<Step>& steps) {
  steps.assign(1, Step{start, 0, 0});
  while (!steps.empty()) {
    Step& s = steps.back();
    if (s.k == secret.size()) return s.p - start;
    const Spelling w = s.p < text.size() ? spelling(text, s.p, secret, s.k, s.next) : Spelling{};
    if (w.used == 0) {
      steps.pop_back();
      continue;
    }
    s.next = w.next;
    steps.push_back({s.p + w.used, s.k + w.chars, 0});
  }
  return 0;
}

}  // namespace

std::string secret(std::string text, std::string_view secret, std::string_view mask) {
  if (secret.empty()) return text;
  const auto first = static_cast<unsigned char>(secret.front());
  // Where a spelling of the secret may begin: its first byte, or an escape.
  auto may_begin = [&](char c) {
    return static_cast<unsigned char>(c) == first || c == '%' || c == '\\' || c == '&' || (c == '+' && first == ' ');
  };
  std::vector<Step> steps;
  std::string out;
  std::size_t kept = 0;  // text[kept, p) goes out as it stands
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t n = may_begin(text[p]) ? spelled_at(text, p, secret, steps) : 0;
    if (n == 0) {
      ++p;
      continue;
    }
    out.append(text, kept, p - kept);
    out.append(mask);
    p += n;
    kept = p;
  }
  if (kept == 0) return text;
  out.append(text, kept);
  return out;
}

void Secrets::add_secret(std::string_view secret) {
  if (secret.empty() || std::ranges::find(secrets_, secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  std::ranges::stable_sort(secrets_, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void Secrets::add_url(std::string_view u) {
  if (u.empty()) return;
  if (std::ranges::find(urls_, u, [](const auto& e) { return std::string_view(e.first); }) == urls_.end()) {
    urls_.emplace_back(std::string(u), url(u));
  }
  // Query keys whose values are credentials wherever they are echoed.
  static constexpr std::string_view kCredentialKeys[] = {
      "key",   "api_key",  "apikey", "api-key",       "token",         "access_token", "auth",
      "sig",   "signature", "secret", "client_secret", "password",      "code",         "x-amz-security-token",
      "x-amz-signature"};
  if (const auto scheme_end = u.find("://"); scheme_end != std::string_view::npos) {
    const std::size_t start = scheme_end + 3;
    const std::size_t authority_end = std::min(u.find_first_of("/?#", start), u.size());
    const std::string_view authority = u.substr(start, authority_end - start);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      const auto colon = info.find(':');
      add_secret(percent::decode_lossy(colon == std::string_view::npos ? info : info.substr(colon + 1)));
    }
  }
  const std::size_t query = u.find('?');
  if (query == std::string_view::npos) return;
  std::string_view items = u.substr(query + 1, std::min(u.find('#', query), u.size()) - query - 1);
  while (!items.empty()) {
    const std::size_t amp = std::min(items.find('&'), items.size());
    const std::string_view item = items.substr(0, amp);
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      const std::string_view key = item.substr(0, eq);
      if (std::ranges::any_of(kCredentialKeys, [&](std::string_view k) { return ascii::iequal(k, key); })) {
        add_secret(percent::decode_lossy(item.substr(eq + 1)));
      }
    }
    items.remove_prefix(std::min(amp + 1, items.size()));
  }
}

std::string Secrets::apply(std::string text) const {
  for (const auto& [written, quoted] : urls_) {
    if (written == quoted) continue;
    for (std::size_t p = text.find(written); p != std::string::npos; p = text.find(written, p + quoted.size())) {
      text.replace(p, written.size(), quoted);
    }
  }
  for (const auto& s : secrets_) text = secret(std::move(text), s);
  return text;
}

}  // namespace kavro::redact
