#include "minwire/wire.h"

#include <array>
#include <climits>

namespace minwire {
namespace {

// Length of a value that is not a group; wire type 3 is handled by the caller.
int consumeScalarValue(WireType typ, Span b) {
  switch (typ) {
    case kVarintType:
      return ConsumeVarint(b).n;
    case kFixed64Type:
      return b.size() < 8 ? kErrTruncated : 8;
    case kBytesType:
      return ConsumeBytes(b).n;
    case kFixed32Type:
      return b.size() < 4 ? kErrTruncated : 4;
    case kEndGroupType:
      return kErrEndGroup;
    default:
      return kErrReserved;
  }
}

// The field numbers of the open groups: inline for ordinary nesting, on the heap only for
// crafted inputs.
class GroupStack {
 public:
  void Push(FieldNumber n) {
    if (size_ < inline_.size()) {
      inline_[size_] = n;
    } else {
      heap_.push_back(n);
    }
    size_++;
  }
  FieldNumber Top() const { return size_ <= inline_.size() ? inline_[size_ - 1] : heap_.back(); }
  void Pop() {
    if (size_ > inline_.size()) heap_.pop_back();
    size_--;
  }
  size_t Size() const { return size_; }

 private:
  std::array<FieldNumber, 32> inline_{};
  std::vector<FieldNumber> heap_;
  size_t size_ = 0;
};

}  // namespace

int consumeFieldValueD(FieldNumber num, WireType typ, Span b, int depth) {
  if (typ != kStartGroupType) return consumeScalarValue(typ, b);
  if (depth < 0) return kErrRecursionDepth;
  GroupStack open;
  open.Push(num);
  size_t pos = 0;
  for (;;) {
    TagResult tag = ConsumeTag(b.subspan(pos));
    if (tag.n < 0) return tag.n;
    pos += static_cast<size_t>(tag.n);
    if (tag.typ == kEndGroupType) {
      if (tag.num != open.Top()) return kErrEndGroup;
      open.Pop();
      if (open.Size() == 0) break;
      continue;
    }
    if (tag.typ == kStartGroupType) {
      // The allowance left for a group opened at this level.
      if (static_cast<int64_t>(depth) - static_cast<int64_t>(open.Size()) < 0) return kErrRecursionDepth;
      open.Push(tag.num);
      continue;
    }
    int n = consumeScalarValue(tag.typ, b.subspan(pos));
    if (n < 0) return n;
    pos += static_cast<size_t>(n);
  }
  if (pos > static_cast<size_t>(INT_MAX)) return kErrTruncated;
  return static_cast<int>(pos);
}

}  // namespace minwire
