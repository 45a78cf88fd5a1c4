/*
 * Decides whether a node record qualifies for a placement, by country, node ID, tag, attribute or
 * tracker score, and renders filters as text. The factories turn configuration text into filter
 * objects and report bad input at that point, so a built filter answers with a plain yes or no.
 * Combined filters hold shared pointers to other filters and walk them for both the answer and the
 * text, so a tree is evaluated from its root down. The helpers in the unnamed namespace serve the
 * text forms and the reading of node list files.
 */
#include "satellite/nodeselection/filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/strfmt/strfmt.h"

namespace nodeselection {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const without one would be private to this translation unit.
const errs::Class kErrPlacement("placement");

namespace {

// Puts `sep` between items only, so an empty list gives an empty string. The flag is needed
// because testing `out` for emptiness would lose a separator after an empty first item: "" and
// "US" must still print as two entries.
template <class List, class Fn>
std::string Join(const List& items, std::string_view sep, Fn text) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    out += text(item);
  }
  return out;
}

std::string IDList(std::span<const quarn::NodeID> ids) {
  return "[" + Join(ids, " ", [](const quarn::NodeID& id) { return id.String(); }) + "]";
}

// Linear scan, so the cost of a match grows with the list; order and duplicates in the list do not
// change the answer.
bool Listed(std::span<const quarn::NodeID> ids, const quarn::NodeID& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Changes only A to Z, whatever the locale; other bytes pass through as they are.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, high digit first: "a5" gives 10 * 16 + 5 = 165. Odd lengths are
// refused, while empty text decodes to an empty vector, so callers must check the length
// themselves.
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    const int hi = HexDigit(s[2 * i]);
    const int lo = HexDigit(s[2 * i + 1]);
    // Must come before the cast: a -1 from HexDigit would otherwise wrap into an ordinary byte,
    // for example -1 and 0 into 240.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Returns a view into `s`, which must outlive the result.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Reads a whole regular file of at most `limit` bytes. Opened without blocking, so a FIFO or a
// device named by mistake gives an error instead of a wait or an endless read.
errs::Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errs::Unexpected(errs::Newf("open {}: {}", path, std::strerror(errno)));
  // Closes the descriptor on every return below. The returned error is built before the destructor
  // runs, so close() cannot change the errno that the message reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor and not the path, so the checks apply to the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return errs::Unexpected(errs::Newf("stat {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return errs::Unexpected(errs::Newf("read {}: not a regular file", path));
  // Checked before the buffer is allocated, which bounds the first allocation by limit + 1 bytes.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return errs::Unexpected(errs::Newf("read {}: file of {} bytes is larger than {} bytes", path, st.st_size, limit));
  }
  // One byte more than the size says, so that the end shows without growing; files whose size
  // says nothing (those of /proc) grow in steps up to the limit.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (true) {
    // A full buffer must grow before the next read, because a read of zero bytes returns 0 and
    // would look like the end of the file. A file that reports size 0 goes from 1 byte to 4096,
    // 8192 and so on. The cap is limit + 1 because the extra byte tells a file of exactly `limit`
    // bytes from a longer one.
    if (got == data.size()) {
      if (got > limit) return errs::Unexpected(errs::Newf("read {}: file is larger than {} bytes", path, limit));
      data.resize(std::min(std::max<size_t>(2 * got, 4096), limit + 1));
    }
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      // A signal arrived before any byte was transferred; the read is simply repeated.
      if (errno == EINTR) continue;
      return errs::Unexpected(errs::Newf("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts the unused zero bytes off the end; left in, they would be parsed as part of the last
  // line.
  data.resize(got);
  return data;
}

}  // namespace

// --- combinations ---

bool NodeFilters::Match(const SelectedNode& node) const {
  // Stops at the first refusal, so members placed early can spare the work of later ones. Members
  // must not be null.
  for (const NodeFilterPtr& f : filters_) {
    if (!f->Match(node)) return false;
  }
  return true;
}

std::string NodeFilters::String() const {
  if (filters_.size() == 1) return filters_[0]->String();
  std::vector<std::string> texts;
  texts.reserve(filters_.size());
  for (const NodeFilterPtr& f : filters_) texts.push_back(f->String());
  // Sorting makes the text independent of the order in which the members were added.
  std::sort(texts.begin(), texts.end());
  return "(" + Join(texts, " && ", [](const std::string& s) { return s; }) + ")";
}

std::string NodeFilters::GetAnnotation(std::string_view name) const {
  for (const NodeFilterPtr& f : filters_) {
    if (const auto* nested = dynamic_cast<const NodeFilters*>(f.get())) {
      if (std::string v = nested->GetAnnotation(name); !v.empty()) return v;
    }
  }
  return {};
}

// Copies the vector of pointers, so the old and the new list share their members; that works
// because filters do not change once built. This list stays as it was, which lets calls be chained
// from a common base.
NodeFilters NodeFilters::WithCountryFilter(const location::Set& permit) const {
  std::vector<NodeFilterPtr> out = filters_;
  out.push_back(std::make_shared<CountryFilter>(permit));
  return NodeFilters(std::move(out));
}

NodeFilters NodeFilters::WithExcludedIDs(std::vector<quarn::NodeID> ids) const {
  std::vector<NodeFilterPtr> out = filters_;
  out.push_back(std::make_shared<ExcludedIDs>(std::move(ids)));
  return NodeFilters(std::move(out));
}

bool OrFilter::Match(const SelectedNode& node) const {
  for (const NodeFilterPtr& f : filters_) {
    if (f->Match(node)) return true;
  }
  return false;
}

// Unlike NodeFilters, keeps the parentheses around a single member.
std::string OrFilter::String() const {
  return "(" + Join(filters_, " || ", [](const NodeFilterPtr& f) { return f->String(); }) + ")";
}

// --- countries ---

std::string CountryFilter::String() const {
  // The position in the table is the numeric country code. Unassigned codes have empty text and
  // codes past the end of the table are not printed, so different sets can share one text.
  const auto table = location::AssignedCodes();
  std::vector<std::string> permitted;
  std::vector<std::string> excluded;
  for (size_t c = 0; c < table.size(); c++) {
    if (permit_.Contains(location::CountryCode(static_cast<uint16_t>(c)))) {
      permitted.emplace_back(table[c]);
    } else {
      excluded.push_back("!" + std::string(table[c]));
    }
  }
  // Each entry in its own quotes; an empty list still gives one pair of quotes.
  auto quoted = [](std::vector<std::string>& list) {
    std::sort(list.begin(), list.end());
    // The separator closes one quote and opens the next: DE and FR join to DE","FR and the outer
    // pair completes "DE","FR".
    return "\"" + Join(list, "\",\"", [](const std::string& s) { return s; }) + "\"";
  };
  // Prints whichever list is shorter; on a tie the permitted codes are listed.
  if (permitted.size() > excluded.size()) return "country(\"*\"," + quoted(excluded) + ")";
  return "country(" + quoted(permitted) + ")";
}

CountryFilter NewCountryFilter(const location::Set& permit) { return CountryFilter(permit); }

errs::Result<CountryFilter> NewCountryFilterFromString(std::span<const std::string> countries) {
  // Starts empty, so an exclusion only has an effect after something was added: "*" then "!DE"
  // permits all but DE, while "!DE" alone permits nothing.
  location::Set set;
  for (const std::string& entry : countries) {
    std::string_view rest = entry;
    const bool remove = rest.starts_with('!');
    if (remove) rest.remove_prefix(1);
    auto apply = [&](std::span<const location::CountryCode> codes) {
      set = remove ? set.Without(codes) : set.With(codes);
    };
    const std::string word = LowerAscii(rest);
    if (word == "*" || word == "all" || word == "any") {
      // Replaces the set, so whatever earlier entries added or removed is lost.
      set = location::NewFullSet();
    } else if (word == "eu") {
      apply(location::EUMembers());
    } else if (word == "eea") {
      // Both parts go through `apply`, so "!eea" removes the EU members as well as the additions.
      apply(location::EUMembers());
      apply(location::EEAAdditions());
    } else if (word == "none") {
      const location::CountryCode none;
      apply(std::span(&none, 1));
    } else {
      const location::CountryCode code = location::ToCountryCode(rest);
      // Code 0 is how the lookup reports unknown text, which is why "none" needs its own branch
      // above. The message shows the entry without its "!".
      if (code.Code() == 0) return errs::Unexpected(errs::Newf("invalid country code {}", strfmt::Quote(rest)));
      apply(std::span(&code, 1));
    }
  }
  return CountryFilter(set);
}

errs::Result<CountryFilter> NewContinentFilterFromString(std::string_view continent) {
  const bool remove = continent.starts_with('!');
  if (remove) continent.remove_prefix(1);
  const auto& table = location::ContinentCountries();
  auto it = table.find(continent);
  if (it == table.end()) return errs::Unexpected(errs::Newf("unknown continent {}", strfmt::Quote(continent)));
  // Starts from the full set, so codes that belong to no continent, code 0 among them, pass as
  // well.
  if (remove) return CountryFilter(location::NewFullSet().Without(it->second));
  return CountryFilter(location::NewSet(it->second));
}

// --- node lists ---

bool ExcludedIDs::Match(const SelectedNode& node) const { return !Listed(ids_, node.ID); }
std::string ExcludedIDs::String() const { return IDList(ids_); }

bool AllowedNodesFilter::Match(const SelectedNode& node) const { return Listed(ids_, node.ID); }
std::string AllowedNodesFilter::String() const { return IDList(ids_); }

// Hexadecimal is tried only after the base58 form was refused. DecodeHex takes any even length, so
// NodeIDFromBytes has to refuse a wrong size: 62 digits decode to 31 bytes and fail there.
errs::Result<quarn::NodeID> parseHexOrBase58ID(std::string_view text) {
  if (auto id = quarn::NodeIDFromString(text)) return *id;
  if (auto bytes = DecodeHex(text)) {
    if (auto id = quarn::NodeIDFromBytes(*bytes)) return *id;
  }
  return errs::Unexpected(errs::Newf("Line is neither hex nor base58 nodeID: {}", text));
}

// One bad line fails the whole file, so a mistyped ID cannot silently shorten the list. The lines
// are views into `data`, which therefore has to live until the loop ends.
errs::Result<AllowedNodesFilter> AllowedNodesFromFile(const std::string& path) {
  auto data = ReadRegularFile(path, kMaxNodeListFileSize);
  if (!data) return errs::Unexpected(data.error());
  std::vector<quarn::NodeID> ids;
  std::string_view rest = *data;
  while (true) {
    const size_t nl = rest.find('\n');
    // With no newline left, `nl` is npos and substr takes the rest, so a last line without a
    // newline still counts. Trimming also drops the "\r" of CRLF files and lets an indented "#"
    // line be skipped.
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    if (!line.empty() && !line.starts_with('#')) {
      auto id = parseHexOrBase58ID(line);
      if (!id) return errs::Unexpected(id.error());
      ids.push_back(*id);
    }
    // Must leave before the step below: npos + 1 wraps to 0, and the same line would be read
    // forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return AllowedNodesFilter(std::move(ids));
}

// --- tags ---

bool BytesEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The form with both end iterators also compares lengths; with only the start of `b` given, a
  // shorter `b` would be read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool BytesDiffer(std::span<const uint8_t> a, std::span<const uint8_t> b) { return !BytesEqual(a, b); }

TagFilter NewTagFilter(const quarn::NodeID& signer, std::string name, std::vector<uint8_t> value, ValueMatch match) {
  return TagFilter(signer, std::move(name), std::move(value), match);
}

// One single tag has to satisfy name, value and signer together. A node without tags is refused
// even with BytesDiffer, since there is no value to differ.
bool TagFilter::Match(const SelectedNode& node) const {
  if (!node.Tags) return false;
  for (const NodeTag& tag : *node.Tags) {
    if (tag.Name == name_ && match_(tag.Value, value_) && tag.Signer == signer_) return true;
  }
  return false;
}

std::string TagFilter::String() const {
  return fmt::format("tag(\"{}\",\"{}\",\"{}\")", signer_.String(), name_,
                     std::string_view(reinterpret_cast<const char*>(value_.data()), value_.size()));
}

// --- attributes ---

bool compare(const expr::Value& left, expr::Op op, const expr::Value& right) {
  static const expr::Env empty;
  auto r = expr::EvalBinary(op, left, right, empty);
  // The order matters: `r` may hold an error and Bool() may be null, and each is ruled out before
  // it is dereferenced.
  return r && r->Bool() != nullptr && *r->Bool();
}

bool AttributeFilter::Match(const SelectedNode& node) const {
  const expr::Value v = mapper_(node);
  if (const auto* marker = value_.Get<stringNotMatch>()) return !compare(v, test_, expr::Value(marker->text()));
  return compare(v, test_, value_);
}

std::string AttributeFilter::String() const {
  std::string value;
  if (const auto* marker = value_.Get<stringNotMatch>()) {
    value = "!" + strfmt::Quote(marker->text());
  } else if (const std::string* text = value_.Text()) {
    value = strfmt::Quote(*text);
  } else if (const int64_t* i = value_.Int()) {
    value = std::to_string(*i);
  } else if (const double* d = value_.Float()) {
    value = fmt::format("{}", *d);
  } else {
    value = value_.TypeName();
  }
  return fmt::format("attribute({} {})", expr::OpSymbol(test_), value);
}

// Attributes are tried first, so a name known to both lookups yields the attribute's text. The
// returned function owns the accessor moved into it, and a name that neither knows reports both
// errors.
errs::Result<AttributeFilter::Mapper> createNodeMapping(std::string_view name) {
  auto attr = CreateNodeAttribute(name);
  if (attr) return [attr = std::move(*attr)](const SelectedNode& node) { return expr::Value(attr(node)); };
  auto value = CreateNodeValue(name);
  if (value) return [value = std::move(*value)](const SelectedNode& node) { return expr::Value(value(node)); };
  return errs::Unexpected(errs::Newf("String {} is neither a node attribute ({}) nor a node value ({})", name,
                                     attr.error().Text(), value.error().Text()));
}

errs::Result<AttributeFilter> NewAttributeFilter(std::string_view attribute, std::string_view test, expr::Value value) {
  // Has no initial value: each branch below either sets it or returns. The test is parsed before
  // the attribute name, so it is the one reported when both are wrong.
  expr::Op op;
  if (test.empty() || test == "=" || test == "==") {
    op = expr::Op::Eq;
  } else if (test == "!=" || test == "<>") {
    op = expr::Op::Ne;
  } else if (test == "<") {
    op = expr::Op::Lt;
  } else if (test == "<=") {
    op = expr::Op::Le;
  } else if (test == ">") {
    op = expr::Op::Gt;
  } else if (test == ">=") {
    op = expr::Op::Ge;
  } else {
    return errs::Unexpected(errs::New(
        "invalid call to create new attribute filter. Received 3 arguments, second argument was not an expected test"));
  }
  auto mapper = createNodeMapping(attribute);
  if (!mapper) return errs::Unexpected(mapper.error());
  return AttributeFilter(std::move(*mapper), op, std::move(value));
}

NodeFilterPtr SuccessfulAtLeastPercent(std::shared_ptr<const UploadFailureTracker> tracker, double threshold) {
  return std::make_shared<NodeFilterFunc>([tracker = std::move(tracker), threshold](const SelectedNode& node) {
    const double v = tracker->Get(node);
    // NaN compares false with everything, so without the separate check those nodes would be
    // refused. The captured shared pointer keeps the tracker alive as long as the filter.
    return std::isnan(v) || v >= threshold;
  });
}

}  // namespace nodeselection
