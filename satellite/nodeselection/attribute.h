// Node attributes (a text taken from a node), node values (a number taken from a node), the
// selectors that build attributes from conditions, merge keys, and the group attribute that puts
// nodes sharing a merge-key value into one group.
//
// Every attribute, value, key and group attribute is immutable once built and holds no mutable
// state, so it may be called from several threads at once. Groups and Resolve build their
// working lists per call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "satellite/nodeselection/node.h"

namespace nodeselection {

extern const errs::Class kErrUploadSelection;  // "uploadselection"

using NodeAttribute = std::function<std::string(const SelectedNode&)>;
using NodeValue = std::function<double(const SelectedNode&)>;
using NodePredicate = std::function<bool(const SelectedNode&)>;
// Resolves an attribute against the whole list of nodes it is to label.
using NodeAttributeInit = std::function<NodeAttribute(std::span<const SelectedNode> nodes)>;

// "id", "node_id", "email", "wallet", "last_net", "last_ip_port", "last_ip", "country",
// "vetted", "tag:<name>" (any signer) and "tag:<signer>/<name>". Names are case-sensitive.
errs::Result<NodeAttribute> CreateNodeAttribute(std::string_view name);
// For names that cannot fail; stops the program when one does.
NodeAttribute mustCreateNodeAttribute(std::string_view name);
// The value of the node's first tag of that name, whatever its signer; empty when none.
NodeAttribute AnyNodeTagAttribute(std::string name);
// The value of the signer's tag of that name; empty when none.
NodeAttribute NodeTagAttribute(const quarn::NodeID& signer, std::string name);

// "free_disk", "piece_count" and "tag:<signer>/<name>[?<default>]".
errs::Result<NodeValue> CreateNodeValue(std::string_view name);

// The network of the node's LastIPPort host with that prefix length ("1.2.3.0/24"), or
// "error:" and the parse failure when the host and prefix make no network.
NodeAttribute Subnet(int64_t bits);

NodePredicate EqualSelector(NodeAttribute attribute, std::string value);
// The first attribute where the predicate holds, the second elsewhere.
NodeAttribute IfSelector(NodePredicate condition, NodeAttribute then, NodeAttribute otherwise);

// One or more attributes whose texts together form a grouping value.
class MergeKey {
 public:
  const std::string& String() const { return definition_; }
  std::span<const NodeAttribute> attributes() const { return attributes_; }

  // Appends the node's texts, zero-separated, to buf; false (buf partly written) when one of
  // them is empty: such a node has no value for this key.
  bool appendValue(std::string& buf, const SelectedNode& node) const;

 private:
  friend errs::Result<MergeKey> NewMergeKey(std::vector<NodeAttribute> attributes, std::string definition);
  MergeKey(std::vector<NodeAttribute> attributes, std::string definition)
      : attributes_(std::move(attributes)), definition_(std::move(definition)) {}

  std::vector<NodeAttribute> attributes_;  // never empty
  std::string definition_;
};

errs::Result<MergeKey> NewMergeKey(std::vector<NodeAttribute> attributes, std::string definition);
// A key of the named attributes, defined as "same(<names joined by ",">)".
errs::Result<MergeKey> SameAttributes(std::span<const std::string> names);

// Union-find over item indexes: union by size (the first argument's root wins ties) and path
// halving. Used by GroupAttribute::Groups; exposed for its tests.
struct unionFind {
  std::vector<int32_t> parent;
  std::vector<int32_t> size;

  int32_t find(int32_t x);
  // `union` is reserved in C++.
  void Union(int32_t a, int32_t b);
};
unionFind newUnionFind(int32_t count);

// Puts nodes into one group when any merge key gives them the same complete value; groups join
// transitively across keys.
class GroupAttribute {
 public:
  explicit GroupAttribute(std::vector<MergeKey> keys) : keys_(std::move(keys)) {}

  // One number per node: the index of its group's root node, or -1 for an all-zero ID.
  std::vector<int32_t> Groups(std::span<const SelectedNode> nodes) const;
  // "group:<root index>" for each node with a group, by node ID; the empty text otherwise.
  NodeAttribute Resolve(std::span<const SelectedNode> nodes) const;
  NodeAttributeInit Init() const;
  // "group(<key definitions joined by ",">)".
  std::string String() const;

  std::span<const MergeKey> keys() const { return keys_; }

 private:
  std::vector<MergeKey> keys_;
};

GroupAttribute NewGroupAttribute(std::vector<MergeKey> keys);

}  // namespace nodeselection
