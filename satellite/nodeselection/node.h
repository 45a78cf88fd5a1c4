// The node record that node filters, attributes and groups read, and the signed tags nodes
// carry.
//
// A SelectedNode is a plain value owned by whoever holds it; copying it shares the address
// message, Clone copies that too. Nothing here locks: a record that is not being changed may be
// read from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pb/pb.pb.h"
#include "common/quarn/nodeid.h"
#include "platform/errs/errs.h"
#include "platform/timeutil/timeutil.h"
#include "shared/location/location.h"

namespace nodeselection {

struct NodeTag {
  quarn::NodeID NodeID;  // the node that carries the tag
  timeutil::Time SignedAt;
  quarn::NodeID Signer;
  std::string Name;
  std::vector<uint8_t> Value;

  std::string_view ValueText() const { return {reinterpret_cast<const char*>(Value.data()), Value.size()}; }
};

class NodeTags : public std::vector<NodeTag> {
 public:
  using std::vector<NodeTag>::vector;

  // The first tag with this signer and name; otherwise an empty tag and ErrTagsNotFound.
  errs::Result<NodeTag> FindBySignerAndName(const quarn::NodeID& signer, std::string_view name) const;
  // The same without copying: the tag, or nullptr.
  const NodeTag* Find(const quarn::NodeID& signer, std::string_view name) const;
};

// "tags not found", plain.
const errs::Error& ErrTagsNotFound();

struct SelectedNode {
  quarn::NodeID ID;  // all zero: no node
  std::shared_ptr<pb::NodeAddress> Address;  // may be absent
  std::string Email;
  std::string Wallet;
  std::string LastNet;
  std::string LastIPPort;  // host and port joined by ":"
  location::CountryCode CountryCode;  // 0: no country
  bool Exiting = false;
  bool Suspended = false;
  bool Online = false;
  bool Vetted = false;
  std::optional<NodeTags> Tags;  // absent and empty are kept apart
  int64_t PieceCount = 0;
  int64_t FreeDisk = 0;

  // A copy that shares nothing: the address message is copied deeply.
  SelectedNode Clone() const;
};

}  // namespace nodeselection
