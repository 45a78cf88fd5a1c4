/*
 * Finds a signed tag by scanning the list for a matching signer and name, and copies node records.
 * FindBySignerAndName adds a copy and an error to Find's pointer.
 */
#include "satellite/nodeselection/node.h"

namespace nodeselection {

const errs::Error& ErrTagsNotFound() {
  static const errs::Error err = errs::New("tags not found");
  return err;
}

const NodeTag* NodeTags::Find(const quarn::NodeID& signer, std::string_view name) const {
  for (const NodeTag& tag : *this) {
    if (tag.Name == name && tag.Signer == signer) return &tag;
  }
  return nullptr;
}

errs::Result<NodeTag> NodeTags::FindBySignerAndName(const quarn::NodeID& signer, std::string_view name) const {
  if (const NodeTag* tag = Find(signer, name)) return *tag;
  return errs::Unexpected(ErrTagsNotFound());
}

SelectedNode SelectedNode::Clone() const {
  SelectedNode out = *this;  // the tag list is a value and is copied with the record
  // Without this step, both records would point at one address message.
  if (Address) out.Address = std::make_shared<pb::NodeAddress>(*Address);
  return out;
}

}  // namespace nodeselection
