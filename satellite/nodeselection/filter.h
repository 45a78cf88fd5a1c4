// Node filters: which nodes a placement may use. A filter answers, for one node record, whether
// the node qualifies; filters combine into "all of" lists, "one of" lists and exclusions.
//
// Every filter is immutable once built and owns its lists (the lists handed to a constructor
// are copied or taken over). Filters are shared as std::shared_ptr<const NodeFilter>; one filter
// may be matched from several threads at once. Matching never fails and never allocates.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/quarn/nodeid.h"
#include "platform/errs/errs.h"
#include "platform/expr/expr.h"
#include "satellite/nodeselection/attribute.h"
#include "satellite/nodeselection/node.h"
#include "shared/location/location.h"

namespace nodeselection {

extern const errs::Class kErrPlacement;  // "placement"

class NodeFilter : public expr::Object {
 public:
  virtual bool Match(const SelectedNode& node) const = 0;
  // The text form; filters without one of their own print a short description.
  virtual std::string String() const = 0;
};

using NodeFilterPtr = std::shared_ptr<const NodeFilter>;

class NodeFilterWithAnnotation : public NodeFilter {
 public:
  virtual std::string GetAnnotation(std::string_view name) const = 0;
};

// A function used as a filter.
class NodeFilterFunc final : public NodeFilter {
 public:
  explicit NodeFilterFunc(std::function<bool(const SelectedNode&)> fn) : fn_(std::move(fn)) {}
  bool Match(const SelectedNode& node) const override { return fn_(node); }
  std::string String() const override { return "NodeFilterFunc"; }
  std::string_view TypeName() const override { return "nodeselection.NodeFilterFunc"; }

 private:
  std::function<bool(const SelectedNode&)> fn_;
};

// All members must match; an empty list matches every node.
class NodeFilters final : public NodeFilterWithAnnotation {
 public:
  NodeFilters() = default;
  explicit NodeFilters(std::vector<NodeFilterPtr> filters) : filters_(std::move(filters)) {}

  bool Match(const SelectedNode& node) const override;
  // One member: its text; otherwise the members' texts sorted, joined by " && ", in parentheses.
  std::string String() const override;
  std::string_view TypeName() const override { return "nodeselection.NodeFilters"; }
  // The first non-empty answer of the nested NodeFilters, in list order.
  std::string GetAnnotation(std::string_view name) const override;

  // This list with a country filter over a copy of `permit` appended.
  NodeFilters WithCountryFilter(const location::Set& permit) const;
  // This list with an ExcludedIDs of `ids` appended.
  NodeFilters WithExcludedIDs(std::vector<quarn::NodeID> ids) const;

  std::span<const NodeFilterPtr> filters() const { return filters_; }

 private:
  std::vector<NodeFilterPtr> filters_;
};

// One member must match; an empty list matches no node.
class OrFilter final : public NodeFilter {
 public:
  explicit OrFilter(std::vector<NodeFilterPtr> filters) : filters_(std::move(filters)) {}
  bool Match(const SelectedNode& node) const override;
  // The members' texts in list order, joined by " || ", in parentheses.
  std::string String() const override;
  std::string_view TypeName() const override { return "nodeselection.OrFilter"; }

 private:
  std::vector<NodeFilterPtr> filters_;
};

class CountryFilter final : public NodeFilter {
 public:
  explicit CountryFilter(const location::Set& permit) : permit_(permit) {}
  bool Match(const SelectedNode& node) const override { return permit_.Contains(node.CountryCode); }
  // country("AT","BE",...) for the permitted codes, or country("*","!XX",...) when fewer are
  // excluded than permitted.
  std::string String() const override;
  std::string_view TypeName() const override { return "nodeselection.CountryFilter"; }
  const location::Set& permit() const { return permit_; }

 private:
  location::Set permit_;
};

CountryFilter NewCountryFilter(const location::Set& permit);
// Entries applied in order to a running set: a two-letter code (any case), "*", "all" or
// "any" (the full set), "eu", "eea", "none" (code 0); a leading "!" removes instead of adding.
errs::Result<CountryFilter> NewCountryFilterFromString(std::span<const std::string> countries);
// One continent code of the continent table, exactly as written; a leading "!" gives every
// country except that continent's.
errs::Result<CountryFilter> NewContinentFilterFromString(std::string_view continent);

class ExcludeFilter final : public NodeFilter {
 public:
  explicit ExcludeFilter(NodeFilterPtr match_to_exclude) : matchToExclude_(std::move(match_to_exclude)) {}
  bool Match(const SelectedNode& node) const override { return !matchToExclude_->Match(node); }
  std::string String() const override { return "exclude(" + matchToExclude_->String() + ")"; }
  std::string_view TypeName() const override { return "nodeselection.ExcludeFilter"; }

 private:
  NodeFilterPtr matchToExclude_;
};

// The listed nodes never match.
class ExcludedIDs final : public NodeFilter {
 public:
  explicit ExcludedIDs(std::vector<quarn::NodeID> ids) : ids_(std::move(ids)) {}
  bool Match(const SelectedNode& node) const override;
  // "[id id ...]"
  std::string String() const override;
  std::string_view TypeName() const override { return "nodeselection.ExcludedIDs"; }

 private:
  std::vector<quarn::NodeID> ids_;
};

// Only the listed nodes match.
class AllowedNodesFilter final : public NodeFilter {
 public:
  explicit AllowedNodesFilter(std::vector<quarn::NodeID> ids) : ids_(std::move(ids)) {}
  bool Match(const SelectedNode& node) const override;
  // "[id id ...]"
  std::string String() const override;
  std::string_view TypeName() const override { return "nodeselection.AllowedNodesFilter"; }
  std::span<const quarn::NodeID> ids() const { return ids_; }

 private:
  std::vector<quarn::NodeID> ids_;
};

// The largest allowed-nodes file read.
inline constexpr size_t kMaxNodeListFileSize = 64 << 20;

// One node ID per line (base58check or 64 hexadecimal digits), blanks around it ignored; empty
// lines and lines starting with "#" are skipped. The file must be a regular file of at most
// kMaxNodeListFileSize bytes.
errs::Result<AllowedNodesFilter> AllowedNodesFromFile(const std::string& path);
errs::Result<quarn::NodeID> parseHexOrBase58ID(std::string_view text);

// Compares a tag's value with the filter's value.
using ValueMatch = bool (*)(std::span<const uint8_t> tag_value, std::span<const uint8_t> filter_value);

class TagFilter final : public NodeFilter {
 public:
  TagFilter(const quarn::NodeID& signer, std::string name, std::vector<uint8_t> value, ValueMatch match)
      : signer_(signer), name_(std::move(name)), value_(std::move(value)), match_(match) {}
  bool Match(const SelectedNode& node) const override;
  // tag("<signer>","<name>","<value>")
  std::string String() const override;
  std::string_view TypeName() const override { return "nodeselection.TagFilter"; }

 private:
  quarn::NodeID signer_;
  std::string name_;
  std::vector<uint8_t> value_;
  ValueMatch match_;
};

TagFilter NewTagFilter(const quarn::NodeID& signer, std::string name, std::vector<uint8_t> value, ValueMatch match);
bool BytesEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool BytesDiffer(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Where a compared value is expected, asks for the opposite comparison: the node qualifies when
// its value differs from this text.
class stringNotMatch final : public expr::Object {
 public:
  explicit stringNotMatch(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string_view TypeName() const override { return "nodeselection.stringNotMatch"; }

 private:
  std::string text_;
};

class AttributeFilter final : public NodeFilter {
 public:
  // Text for a node attribute, a 64-bit float for a node value.
  using Mapper = std::function<expr::Value(const SelectedNode&)>;

  AttributeFilter(Mapper mapper, expr::Op test, expr::Value value)
      : mapper_(std::move(mapper)), test_(test), value_(std::move(value)) {}
  bool Match(const SelectedNode& node) const override;
  std::string String() const override;
  std::string_view TypeName() const override { return "nodeselection.AttributeFilter"; }

 private:
  Mapper mapper_;
  expr::Op test_;
  expr::Value value_;
};

// Test texts: "", "=", "==", "!=", "<>", "<", "<=", ">", ">=".
errs::Result<AttributeFilter> NewAttributeFilter(std::string_view attribute, std::string_view test, expr::Value value);
errs::Result<AttributeFilter::Mapper> createNodeMapping(std::string_view name);
// The evaluator's built-in operator on two constants; an error or a non-boolean result is no.
bool compare(const expr::Value& left, expr::Op op, const expr::Value& right);

class UploadFailureTracker : public expr::Object {
 public:
  virtual double Get(const SelectedNode& node) const = 0;
  std::string_view TypeName() const override { return "nodeselection.UploadFailureTracker"; }
};

// Nodes for which the tracker reports NaN or at least `threshold`.
NodeFilterPtr SuccessfulAtLeastPercent(std::shared_ptr<const UploadFailureTracker> tracker, double threshold);

}  // namespace nodeselection
