/*
 * Turns textual names into functions that read a text or a number from a node, and joins nodes
 * into groups by comparing such texts. Names are parsed once, when a function is built; the
 * function keeps its own copies of what it needs. Merge keys join several texts into one
 * comparison string, Groups feeds equal strings into a union-find, and Resolve freezes the outcome
 * into a map by node ID. That map covers the nodes passed to Resolve, so a changed list needs a
 * new Resolve.
 */
#include "satellite/nodeselection/attribute.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "platform/strconv/strconv.h"

namespace nodeselection {

const errs::Class kErrUploadSelection("uploadselection");

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Gives one part more than there are separators, empty parts included: "a/b/c" makes three, and ""
// makes one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// Without c the search gives npos, and substr then keeps the whole text.
std::string_view UpTo(std::string_view s, char c) { return s.substr(0, s.find(c)); }

errs::Error InvalidNodeID(std::string_view name, const errs::Error& cause) {
  return errs::Newf("node attribute definition ({}) has invalid NodeID: {}", name, cause.Text());
}

// The network of "address/prefix" in canonical form: the address with the bits beyond the prefix
// cleared. Only IPv4 can arrive here: Subnet cuts the host at its first ":", which no IPv6
// address survives.
errs::Result<std::string> CanonicalNetwork(std::string_view cidr) {
  auto fail = [&] { return errs::Unexpected(errs::Newf("invalid CIDR address: {}", cidr)); };
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string_view prefix = cidr.substr(slash + 1);
  // Three digits at most keep bits under 1000, so the sum below cannot overflow; a sign fails the
  // digit test.
  if (prefix.empty() || prefix.size() > 3) return fail();
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
  }
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string host(cidr.substr(0, slash));
  uint8_t addr[4];
  if (bits > 32 || inet_pton(AF_INET, host.c_str(), addr) != 1) return fail();
  // Each byte is masked with the low eight bits of 0xff00 shifted by its share of the prefix. With
  // bits = 25 the first three bytes shift by 8 and keep 0xff; the last shifts by 1, giving 0x80,
  // so 255 becomes 128.
  for (int i = 0; i < 4; i++) addr[i] &= static_cast<uint8_t>(0xff00 >> std::clamp(bits - 8 * i, 0, 8));
  return fmt::format("{}.{}.{}.{}/{}", addr[0], addr[1], addr[2], addr[3], bits);
}

}  // namespace

// --- attributes and values ---

NodeAttribute AnyNodeTagAttribute(std::string name) {
  return [name = std::move(name)](const SelectedNode& node) -> std::string {
    if (!node.Tags) return {};
    for (const NodeTag& tag : *node.Tags) {
      if (tag.Name == name) return std::string(tag.ValueText());
    }
    return {};
  };
}

NodeAttribute NodeTagAttribute(const quarn::NodeID& signer, std::string name) {
  return [signer, name = std::move(name)](const SelectedNode& node) -> std::string {
    if (!node.Tags) return {};
    const NodeTag* tag = node.Tags->Find(signer, name);
    return tag ? std::string(tag->ValueText()) : std::string();
  };
}

errs::Result<NodeAttribute> CreateNodeAttribute(std::string_view name) {
  if (name.starts_with("tag:")) {
    const std::vector<std::string_view> parts = Split(TrimSpace(name.substr(4)), '/');
    switch (parts.size()) {
      case 1:
        // The parts point into name, so the functions get their own strings and may outlive it.
        return AnyNodeTagAttribute(std::string(parts[0]));
      case 2: {
        auto signer = quarn::NodeIDFromString(parts[0]);
        if (!signer) return errs::Unexpected(InvalidNodeID(name, signer.error()));
        return NodeTagAttribute(*signer, std::string(parts[1]));
      }
      default:
        return errs::Unexpected(
            errs::New("tag attribute should be defined as `tag:key` (any signer) or `tag:signer/key`"));
    }
  }
  if (name == "id" || name == "node_id") return [](const SelectedNode& n) { return n.ID.String(); };
  if (name == "email") return [](const SelectedNode& n) { return n.Email; };
  if (name == "wallet") return [](const SelectedNode& n) { return n.Wallet; };
  if (name == "last_net") return [](const SelectedNode& n) { return n.LastNet; };
  if (name == "last_ip_port") return [](const SelectedNode& n) { return n.LastIPPort; };
  if (name == "last_ip") return [](const SelectedNode& n) { return std::string(UpTo(n.LastIPPort, ':')); };
  if (name == "country") return [](const SelectedNode& n) { return std::string(n.CountryCode.String()); };
  if (name == "vetted") return [](const SelectedNode& n) { return std::string(n.Vetted ? "true" : "false"); };
  return errs::Unexpected(errs::New("Unsupported node attribute: " + std::string(name)));
}

NodeAttribute mustCreateNodeAttribute(std::string_view name) {
  auto attr = CreateNodeAttribute(name);
  if (!attr) {
    std::fprintf(stderr, "%s\n", attr.error().Text().c_str());
    std::abort();
  }
  return std::move(*attr);
}

// Unlike CreateNodeAttribute, this needs a signer and splits at the first "/" alone, so a tag name
// may itself contain "/".
errs::Result<NodeValue> CreateNodeValue(std::string_view name) {
  if (name.starts_with("tag:")) {
    const std::string_view rest = TrimSpace(name.substr(4));
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      return errs::Unexpected(
          errs::New("tag attribute should be defined as`tag:signer/key or tag:signer/key?default`"));
    }
    auto signer = quarn::NodeIDFromString(rest.substr(0, slash));
    if (!signer) return errs::Unexpected(InvalidNodeID(name, signer.error()));
    std::string_view tag_name = rest.substr(slash + 1);
    double fallback = 0;
    // The default is parsed here so that a malformed one fails the definition, not a later lookup;
    // with no "?" it stays 0. "weight?2.5" gives the name "weight" and the fallback 2.5.
    if (const size_t q = tag_name.find('?'); q != std::string_view::npos) {
      auto parsed = strconv::ParseFloat(tag_name.substr(q + 1));
      if (!parsed) {
        return errs::Unexpected(errs::Newf("node attribute definition ({}) has invalid default value (must be float): {}",
                                           name, parsed.error().Text()));
      }
      fallback = *parsed;
      tag_name = tag_name.substr(0, q);
    }
    return [signer = *signer, tag_name = std::string(tag_name), fallback](const SelectedNode& node) {
      if (!node.Tags) return fallback;
      const NodeTag* tag = node.Tags->Find(signer, tag_name);
      if (tag == nullptr) return fallback;
      // The tag text is parsed at each call, and text that is no number counts as a missing tag.
      auto v = strconv::ParseFloat(tag->ValueText());
      return v ? *v : fallback;
    };
  }
  if (name == "free_disk") return [](const SelectedNode& n) { return static_cast<double>(n.FreeDisk); };
  if (name == "piece_count") return [](const SelectedNode& n) { return static_cast<double>(n.PieceCount); };
  return errs::Unexpected(errs::New("Unsupported node value: " + std::string(name)));
}

// The range of bits is not checked until a node is read; 33 then yields an error text. That text
// is non-empty, so a merge key treats it as a value.
NodeAttribute Subnet(int64_t bits) {
  return [bits](const SelectedNode& node) -> std::string {
    auto network = CanonicalNetwork(fmt::format("{}/{}", UpTo(node.LastIPPort, ':'), bits));
    if (!network) return "error:" + network.error().Text();
    return std::move(*network);
  };
}

NodePredicate EqualSelector(NodeAttribute attribute, std::string value) {
  return [attribute = std::move(attribute), value = std::move(value)](const SelectedNode& node) {
    return attribute(node) == value;
  };
}

NodeAttribute IfSelector(NodePredicate condition, NodeAttribute then, NodeAttribute otherwise) {
  return [condition = std::move(condition), then = std::move(then),
          otherwise = std::move(otherwise)](const SelectedNode& node) {
    return condition(node) ? then(node) : otherwise(node);
  };
}

// --- merge keys ---

errs::Result<MergeKey> NewMergeKey(std::vector<NodeAttribute> attributes, std::string definition) {
  // This check is what keeps attributes_ non-empty, as the constructor is private and this
  // function is its friend.
  if (attributes.empty()) return errs::Unexpected(kErrUploadSelection.New("merge key requires at least one node attribute"));
  return MergeKey(std::move(attributes), std::move(definition));
}

errs::Result<MergeKey> SameAttributes(std::span<const std::string> names) {
  if (names.empty()) return errs::Unexpected(kErrUploadSelection.New("same() requires at least one node attribute"));
  std::vector<NodeAttribute> attributes;
  attributes.reserve(names.size());
  std::string definition = "same(";
  for (size_t i = 0; i < names.size(); i++) {
    auto attr = CreateNodeAttribute(names[i]);
    if (!attr) return errs::Unexpected(attr.error());
    attributes.push_back(std::move(*attr));
    if (i > 0) definition += ',';
    definition += names[i];
  }
  definition += ')';
  return NewMergeKey(std::move(attributes), std::move(definition));
}

bool MergeKey::appendValue(std::string& buf, const SelectedNode& node) const {
  for (size_t i = 0; i < attributes_.size(); i++) {
    const std::string text = attributes_[i](node);
    if (text.empty()) return false;
    // The zero byte keeps the texts "ab", "c" apart from "a", "bc", which would otherwise both
    // read "abc".
    if (i > 0) buf.push_back('\0');
    buf += text;
  }
  return true;
}

// --- groups ---

unionFind newUnionFind(int32_t count) {
  unionFind uf;
  uf.parent.resize(static_cast<size_t>(count));
  uf.size.assign(static_cast<size_t>(count), 1);
  for (int32_t i = 0; i < count; i++) uf.parent[static_cast<size_t>(i)] = i;
  return uf;
}

int32_t unionFind::find(int32_t x) {
  while (parent[static_cast<size_t>(x)] != x) {
    // Points x at its grandparent and steps there, which halves the path. A root is its own
    // parent, so the step cannot overshoot.
    int32_t& p = parent[static_cast<size_t>(x)];
    p = parent[static_cast<size_t>(p)];
    x = p;
  }
  return x;
}

// Sizes are kept current at roots alone. Equal sizes take the else branch, so a's root wins; the
// numbers returned by Groups depend on this tie rule.
void unionFind::Union(int32_t a, int32_t b) {
  const int32_t ra = find(a);
  const int32_t rb = find(b);
  if (ra == rb) return;
  auto& sa = size[static_cast<size_t>(ra)];
  auto& sb = size[static_cast<size_t>(rb)];
  if (sb > sa) {
    parent[static_cast<size_t>(ra)] = rb;
    sb += sa;
  } else {
    parent[static_cast<size_t>(rb)] = ra;
    sa += sb;
  }
}

GroupAttribute NewGroupAttribute(std::vector<MergeKey> keys) { return GroupAttribute(std::move(keys)); }

std::vector<int32_t> GroupAttribute::Groups(std::span<const SelectedNode> nodes) const {
  // Indexes are int32_t, so the node count has to fit in one.
  const auto n = static_cast<int32_t>(nodes.size());
  unionFind uf = newUnionFind(n);
  std::unordered_map<std::string, int32_t> seen;
  seen.reserve(nodes.size());
  std::string buf;
  for (const MergeKey& key : keys_) {
    // Values are compared within one key, so equal texts from different keys do not join; uf
    // carries over, which is what links groups across keys.
    seen.clear();
    for (int32_t i = 0; i < n; i++) {
      const SelectedNode& node = nodes[static_cast<size_t>(i)];
      if (node.ID.IsZero()) continue;
      buf.clear();
      if (!key.appendValue(buf, node)) continue;
      // The map keeps the first node of a value, and later ones join it. For the texts A, A, B
      // node 1 finds node 0, Union(1, 0) is a tie, and the result is 1, 1, 2.
      if (auto it = seen.find(buf); it != seen.end()) {
        uf.Union(i, it->second);
      } else {
        seen.emplace(buf, i);
      }
    }
  }
  std::vector<int32_t> groups(nodes.size());
  // Roots are read after the last key, since an earlier root may have gone under another. A node
  // that joined nobody is its own group.
  for (int32_t i = 0; i < n; i++) {
    groups[static_cast<size_t>(i)] = nodes[static_cast<size_t>(i)].ID.IsZero() ? -1 : uf.find(i);
  }
  return groups;
}

NodeAttribute GroupAttribute::Resolve(std::span<const SelectedNode> nodes) const {
  const std::vector<int32_t> groups = Groups(nodes);
  std::unordered_map<int32_t, std::string> names;
  // Shared so that copies of the returned function use one map, which is not changed after the
  // loop below.
  auto by_id = std::make_shared<std::unordered_map<quarn::NodeID, std::string>>();
  // When two nodes have the same ID, the later one's group replaces the earlier one's.
  for (size_t i = 0; i < nodes.size(); i++) {
    if (groups[i] < 0) continue;
    auto [it, made] = names.try_emplace(groups[i]);
    if (made) it->second = "group:" + std::to_string(groups[i]);
    (*by_id)[nodes[i].ID] = it->second;
  }
  return [by_id](const SelectedNode& node) -> std::string {
    auto it = by_id->find(node.ID);
    return it == by_id->end() ? std::string() : it->second;
  };
}

NodeAttributeInit GroupAttribute::Init() const {
  // Copies this object, so the function may outlive it; Resolve runs when a node list arrives.
  return [self = *this](std::span<const SelectedNode> nodes) { return self.Resolve(nodes); };
}

std::string GroupAttribute::String() const {
  std::string out = "group(";
  for (size_t i = 0; i < keys_.size(); i++) {
    if (i > 0) out += ',';
    out += keys_[i].String();
  }
  out += ')';
  return out;
}

}  // namespace nodeselection
