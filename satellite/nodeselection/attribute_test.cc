/*
 * Checks tag lookup, cloning, the functions built from names, merge keys, the union-find and
 * grouping. Helpers build the fixtures: ID and Tag make signers and tags, Nodes makes nodes that
 * carry a net and a mail, and Group makes a group attribute from lists of names. Group numbers are
 * root indexes, so the expected values depend on the order of the nodes and on the union-find's
 * tie rule, not just on who shares a group. Error texts are compared in full, so rewording a
 * message means changing it here too.
 */
#include "satellite/nodeselection/attribute.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/strconv/strconv.h"
#include "satellite/nodeselection/nodeselection.h"

namespace nodeselection {
namespace {

// Byte 5 is fixed and non-zero, so the ID is not all zero even for b = 0, and different b give
// different IDs.
quarn::NodeID ID(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a[0] = b;
  a[5] = 0x5a;
  return quarn::NodeID(a);
}

NodeTag Tag(const quarn::NodeID& signer, std::string name, std::string_view value) {
  NodeTag t;
  t.Signer = signer;
  t.Name = std::move(name);
  t.Value.assign(value.begin(), value.end());
  return t;
}

TEST(NodeTags, FindBySignerAndName) {
  const NodeTags tags = {Tag(ID(1), "soc2", "a"), Tag(ID(2), "soc2", "b"), Tag(ID(2), "soc2", "c")};
  auto found = tags.FindBySignerAndName(ID(2), "soc2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ValueText(), "b");  // the first in list order
  // Neither pair matches: the first has a signer with no tags, the second a name that differs in
  // case.
  for (auto [signer, name] : {std::pair{ID(3), "soc2"}, std::pair{ID(1), "SOC2"}}) {
    auto missing = tags.FindBySignerAndName(signer, name);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(errs::Is(missing.error(), ErrTagsNotFound()));
    EXPECT_EQ(missing.error().Text(), "tags not found");
  }
}

TEST(SelectedNode, CloneSharesNothing) {
  SelectedNode n;
  n.ID = ID(7);
  n.Email = "a@b";
  n.LastIPPort = "1.2.3.4:5";
  n.CountryCode = location::ToCountryCode("DE");
  n.Vetted = true;
  n.PieceCount = 3;
  n.FreeDisk = 4;
  n.Address = std::make_shared<pb::NodeAddress>();
  n.Address->Address = "host:1";
  n.Address->NoiseInfo = std::make_unique<pb::NoiseInfo>();
  n.Address->NoiseInfo->PublicKey = {1, 2, 3};
  n.Tags = NodeTags{Tag(ID(1), "k", "v")};

  // The clone is taken before the original is changed below, so a shared address or tag list would
  // show the new text.
  SelectedNode c = n.Clone();
  ASSERT_TRUE(c.Address);
  EXPECT_NE(c.Address.get(), n.Address.get());
  ASSERT_TRUE(c.Address->NoiseInfo);
  EXPECT_NE(c.Address->NoiseInfo.get(), n.Address->NoiseInfo.get());
  EXPECT_EQ(c.Address->Address, "host:1");
  EXPECT_EQ(c.Address->NoiseInfo->PublicKey, (minwire::Bytes{1, 2, 3}));
  n.Address->Address = "changed";
  n.Tags->front().Name = "changed";
  EXPECT_EQ(c.Address->Address, "host:1");
  EXPECT_EQ(c.Tags->front().Name, "k");
  EXPECT_EQ(c.ID, n.ID);
  EXPECT_EQ(c.Email, "a@b");
  EXPECT_EQ(c.CountryCode, n.CountryCode);
  EXPECT_TRUE(c.Vetted);
  EXPECT_EQ(c.PieceCount, 3);
  EXPECT_EQ(c.FreeDisk, 4);

  // An unset tag list and an empty one are different states, and Clone has to keep them apart.
  SelectedNode bare;
  SelectedNode bare_clone = bare.Clone();
  EXPECT_FALSE(bare_clone.Address);
  EXPECT_FALSE(bare_clone.Tags.has_value());
  bare.Tags = NodeTags{};
  EXPECT_TRUE(bare.Clone().Tags.has_value());
  EXPECT_TRUE(bare.Clone().Tags->empty());
}

TEST(CreateNodeAttribute, Names) {
  SelectedNode n;
  n.ID = ID(9);
  n.Email = "op@example.com";
  n.Wallet = "0xabc";
  n.LastNet = "1.2.3.0";
  n.LastIPPort = "1.2.3.4:28967";
  n.CountryCode = location::ToCountryCode("de");
  n.Vetted = true;
  n.Tags = NodeTags{Tag(ID(1), "soc2", "one"), Tag(ID(2), "soc2", "two"), Tag(ID(2), "a/b", "slash")};
  const std::string signer2 = ID(2).String();

  // Two signers carry soc2: the short form takes the first tag in the list, the long form picks by
  // signer. A signer with no such tag gives an empty text, not an error.
  const std::pair<std::string, std::string> cases[] = {
      {"id", ID(9).String()},
      {"node_id", ID(9).String()},
      {"email", "op@example.com"},
      {"wallet", "0xabc"},
      {"last_net", "1.2.3.0"},
      {"last_ip_port", "1.2.3.4:28967"},
      {"last_ip", "1.2.3.4"},
      {"country", "DE"},
      {"vetted", "true"},
      {"tag:soc2", "one"},  // any signer: the first tag of that name
      {"tag:  soc2 \t", "one"},
      {"tag:missing", ""},
      {"tag:" + signer2 + "/soc2", "two"},
      {"tag:" + ID(3).String() + "/soc2", ""},
  };
  for (const auto& [name, want] : cases) {
    auto attr = CreateNodeAttribute(name);
    ASSERT_TRUE(attr) << name << ": " << attr.error().Text();
    EXPECT_EQ((*attr)(n), want) << name;
  }

  // A node with its other fields unset: without a colon the host is the whole text, and an absent
  // tag list reads like a missing tag.
  SelectedNode other;
  other.LastIPPort = "nocolon";
  EXPECT_EQ((*CreateNodeAttribute("last_ip"))(other), "nocolon");
  EXPECT_EQ((*CreateNodeAttribute("country"))(other), "");
  EXPECT_EQ((*CreateNodeAttribute("vetted"))(other), "false");
  EXPECT_EQ((*CreateNodeAttribute("tag:soc2"))(other), "");  // no tag list at all
}

TEST(CreateNodeAttribute, Errors) {
  // The parser's own message is taken from here rather than written out, so the cases do not
  // depend on its wording.
  auto bad_id = quarn::NodeIDFromString("notanid");
  ASSERT_FALSE(bad_id);
  const std::pair<std::string, std::string> cases[] = {
      {"Email", "Unsupported node attribute: Email"},
      {"", "Unsupported node attribute: "},
      {"free_disk", "Unsupported node attribute: free_disk"},
      {"tag:notanid/soc2", "node attribute definition (tag:notanid/soc2) has invalid NodeID: " + bad_id.error().Text()},
      {"tag:a/b/c", "tag attribute should be defined as `tag:key` (any signer) or `tag:signer/key`"},
  };
  for (const auto& [name, want] : cases) {
    auto attr = CreateNodeAttribute(name);
    ASSERT_FALSE(attr) << name;
    EXPECT_EQ(attr.error().Text(), want);
  }
}

TEST(CreateNodeValue, NamesDefaultsAndErrors) {
  const quarn::NodeID signer = ID(4);
  SelectedNode n;
  n.FreeDisk = 1000;
  n.PieceCount = 12;
  // The tag "bad" holds "abc", which is no number, so its default applies as if the tag were
  // missing.
  n.Tags = NodeTags{Tag(signer, "weight", "7.5"), Tag(signer, "bad", "abc"), Tag(signer, "x/y", "3")};
  SelectedNode untagged;

  const std::string s = signer.String();
  // A negative number marks a name that must be refused. The last row uses it: the leading space
  // keeps the name from starting with "tag:".
  const std::tuple<std::string, const SelectedNode*, double> cases[] = {
      {"free_disk", &n, 1000},
      {"piece_count", &n, 12},
      {"tag:" + s + "/weight", &n, 7.5},
      {"tag:" + s + "/weight?2.5", &n, 7.5},
      {"tag:" + s + "/missing?2.5", &n, 2.5},
      {"tag:" + s + "/bad?2.5", &n, 2.5},
      {"tag:" + s + "/weight?2.5", &untagged, 2.5},
      {"tag:" + s + "/missing", &n, 0},
      {"tag:" + s + "/x/y", &n, 3},  // only the first "/" separates
      {" tag:" + s + "/weight", &n, -1},
  };
  for (const auto& [name, node, want] : cases) {
    auto value = CreateNodeValue(name);
    if (want < 0) {
      ASSERT_FALSE(value) << name;
      EXPECT_EQ(value.error().Text(), "Unsupported node value: " + name);
      continue;
    }
    ASSERT_TRUE(value) << name << ": " << value.error().Text();
    EXPECT_EQ((*value)(*node), want) << name;
  }

  auto bad_id = quarn::NodeIDFromString("zz");
  auto bad_float = strconv::ParseFloat("x");
  ASSERT_FALSE(bad_float);
  const std::pair<std::string, std::string> errors[] = {
      {"tag:weight", "tag attribute should be defined as`tag:signer/key or tag:signer/key?default`"},
      {"tag:zz/weight", "node attribute definition (tag:zz/weight) has invalid NodeID: " + bad_id.error().Text()},
      {"tag:" + s + "/weight?x",
       "node attribute definition (tag:" + s + "/weight?x) has invalid default value (must be float): " +
           bad_float.error().Text()},
      {"email", "Unsupported node value: email"},
  };
  for (const auto& [name, want] : errors) {
    auto value = CreateNodeValue(name);
    ASSERT_FALSE(value) << name;
    EXPECT_EQ(value.error().Text(), want);
  }
}

TEST(Subnet, Networks) {
  const std::tuple<std::string, int64_t, std::string> cases[] = {
      {"1.2.3.4:28967", 24, "1.2.3.0/24"},
      {"10.1.2.3:7777", 24, "10.1.2.0/24"},
      {"10.1.2.3:7777", 16, "10.1.0.0/16"},
      {"10.1.2.3:7777", 32, "10.1.2.3/32"},
      {"10.1.2.3:7777", 0, "0.0.0.0/0"},
      {"10.1.2.255", 25, "10.1.2.128/25"},
      {"10.1.2.3:7777", 33, "error:invalid CIDR address: 10.1.2.3/33"},
      {"10.1.2.3:7777", -1, "error:invalid CIDR address: 10.1.2.3/-1"},
      {"2001:db8::1", 64, "error:invalid CIDR address: 2001/64"},  // cut at the first ":"
      {"::1", 64, "error:invalid CIDR address: /64"},
      {"[2001:db8::1]:28967", 64, "error:invalid CIDR address: [2001/64"},
      {"", 24, "error:invalid CIDR address: /24"},
      {"host.example:1", 24, "error:invalid CIDR address: host.example/24"},
      {"1.2.3:1", 24, "error:invalid CIDR address: 1.2.3/24"},
      {"01.2.3.4:1", 24, "error:invalid CIDR address: 01.2.3.4/24"},
      {"1.2.3.256:1", 24, "error:invalid CIDR address: 1.2.3.256/24"},
      {"255.255.255.255:1", 1, "128.0.0.0/1"},
      {"10.1.2.3:7777", 1000, "error:invalid CIDR address: 10.1.2.3/1000"},
  };
  for (const auto& [addr, bits, want] : cases) {
    SelectedNode n;
    n.LastIPPort = addr;
    EXPECT_EQ(Subnet(bits)(n), want) << addr << " " << bits;
  }
}

TEST(Selectors, EqualAndIf) {
  auto country = *CreateNodeAttribute("country");
  NodePredicate is_de = EqualSelector(country, "DE");
  NodeAttribute pick = IfSelector(is_de, *CreateNodeAttribute("email"), *CreateNodeAttribute("wallet"));
  SelectedNode de;
  de.CountryCode = location::ToCountryCode("DE");
  de.Email = "e";
  de.Wallet = "w";
  SelectedNode fr = de;
  fr.CountryCode = location::ToCountryCode("FR");
  EXPECT_TRUE(is_de(de));
  EXPECT_FALSE(is_de(fr));
  EXPECT_EQ(pick(de), "e");
  EXPECT_EQ(pick(fr), "w");
  EXPECT_FALSE(EqualSelector(country, "de")(de));  // byte for byte
}

TEST(MergeKey, ValuesAndErrors) {
  auto none = NewMergeKey({}, "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(kErrUploadSelection.Has(none.error()));
  EXPECT_EQ(none.error().Text(), "uploadselection: merge key requires at least one node attribute");

  auto empty = SameAttributes({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(kErrUploadSelection.Has(empty.error()));
  EXPECT_EQ(empty.error().Text(), "uploadselection: same() requires at least one node attribute");

  const std::vector<std::string> bad_names = {"last_net", "bogus", "also_bogus"};
  // Names are resolved in order and the first failure returns, so "also_bogus" is not reached.
  auto bad = SameAttributes(bad_names);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Unsupported node attribute: bogus");

  const std::vector<std::string> names = {"last_net", "email"};
  auto key = SameAttributes(names);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->String(), "same(last_net,email)");

  SelectedNode n;
  n.LastNet = "net";
  n.Email = "mail";
  // The text already in buf must stay, as appendValue adds to it. The expected length is 7 + 3 + 1
  // + 4 = 15, given outright because a plain literal would end at the zero byte.
  std::string buf = "prefix:";
  EXPECT_TRUE(key->appendValue(buf, n));
  EXPECT_EQ(buf, std::string("prefix:net\0mail", 15));
  n.Email.clear();
  buf.clear();
  // The net is already in buf when the empty mail stops the call, which is why callers must ignore
  // buf on false.
  EXPECT_FALSE(key->appendValue(buf, n));
}

TEST(UnionFind, TieRuleSizeRuleAndPathHalving) {
  // Equal sizes: the second argument's root goes under the first's.
  unionFind uf = newUnionFind(6);
  uf.Union(1, 0);
  EXPECT_EQ(uf.parent[0], 1);
  EXPECT_EQ(uf.size[1], 2);
  // Strictly larger set of b: a's root goes under b's root.
  uf.Union(2, 0);
  // Union(2, 0) compares the roots 2 and 1, not the arguments: size 1 against 2, so 2 goes under
  // 1.
  EXPECT_EQ(uf.parent[2], 1);
  EXPECT_EQ(uf.size[1], 3);
  // Larger set of a: b's root goes under a's.
  uf.Union(1, 3);
  EXPECT_EQ(uf.parent[3], 1);
  EXPECT_EQ(uf.size[1], 4);
  // Same root: nothing changes.
  uf.Union(3, 0);
  EXPECT_EQ(uf.size[1], 4);

  // Path halving: on the chain 4 -> 3 -> 2 -> 1 -> 0, find(4) points 4 at 2 and 2 at 0.
  unionFind chain = newUnionFind(5);
  // The sizes do not describe this hand-made chain, which does not matter here because find reads
  // parent alone.
  chain.parent = {0, 0, 1, 2, 3};
  EXPECT_EQ(chain.find(4), 0);
  EXPECT_EQ(chain.parent, (std::vector<int32_t>{0, 0, 0, 2, 2}));
  // The second search starts from 4 -> 2 -> 0 and needs one step: 4 moves to its grandparent 0,
  // and 3 is untouched.
  EXPECT_EQ(chain.find(4), 0);
  EXPECT_EQ(chain.parent, (std::vector<int32_t>{0, 0, 0, 2, 0}));
  EXPECT_EQ(chain.find(3), 0);
  EXPECT_EQ(chain.parent, (std::vector<int32_t>{0, 0, 0, 0, 0}));
}

// IDs are handed out from 1 in list order, so the node at index i has ID(i + 1) and none is zero.
std::vector<SelectedNode> Nodes(std::initializer_list<std::pair<std::string, std::string>> nets_and_mail) {
  std::vector<SelectedNode> nodes;
  uint8_t i = 1;
  for (const auto& [net, mail] : nets_and_mail) {
    SelectedNode n;
    n.ID = ID(i++);
    n.LastNet = net;
    n.Email = mail;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

GroupAttribute Group(std::initializer_list<std::vector<std::string>> keys) {
  std::vector<MergeKey> out;
  // Each list must be non-empty and hold known attribute names, since the result is used directly.
  for (const auto& names : keys) out.push_back(*SameAttributes(names));
  return NewGroupAttribute(std::move(out));
}

TEST(GroupAttribute, Groups) {
  // The A, A, B example: two single nodes join under the later one.
  auto nodes = Nodes({{"A", ""}, {"A", ""}, {"B", ""}});
  EXPECT_EQ(Group({{"last_net"}}).Groups(nodes), (std::vector<int32_t>{1, 1, 2}));

  // Transitive joins across keys: 0-1 share a net, 1-2 share a mail, 3 is alone, 4 has neither.
  nodes = Nodes({{"n1", "m0"}, {"n1", "m1"}, {"n2", "m1"}, {"n3", "m3"}, {"", ""}});
  // By net, Union(1, 0) makes 1 the root of two nodes; by mail, node 2 finds node 1, and its set
  // of one goes under the larger one. The root is therefore 1 for all three.
  auto groups = Group({{"last_net"}, {"email"}}).Groups(nodes);
  EXPECT_EQ(groups[0], groups[1]);
  EXPECT_EQ(groups[1], groups[2]);
  EXPECT_EQ(groups[0], 1);
  EXPECT_EQ(groups[3], 3);
  // Node 4 has no value for either key but a non-zero ID, so it is a group of its own, not -1.
  EXPECT_EQ(groups[4], 4);

  // A two-attribute key needs both texts equal and non-empty.
  nodes = Nodes({{"n", "m"}, {"n", "m"}, {"n", "x"}, {"", "m"}, {"", "m"}});
  EXPECT_EQ(Group({{"last_net", "email"}}).Groups(nodes), (std::vector<int32_t>{1, 1, 2, 3, 4}));

  // Zero IDs get -1 and join nobody.
  nodes = Nodes({{"A", ""}, {"A", ""}, {"A", ""}});
  nodes[1].ID = quarn::NodeID();
  // Node 2 meets node 0's value and wins the tie, so the root is 2.
  EXPECT_EQ(Group({{"last_net"}}).Groups(nodes), (std::vector<int32_t>{2, -1, 2}));

  EXPECT_TRUE(Group({{"last_net"}}).Groups({}).empty());
}

TEST(GroupAttribute, ResolveInitAndString) {
  auto nodes = Nodes({{"A", ""}, {"A", ""}, {"B", ""}, {"A", ""}});
  // Shares the net A with nodes 0 and 1, so its zero ID alone keeps it out.
  nodes[3].ID = quarn::NodeID();
  GroupAttribute g = Group({{"last_net"}, {"email", "last_net"}});
  EXPECT_EQ(g.String(), "group(same(last_net),same(email,last_net))");

  NodeAttribute attr = g.Init()(nodes);
  EXPECT_EQ(attr(nodes[0]), "group:1");
  EXPECT_EQ(attr(nodes[1]), "group:1");
  EXPECT_EQ(attr(nodes[2]), "group:2");
  EXPECT_EQ(attr(nodes[3]), "");  // zero ID
  SelectedNode stranger;
  stranger.ID = ID(99);
  EXPECT_EQ(attr(stranger), "");

  // A later node with the same ID overwrites an earlier one.
  auto dup = Nodes({{"A", ""}, {"B", ""}});
  // The nets differ, so the two entries are groups 0 and 1 under one ID; the second write wins
  // even when the lookup uses dup[0].
  dup[1].ID = dup[0].ID;
  EXPECT_EQ(g.Resolve(dup)(dup[0]), "group:1");
}

TEST(LastNetAttribute, BuiltAtStart) {
  Init();
  SelectedNode n;
  n.LastNet = "9.9.9.0";
  EXPECT_EQ(lastNetAttribute()(n), "9.9.9.0");
}

}  // namespace
}  // namespace nodeselection
