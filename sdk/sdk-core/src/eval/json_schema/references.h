// References and base URIs: the schema resources of one compilation (the
// schema itself, the built-in metaschemas it names, and documents registered
// for tests), where each "$id"/"id", "$anchor", "$dynamicAnchor" and
// "$recursiveAnchor" puts them, and the resolution of a reference against the
// base URI in force where it stands. Nothing is ever fetched: a reference to
// any other document is an error naming it.
//
// Discovery walks each document by schema position (vocabulary.h), so an
// "$id" inside "enum", "const" or an unknown keyword is data. In drafts 4 to
// 7 a "$ref" makes its siblings inert, its "$id" included.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eval/json_schema/vocabulary.h"
#include "json/document.h"

namespace kavro::eval::json_schema {

// `reference` resolved against the absolute URI `base` (RFC 3986, section 5).
std::string resolve_uri(std::string_view base, std::string_view reference);

// Makes `text` the document of `uri` for references that name it, as if it
// were built in. For tests that run published suites whose references name
// remote documents; never called by the library itself. Thread-safe.
void register_document(std::string uri, std::string text);
// Forgets every document register_document() added.
void clear_registered_documents();

// A value in one of the compilation's documents.
struct Location {
  uint32_t doc;
  uint32_t index;  // json::Node::index() in that document
  bool operator==(const Location&) const = default;
};

// What holds at a schema position: the base URI references there resolve
// against, the draft it is read as, and the resource it belongs to.
struct Scope {
  uint32_t base;  // Resources::base_uri(base)
  Draft draft;
  uint32_t resource;
};

class Resources {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The schema's own text becomes document 0, read as `draft`.
  static std::expected<Resources, std::string> open(std::string_view text, Draft draft);

  json::Node node(Location at) const { return docs_[at.doc]->doc.at(at.index); }
  const std::string& base_uri(uint32_t id) const { return bases_[id]; }

  // The scope of a schema position found by discovery.
  const Scope* scope_of(Location at) const;
  // The scope of a position reached by a reference: the one discovery found,
  // or that of the resource the reference entered.
  Scope scope_for(Location at, const Scope& entered) const;

  // Where `reference`, standing where `from` holds, leads, and the scope there.
  struct Target {
    Location at;
    Scope scope;
  };
  std::expected<Target, std::string> resolve(const Scope& from, std::string_view reference);

  // Resources whose root is `at` (kNone when none).
  uint32_t resource_at(Location at) const;
  std::size_t resource_count() const { return resources_.size(); }
  // The "$dynamicAnchor"s of a resource (name, location), and whether its
  // root has "$recursiveAnchor": true.
  const std::vector<std::pair<std::string, Location>>& dynamic_anchors(uint32_t resource) const {
    return resources_[resource].dynamic;
  }
  bool recursive_anchor(uint32_t resource) const { return resources_[resource].recursive; }
  Location resource_root(uint32_t resource) const { return resources_[resource].root; }

 private:
  struct Doc {
    std::string text;
    json::Document doc;
  };
  struct Resource {
    std::string uri;
    Location root;
    Draft draft;
    bool recursive = false;
    std::vector<std::pair<std::string, Location>> dynamic;
  };

  static uint64_t key(Location at) { return (uint64_t{at.doc} << 32) | at.index; }
  // The member `name` of an object, or element `position` of an array, in document `doc`.
  std::optional<json::Node> member_of(uint32_t doc, json::Node object, const std::string& name);
  std::optional<json::Node> element_of(uint32_t doc, json::Node array, std::size_t position);
  std::expected<void, std::string> add_document(std::string text, std::string_view uri, Draft draft);
  void discover(Location at, uint32_t base, Draft draft, uint32_t resource, int depth);
  uint32_t intern_base(std::string uri);
  uint32_t add_resource(const std::string& uri, Location root, Draft draft);

  std::vector<std::unique_ptr<Doc>> docs_;
  std::vector<std::string> bases_;
  std::unordered_map<std::string, uint32_t> base_ids_;
  std::vector<Resource> resources_;
  std::unordered_map<std::string, uint32_t> resource_by_uri_;
  std::unordered_map<uint64_t, uint32_t> resource_by_root_;
  std::unordered_map<std::string, Location> anchors_;  // "uri#name"
  std::unordered_map<uint64_t, Scope> scopes_;
  // Children of the containers JSON Pointers have stepped through, by name or
  // position, so n pointers into one "$defs" cost n lookups, not n scans.
  std::unordered_map<uint64_t, std::unordered_map<std::string, uint32_t>> members_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> elements_;
};

}  // namespace kavro::eval::json_schema
