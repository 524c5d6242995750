/*
 * Turns the references in a JSON Schema into places in parsed documents, without any fetching.
 * Opening a schema parses it and walks its subschemas once, noting the base URI, draft and
 * resource in force at each place and collecting the identifiers and anchors found on the way.
 * Resolving makes a reference absolute, finds the resource it names, and follows the fragment as
 * an anchor or a JSON Pointer. A document not yet known is loaded at that moment from the built-in
 * metaschemas or the process-wide registered texts, so a text has to be registered before a
 * reference needs it. Bases and resources are named by index, which stays valid as their tables
 * grow.
 */
#include "eval/json_schema/references.h"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "eval/json_schema/metaschemas.h"
#include "runtime/fork.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace kavro::eval::json_schema {
namespace {

// The base of a schema that names none: a URI of its own, so that relative
// references resolve (and fail) as they would against any other base.
constexpr std::string_view kDefaultBase = "urn:kavro:schema";

// The optionals keep an absent part apart from an empty one: "a?" has an empty query, "a" has
// none, and resolution treats the two differently. All parts are views, so the split text must
// outlive them.
struct UriParts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

UriParts split_uri(std::string_view u) {
  UriParts p;
  if (auto hash = u.find('#'); hash != std::string_view::npos) {
    p.fragment = u.substr(hash + 1);
    u = u.substr(0, hash);
  }
  if (auto q = u.find('?'); q != std::string_view::npos) {
    p.query = u.substr(q + 1);
    u = u.substr(0, q);
  }
  // A scheme: letters first, then letters, digits, "+", "-", ".", up to ':'.
  std::size_t i = 0;
  while (i < u.size() && (std::isalnum(static_cast<unsigned char>(u[i])) || u[i] == '+' || u[i] == '-' || u[i] == '.')) {
    ++i;
  }
  // The scan stops at the first character a scheme cannot hold, so in "a/b:c" it stops at '/' and
  // the whole text is a path.
  if (i > 0 && i < u.size() && u[i] == ':' && std::isalpha(static_cast<unsigned char>(u[0]))) {
    p.scheme = u.substr(0, i);
    u = u.substr(i + 1);
  }
  if (u.starts_with("//")) {
    u.remove_prefix(2);
    const std::size_t slash = u.find('/');
    // Without a slash, substr(0, npos) takes everything: "//h" has authority "h" and an empty
    // path.
    p.authority = u.substr(0, slash);
    u = slash == std::string_view::npos ? std::string_view() : u.substr(slash);
  }
  p.path = u;
  return p;
}

// Moves segments from `in` to `out`, each with its leading slash, and lets ".." take the last one
// back. For "/a/b/../c", `out` grows to "/a/b", shrinks to "/a" at "/../", and ends as "/a/c".
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment together with its slash. A ".." with nothing left to remove is
      // absorbed, so "/../a" becomes "/a".
      if (auto slash = out.rfind('/'); slash != std::string::npos) {
        out.resize(slash);
      } else {
        out.clear();
      }
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash; otherwise it would find that slash at once, move
      // nothing, and the loop would never end.
      const std::size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string join(const UriParts& p, std::string_view path) {
  std::string out;
  if (p.scheme) {
    out += *p.scheme;
    out += ':';
  }
  if (p.authority) {
    out += "//";
    out += *p.authority;
  }
  out += path;
  if (p.query) {
    out += '?';
    out += *p.query;
  }
  // An empty fragment is dropped, so "a#" and "a" come out as the same text and meet under one
  // key.
  if (p.fragment && !p.fragment->empty()) {
    out += '#';
    out += *p.fragment;
  }
  return out;
}

std::pair<std::string_view, std::string_view> split_fragment(std::string_view uri) {
  const std::size_t hash = uri.find('#');
  if (hash == std::string_view::npos) return {uri, {}};
  return {uri.substr(0, hash), uri.substr(hash + 1)};
}

std::optional<json::Node> member(json::Node obj, std::string_view name) {
  if (!obj.is_object()) return std::nullopt;
  return obj.find(name);
}

std::optional<std::string> string_member(json::Node obj, std::string_view name) {
  auto m = member(obj, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->str();
}

// A reference as an error shows it: cut after 200 bytes (at a character's
// start), so a megabyte of reference does not become a megabyte of message.
std::string shown(std::string_view text) {
  constexpr std::size_t kMax = 200;
  if (text.size() <= kMax) return std::string(text);
  return std::string(utf8::truncate(text, kMax)) + "...";
}

// `m` guards `documents`. The transparent std::less<> lets a string_view be looked up without
// building a string.
struct Registered {
  std::mutex m;
  std::map<std::string, std::string, std::less<>> documents;
};

Registered& registered() {
  static auto* r = [] {
    auto* made = new Registered;  // never destroyed: compilations may run during exit
    // A forked child never finds the lock held by a thread it did not inherit.
    rt::register_fork_hooks({[made] { made->m.lock(); }, [made] { made->m.unlock(); },
                             [made] { new (&made->m) std::mutex(); }});
    return made;
  }();
  return *r;
}

// Made while the library loads (see runtime/fork.h).
[[maybe_unused]] const bool registered_made_at_load = (registered(), true);

// The built-in metaschemas come first, so registering a text under one of their URIs does not
// replace it here. The result is a copy, which stays usable after the lock is released and the
// registry is changed or cleared.
std::optional<std::string> registered_text(std::string_view uri) {
  for (const Metaschema& m : metaschemas()) {
    if (m.uri == uri) return std::string(m.text);
  }
  Registered& r = registered();
  std::lock_guard g(r.m);
  if (auto it = r.documents.find(uri); it != r.documents.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::string resolve_uri(std::string_view base, std::string_view reference) {
  const UriParts r = split_uri(reference);
  if (r.scheme) return join(r, remove_dot_segments(r.path));
  UriParts b = split_uri(base);
  UriParts t;
  t.scheme = b.scheme;
  t.fragment = r.fragment;
  if (r.authority) {
    t.authority = r.authority;
    t.query = r.query;
    return join(t, remove_dot_segments(r.path));
  }
  t.authority = b.authority;
  if (r.path.empty()) {
    t.query = r.query ? r.query : b.query;
    return join(t, b.path);
  }
  t.query = r.query;
  if (r.path.front() == '/') return join(t, remove_dot_segments(r.path));
  std::string merged;
  if (b.authority && b.path.empty()) {
    merged = "/";
    merged += r.path;
  } else {
    const std::size_t slash = b.path.rfind('/');
    // The base's last segment is replaced. A base path without a slash is dropped whole, so
    // "x.json" against the default base becomes "urn:x.json".
    if (slash != std::string_view::npos) merged = b.path.substr(0, slash + 1);
    merged += r.path;
  }
  return join(t, remove_dot_segments(merged));
}

// Stored without a trailing '#', since lookups use the URI with its fragment split off.
// Registering a URI again replaces its text for later loads; documents already added keep their
// own copy.
void register_document(std::string uri, std::string text) {
  Registered& r = registered();
  std::lock_guard g(r.m);
  if (uri.ends_with('#')) uri.pop_back();
  r.documents.insert_or_assign(std::move(uri), std::move(text));
}

void clear_registered_documents() {
  Registered& r = registered();
  std::lock_guard g(r.m);
  r.documents.clear();
}

std::expected<Resources, std::string> Resources::open(std::string_view text, Draft draft) {
  Resources out;
  if (auto added = out.add_document(std::string(text), kDefaultBase, draft); !added) {
    return std::unexpected(added.error());
  }
  return out;
}

// A parse error or a refused "$schema" returns before any table is touched, so a failed load
// leaves nothing behind. The text is moved into the heap-held Doc before reading, so it stays put
// when docs_ grows.
std::expected<void, std::string> Resources::add_document(std::string text, std::string_view uri, Draft draft) {
  auto doc = std::make_unique<Doc>();
  doc->text = std::move(text);
  // Numbers beyond a double are read: they compare by their text.
  if (auto read = doc->doc.read(doc->text, json::ReadOptions{.wide_numbers = true}); !read) {
    return std::unexpected(fmt::format("schema document {} is unreadable: {}", shown(uri), read.error().message()));
  }
  const json::Node root = doc->doc.root();
  // A document names its own draft; one that does not is read as its referrer.
  if (auto named = string_member(root, "$schema")) {
    auto d = draft_of_uri(*named);
    if (!d) return std::unexpected(d.error());
    if (*d) draft = **d;
  }
  const auto index = static_cast<uint32_t>(docs_.size());
  // The document must be in docs_ and its root registered before the walk, which reads nodes
  // through their Location and may rename the root's resource.
  docs_.push_back(std::move(doc));
  const Location at{index, root.index()};
  const uint32_t resource = add_resource(std::string(uri), at, draft);
  discover(at, intern_base(std::string(uri)), draft, resource, 0);
  return {};
}

// Gives equal URIs one id, the index into bases_, so a Scope can carry a number in place of a
// string. The two tables must grow together.
uint32_t Resources::intern_base(std::string uri) {
  if (auto it = base_ids_.find(uri); it != base_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(bases_.size());
  bases_.push_back(uri);
  base_ids_.emplace(std::move(uri), id);
  return id;
}

uint32_t Resources::add_resource(const std::string& uri, Location root, Draft draft) {
  if (auto it = resource_by_root_.find(key(root)); it != resource_by_root_.end()) {
    // A document whose root names its own URI: the name it gives itself is
    // the base inside it; the one it was reached by stays an alias.
    resource_by_uri_.try_emplace(uri, it->second);
    resources_[it->second].uri = uri;
    return it->second;
  }
  const auto id = static_cast<uint32_t>(resources_.size());
  resources_.push_back(Resource{uri, root, draft, false, {}});
  resource_by_uri_.try_emplace(uri, id);  // the first claim of a URI holds
  resource_by_root_.emplace(key(root), id);
  return id;
}

// Walks the subschemas depth first. Base, draft and resource are passed by value, so an identifier
// changes them for its own subtree and not for its siblings. A place already recorded, or nested
// deeper than 1024, is not entered.
void Resources::discover(Location at, uint32_t base, Draft draft, uint32_t resource, int depth) {
  const json::Node node = this->node(at);
  if (depth > 1024 || scopes_.contains(key(at))) return;
  if (node.is_object()) {
    // Up to draft 7 a "$ref" silences its siblings, so an identifier beside one must not move the
    // base.
    const bool ref_alone = draft <= Draft::k7 && member(node, "$ref").has_value();
    const char* id_name = draft == Draft::k4 ? "id" : "$id";
    std::optional<std::string> id = ref_alone ? std::nullopt : string_member(node, id_name);
    if (id && draft <= Draft::k7 && id->starts_with('#')) {
      // A plain name: an anchor in the current resource.
      if (id->size() > 1) anchors_.try_emplace(bases_[base] + *id, at);
    } else if (id) {
      const std::string resolved = resolve_uri(bases_[base], *id);
      const auto [uri, fragment] = split_fragment(resolved);
      if (auto named = string_member(node, "$schema")) {
        // Unlike at a document's root, a "$schema" that gives no draft here is no error: the
        // inherited draft stays.
        if (auto d = draft_of_uri(*named); d && *d) draft = **d;
      }
      base = intern_base(std::string(uri));
      resource = add_resource(std::string(uri), at, draft);
      if (!fragment.empty()) anchors_.try_emplace(std::string(resolved), at);
    }
    if (draft >= Draft::k2019) {
      if (auto anchor = string_member(node, "$anchor")) anchors_.try_emplace(bases_[base] + "#" + *anchor, at);
      if (draft == Draft::k2020) {
        if (auto anchor = string_member(node, "$dynamicAnchor")) {
          // A dynamic anchor also counts as a plain one, so an ordinary reference can reach it;
          // the resource keeps its own list of them as well.
          anchors_.try_emplace(bases_[base] + "#" + *anchor, at);
          resources_[resource].dynamic.emplace_back(*anchor, at);
        }
      } else if (auto rec = member(node, "$recursiveAnchor"); rec && rec->is_bool() && rec->get_bool() &&
                                                                 resources_[resource].root == at) {
        resources_[resource].recursive = true;
      }
    }
  }
  // Recorded only after the identifier has been applied, so the place itself is read with its new
  // base.
  scopes_.emplace(key(at), Scope{base, draft, resource});
  for_each_subschema(node, draft, [&](json::Node child) {
    discover(Location{at.doc, child.index()}, base, draft, resource, depth + 1);
  });
}

const Scope* Resources::scope_of(Location at) const {
  auto it = scopes_.find(key(at));
  return it == scopes_.end() ? nullptr : &it->second;
}

// A pointer can lead to a place the walk never entered, such as one under an unknown keyword; it
// then takes the scope the caller came in with.
Scope Resources::scope_for(Location at, const Scope& entered) const {
  if (const Scope* s = scope_of(at)) return *s;
  return entered;
}

uint32_t Resources::resource_at(Location at) const {
  auto it = resource_by_root_.find(key(at));
  return it == resource_by_root_.end() ? kNone : it->second;
}

// May add a document, which grows the tables, so it is not const. Failures come back as messages
// that quote the reference, shortened if long.
std::expected<Resources::Target, std::string> Resources::resolve(const Scope& from, std::string_view reference) {
  const std::string absolute = resolve_uri(bases_[from.base], reference);
  const auto [uri, fragment] = split_fragment(absolute);
  auto found = resource_by_uri_.find(std::string(uri));
  if (found == resource_by_uri_.end()) {
    auto text = registered_text(uri);
    if (!text) {
      // Against the schema's own unnamed base, the reference alone says it.
      if (bases_[from.base] == kDefaultBase) {
        return std::unexpected(fmt::format(
            "reference \"{}\" names a document outside the schema; remote references are not fetched", shown(reference)));
      }
      return std::unexpected(fmt::format(
          "reference \"{}\" names {}, a document outside the schema; remote references are not fetched",
          shown(reference), shown(uri)));
    }
    if (auto added = add_document(std::move(*text), uri, from.draft); !added) return std::unexpected(added.error());
    found = resource_by_uri_.find(std::string(uri));
    if (found == resource_by_uri_.end()) return std::unexpected(fmt::format("reference \"{}\" does not resolve", shown(reference)));
  }
  // Taken only after add_document, which appends to resources_ and could leave an earlier
  // reference dangling.
  const Resource& res = resources_[found->second];
  const Scope root_scope = scope_for(res.root, Scope{intern_base(res.uri), res.draft, found->second});
  auto unresolved = [&] { return std::unexpected(fmt::format("reference \"{}\" does not resolve", shown(reference))); };
  if (fragment.empty()) return Target{res.root, root_scope};
  if (fragment.front() != '/') {
    auto anchor = anchors_.find(std::string(uri) + "#" + std::string(fragment));
    if (anchor == anchors_.end()) return unresolved();
    return Target{anchor->second, scope_for(anchor->second, root_scope)};
  }
  // Percent escapes are decoded before the pointer is split, and the "~" escapes after, token by
  // token: "/$defs/a~1b" gives "$defs" and then "a/b".
  auto pointer = percent::decode(fragment);
  if (!pointer) return unresolved();
  json::Node at = node(res.root);
  std::string_view rest = *pointer;
  std::string token;
  while (!rest.empty()) {
    // At each turn `rest` starts with '/', which is removed here. A trailing slash therefore
    // yields a last, empty token, which is a valid member name.
    rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find('/'), rest.size());
    token.clear();
    for (std::size_t i = 0; i < end; ++i) {
      // One pass over both escapes keeps "~01" as "~1"; replacing them one after the other could
      // turn it into "/".
      if (rest[i] == '~' && i + 1 < end && (rest[i + 1] == '0' || rest[i + 1] == '1')) {
        token += rest[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += rest[i];
      }
    }
    rest.remove_prefix(end);
    if (at.is_object()) {
      auto next = member_of(res.root.doc, at, token);
      if (!next) return unresolved();
      at = *next;
    } else if (at.is_array()) {
      std::size_t i = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), i);
      // An index must be plain decimal digits, all consumed, with no leading zero: "0" and "10"
      // pass, while "01", "-" and a number too large for size_t do not resolve.
      if (token.empty() || ec != std::errc() || p != token.data() + token.size() ||
          (token.size() > 1 && token.front() == '0')) {
        return unresolved();
      }
      auto next = element_of(res.root.doc, at, i);
      if (!next) return unresolved();
      at = *next;
    } else {
      return unresolved();
    }
  }
  const Location target{res.root.doc, at.index()};
  // A pointer that crosses an inner identifier gets the scope recorded at its target, not that of
  // the resource it started from.
  return Target{target, scope_for(target, root_scope)};
}

// Indexes an object's members on first use, so many references into one large "$defs" cost a
// single scan and then map lookups.
std::optional<json::Node> Resources::member_of(uint32_t doc, json::Node object, const std::string& name) {
  auto [it, fresh] = members_.try_emplace(key(Location{doc, object.index()}));
  if (fresh) {
    // The last of repeated names, as find() gives it.
    object.for_each_member([&](json::Node k, json::Node v) { it->second.insert_or_assign(std::string(k.str()), v.index()); });
  }
  auto found = it->second.find(name);
  if (found == it->second.end()) return std::nullopt;
  return node(Location{doc, found->second});
}

// The same for arrays: element positions are listed once, and a position past the end gives
// nullopt.
std::optional<json::Node> Resources::element_of(uint32_t doc, json::Node array, std::size_t position) {
  auto [it, fresh] = elements_.try_emplace(key(Location{doc, array.index()}));
  if (fresh) array.for_each_element([&](json::Node v) { it->second.push_back(v.index()); });
  if (position >= it->second.size()) return std::nullopt;
  return node(Location{doc, it->second[position]});
}

}  // namespace kavro::eval::json_schema
