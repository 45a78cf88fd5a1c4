// Tags of the tracing facility (any value) and their conversion to Jaeger tags.
#pragma once

#include <any>
#include <string>
#include <vector>

#include "platform/errs/errs.h"
#include "traceship/jaeger/thrift.h"

namespace jaeger {

struct Tag {
  std::string Key;
  std::any Value;
};

// Text, floats, truth values and signed integers convert; anything else fails with
// "illegal type value: <type>".
errs::Result<JTag> BuildJaegerThrift(const Tag& tag);
// Converts each tag; failures are left out and counted.
std::vector<JTag> NewJaegerTags(const std::vector<Tag>& tags);

}  // namespace jaeger
