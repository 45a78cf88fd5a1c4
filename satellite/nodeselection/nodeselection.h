// Node selection: the expression environments in which placements describe the nodes they may
// use (filterEnvironment) and how nodes are grouped (attributeEnvironment), and the package's
// start-up.
//
// Expressions use the syntax of platform/expr. Filter expressions:
//   country("DE", "!FR", "eu", "*"), continent("EU"), all(f, ...), f && g, f || g,
//   tag("<signer>", "<name>", "<value>" | empty() | notEmpty()), exclude(f), nodelist("<path>"),
//   select("<attribute or value>", "<test>", <value>), none(),
//   successfulAtLeastPercent(<tracker>, <threshold>)
// Attribute expressions:
//   node_attribute("<name>"), subnet(<bits>), eq("<name>", "<text>"),
//   if(<eq(...)>, "<name>", "<name>"), group(<same(...) | attribute | "<name>">, ...),
//   same("<name>", ...)
//
// Both environments and lastNetAttribute are built once by Init and only read afterwards, from
// any thread.
#pragma once

#include <memory>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/expr/expr.h"
#include "satellite/nodeselection/attribute.h"
#include "satellite/nodeselection/filter.h"
#include "satellite/nodeselection/node.h"

namespace nodeselection {

// How attributes, predicates, merge keys and group attributes travel as expression values.
using NodeAttributeBox = expr::Box<NodeAttribute>;
using NodePredicateBox = expr::Box<NodePredicate>;
using MergeKeyBox = expr::Box<MergeKey>;
using GroupAttributeBox = expr::Box<GroupAttribute>;

// Runs the package start-up: the metric scope, the "tags not found" error, attributeEnvironment,
// lastNetAttribute, filterEnvironment, and the scope's meters and values. Idempotent and
// thread-safe.
void Init();

// "country", "continent", "all", "&&", "||", "tag", "exclude", "empty", "notEmpty", "nodelist",
// "select", "none", "successfulAtLeastPercent", in that order.
const expr::Env& filterEnvironment();
// "node_attribute", "subnet", "eq", "if", "group", "same", in that order.
const expr::Env& attributeEnvironment();
// The node attribute "last_net".
const NodeAttribute& lastNetAttribute();

// Evaluates a placement's filter expression against filterEnvironment.
errs::Result<NodeFilterPtr> FilterFromString(std::string_view expression);

}  // namespace nodeselection
