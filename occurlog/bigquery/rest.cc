/*
 * Serves the Service and WriteService interfaces through BigQuery's JSON REST calls. The factories
 * build a Core with the project, the options and a token source, and every request goes through
 * Core::Call, which adds the token, retries, and replaces a refused token once. Rows arrive in two
 * forms, as Row values in RestService::Insert or as protobuf bytes in InsertAllStream::Append.
 * Both become JSON objects with insert IDs and end in Core::InsertAll, so the write stream here is
 * also a streaming insert.
 */
#include "occurlog/bigquery/rest.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "minwire/proto.h"
#include "occurlog/bigquery/retry.h"
#include "platform/baseenc/baseenc.h"
#include "platform/timeutil/timeutil.h"

namespace bigquery {

// Covers failed calls and unreadable answers; a 404 gets kNotFound instead.
const errs::Class kAPI("bigquery");
// For a call that was answered with 200 but whose body lists refused rows.
const errs::Class kInsertRefused("bigquery insert");

using json = nlohmann::ordered_json;

// The ID is the first 16 bytes of a SHA-256 digest as 32 hex digits. It depends only on its
// arguments, so a chunk that failed as an append and is sent again as an insert carries the same
// IDs, which lets BigQuery drop repeats on a best-effort basis. The newlines keep the parts apart:
// without them table "t1" with index 2 and table "t" with index 12 would hash the same text.
std::string InsertID(std::string_view table, size_t index, int64_t received_us, int64_t timestamp_us) {
  std::string in = fmt::format("{}\n{}\n{}\n{}", table, index, received_us, timestamp_us);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < 16 && i < n; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

RestOptions DefaultRestOptions() {
  RestOptions o;
  // An unset variable and an empty one count the same: the default stays in place.
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v == nullptr ? "" : v;
  };
  if (auto v = env("QUARN_TEST_BIGQUERY_URL"); !v.empty()) o.bigquery_url = v;
  if (auto v = env("QUARN_TEST_GCE_METADATA_URL"); !v.empty()) o.auth.metadata_token_url = v;
  if (auto v = env("QUARN_TEST_GOOGLE_CA_FILE"); !v.empty()) o.auth.http.ca_file = v;
  return o;
}

namespace {

// Works on bytes, so a slash inside an identifier becomes "%2F" and cannot start a new path
// segment, and a two-byte UTF-8 letter becomes two escapes. The unsigned char is needed because
// std::isalnum is undefined for negative values.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The service's own message for a failed call; the class says whether the table was missing.
errs::Error APIError(std::string_view call, const httpc::Response& resp) {
  std::string msg;
  // Parsing without exceptions: a body that is not JSON gives a discarded value, which fails the
  // is_object test and leaves the message empty.
  json j = json::parse(resp.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
      j["error"]["message"].is_string()) {
    msg = j["error"]["message"].get<std::string>();
  }
  // For example "tables.get t: Error 404: Not found", or just "tables.get t: Error 502" when the
  // body has no message.
  std::string text = fmt::format("{}: Error {}{}{}", call, resp.status, msg.empty() ? "" : ": ", msg);
  if (resp.status == 404) return kNotFound.New(text);
  return kAPI.New(text);
}

// One type has two names in BigQuery; columns here use the older ones, so types read back compare
// equal to those this code sends. Other names pass through unchanged.
std::string NormalType(std::string t) {
  if (t == "INT64") return "INTEGER";
  if (t == "FLOAT64") return "FLOAT";
  if (t == "BOOL") return "BOOLEAN";
  return t;
}

// Tolerant of gaps: no etag leaves it empty, no schema gives no columns, and a field without a
// type keeps an empty type. Only a body that is not a JSON object is an error. Columns keep the
// order of the answer, because descriptor field numbers count column positions.
errs::Result<TableMetadata> ParseTable(std::string_view call, const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return errs::Unexpected(kAPI.Newf("{}: the answer is not a JSON object", call));
  TableMetadata md;
  if (j.contains("etag") && j["etag"].is_string()) md.etag = j["etag"].get<std::string>();
  if (j.contains("schema") && j["schema"].is_object() && j["schema"].contains("fields") &&
      j["schema"]["fields"].is_array()) {
    for (const auto& f : j["schema"]["fields"]) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
      Column c{f["name"].get<std::string>(), ""};
      if (f.contains("type") && f["type"].is_string()) c.type = NormalType(f["type"].get<std::string>());
      md.schema.push_back(std::move(c));
    }
  }
  return md;
}

json Fields(const std::vector<Column>& cols) {
  json fields = json::array();
  // Each column is NULLABLE, since a row leaves out the columns for tags it lacks and BigQuery
  // does not accept a new REQUIRED column on an existing table.
  for (const auto& c : cols) fields.push_back({{"name", c.name}, {"type", c.type}, {"mode", "NULLABLE"}});
  return fields;
}

std::string TimeText(int64_t micros) {
  int64_t s = micros / 1000000, us = micros % 1000000;
  // C++ division rounds toward zero, so times before 1970 leave a negative remainder. For -1500000
  // the first step gives -1 s and -500000 us, corrected to -2 s and 500000 us, which is 23:59:58.5
  // on the last day of 1969.
  if (us < 0) {
    s--;
    us += 1000000;
  }
  return timeutil::Time::Unix(s, us * 1000).FormatRFC3339Nano();
}

json Double(double d) {
  // JSON has no NaN or infinities; the service reads these texts for FLOAT columns.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}

// Digits below a microsecond are cut off: 123456789 ns counts as 123456 us. Insert IDs are built
// from this value, so it has to agree with the integers carried by encoded rows.
int64_t Micros(const timeutil::Time& t) { return t.Unix() * 1000000 + t.Nanosecond() / 1000; }

json RowJSON(const Row& row) {
  json obj = json::object();
  for (const auto& [k, v] : row) {
    std::visit(
        [&, &k = k](const auto& x) {
          using V = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<V, timeutil::Time>) {
            obj[k] = x.FormatRFC3339Nano();
          } else if constexpr (std::is_same_v<V, timeutil::Duration>) {
            // Durations go out as a plain count of nanoseconds, unlike times, which are text.
            obj[k] = static_cast<int64_t>(x.count());
          } else if constexpr (std::is_same_v<V, std::vector<uint8_t>>) {
            // JSON has no byte strings; BigQuery expects BYTES values in base64.
            obj[k] = baseenc::Base64Encode(x);
          } else if constexpr (std::is_same_v<V, double>) {
            obj[k] = Double(x);
          } else {
            obj[k] = x;
          }
        },
        v);
  }
  return obj;
}

// Gives 0 when the entry is absent or does not hold a time, so an insert ID can still be formed.
int64_t TimeMicros(const Row& row, std::string_view name) {
  for (const auto& [k, v] : row)
    if (k == name)
      if (const auto* t = std::get_if<timeutil::Time>(&v)) return Micros(*t);
  return 0;
}

// Shared as const by a service and the streams opened from it. The token source still changes
// state, because constness stops at the pointer.
struct Core {
  std::string project;
  RestOptions opts;
  std::unique_ptr<TokenSource> tokens;

  std::string TablesURL(const std::string& dataset) const {
    return fmt::format("{}/projects/{}/datasets/{}/tables", opts.bigquery_url, PathEscape(project),
                       PathEscape(dataset));
  }
  std::string TableURL(const std::string& dataset, const std::string& table) const {
    return TablesURL(dataset) + "/" + PathEscape(table);
  }

  // Returns the response whatever its status, so callers must check it; an error here means that
  // no token or no answer was obtained. The call name is put in front of such errors.
  errs::Result<httpc::Response> Call(const context::Context& ctx, std::string_view call, const std::string& method,
                                     const std::string& url, const std::string& body,
                                     const std::vector<std::string>& extra = {}) const {
    bool refreshed = false;
    for (;;) {
      // Asked for on each turn of the loop, so the turn after an Invalidate picks up a new token.
      // All retries within one turn share the same token.
      auto token = tokens->Token(ctx);
      if (!token) return errs::Unexpected(errs::Wrapf(token.error(), "{}", call));
      auto r = Retried(ctx, opts.attempts, opts.backoff, [&] {
        httpc::Request req{method, url, {"Authorization: Bearer " + *token}, body};
        if (method != "GET") req.headers.push_back("Content-Type: application/json");
        req.headers.insert(req.headers.end(), extra.begin(), extra.end());
        return httpc::Do(ctx, req, opts.auth.http);
      });
      if (!r) return errs::Unexpected(errs::Wrapf(r.error(), "{}", call));
      // A token the service no longer takes is replaced once; a second refusal is the answer.
      if (r->status == 401 && !refreshed) {
        // Refreshing happens at most once, so the loop runs two turns at the most, and a second
        // 401 goes back to the caller as an ordinary response.
        tokens->Invalidate();
        refreshed = true;
        continue;
      }
      return r;
    }
  }

  // rows: (insert ID, JSON row).
  errs::Error InsertAll(const context::Context& ctx, const std::string& dataset, const std::string& table,
                        json rows) const {
    // Counted before the rows are moved into the body, which leaves the variable without them.
    size_t n = rows.size();
    // With both flags false, one bad row makes BigQuery refuse the request as a whole, and a value
    // for an unknown column is an error instead of being dropped silently.
    json body = {{"rows", std::move(rows)}, {"skipInvalidRows", false}, {"ignoreUnknownValues", false}};
    std::string call = fmt::format("tabledata.insertAll {}", table);
    // Tag strings may hold bytes that are not UTF-8. The replace handler turns those into U+FFFD,
    // where the default handler would throw.
    auto r = Call(ctx, call, "POST", TableURL(dataset, table) + "/insertAll",
                  body.dump(-1, ' ', false, json::error_handler_t::replace));
    if (!r) return r.error();
    if (r->status != 200) return APIError(call, *r);
    json ans = json::parse(r->body, nullptr, false);
    if (!ans.is_object()) return kAPI.Newf("{}: the answer is not a JSON object", call);
    // Status 200 alone does not mean the rows were stored; a missing or empty insertErrors list
    // does.
    if (!ans.contains("insertErrors") || !ans["insertErrors"].is_array() || ans["insertErrors"].empty()) return {};
    // Only the first error of the first listed row is quoted, as "reason: message"; the total
    // appears as a count.
    const json& first = ans["insertErrors"][0];
    std::string why;
    if (first.contains("errors") && first["errors"].is_array() && !first["errors"].empty()) {
      const json& e = first["errors"][0];
      if (e.contains("reason") && e["reason"].is_string()) why = e["reason"].get<std::string>();
      if (e.contains("message") && e["message"].is_string()) why += ": " + e["message"].get<std::string>();
    }
    return kInsertRefused.Newf("{}: {} of {} rows refused, the first: {}", call, ans["insertErrors"].size(), n, why);
  }
};

class RestService : public Service {
 public:
  explicit RestService(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

  errs::Result<TableMetadata> Metadata(const context::Context& ctx, const std::string& dataset,
                                       const std::string& table) override {
    std::string call = fmt::format("tables.get {}", table);
    auto r = core_->Call(ctx, call, "GET", core_->TableURL(dataset, table), "");
    if (!r) return errs::Unexpected(r.error());
    // A 404 leaves here as kNotFound, which callers rely on to tell a missing table from a failed
    // call.
    if (r->status != 200) return errs::Unexpected(APIError(call, *r));
    return ParseTable(call, r->body);
  }

  errs::Error Create(const context::Context& ctx, const std::string& dataset, const std::string& table,
                     const TableSpec& spec) override {
    json body = {{"tableReference", {{"projectId", core_->project}, {"datasetId", dataset}, {"tableId", table}}},
                 {"friendlyName", spec.friendly_name},
                 {"schema", {{"fields", Fields(spec.schema)}}}};
    // A partition filter can be required only on a partitioned table, so both settings are sent
    // together or not at all.
    if (!spec.partition_field.empty()) {
      body["timePartitioning"] = {{"type", "DAY"}, {"field", spec.partition_field}};
      body["requirePartitionFilter"] = spec.require_partition_filter;
    }
    if (!spec.clustering.empty()) body["clustering"] = {{"fields", spec.clustering}};
    std::string call = fmt::format("tables.insert {}", table);
    auto r = core_->Call(ctx, call, "POST", core_->TablesURL(dataset), body.dump());
    if (!r) return r.error();
    // Another writer made it first (each parallel worker has its own client): the table is there.
    if (r->status == 200 || r->status == 409) return {};
    return APIError(call, *r);
  }

  errs::Result<TableMetadata> UpdateSchema(const context::Context& ctx, const std::string& dataset,
                                           const std::string& table, const std::vector<Column>& columns,
                                           const std::string& etag) override {
    // The patch replaces the whole field list, so columns must hold the existing ones as well as
    // the new.
    json body = {{"schema", {{"fields", Fields(columns)}}}};
    std::string call = fmt::format("tables.patch {}", table);
    std::vector<std::string> extra;
    // The service refuses the patch if the table has changed since this tag was read, so two
    // writers cannot overwrite each other's columns. An empty tag makes the update unconditional.
    if (!etag.empty()) extra.push_back("If-Match: " + etag);
    auto r = core_->Call(ctx, call, "PATCH", core_->TableURL(dataset, table), body.dump(), extra);
    if (!r) return errs::Unexpected(r.error());
    if (r->status != 200) return errs::Unexpected(APIError(call, *r));
    // The answer holds the new entity tag, which the next update has to send.
    return ParseTable(call, r->body);
  }

  errs::Error Insert(const context::Context& ctx, const std::string& dataset, const std::string& table,
                     const std::vector<Row>& rows) override {
    json out = json::array();
    // The index is the row's position within this call, so IDs repeat only if the rows are cut
    // into the same chunks.
    for (size_t i = 0; i < rows.size(); i++) {
      out.push_back({{"insertId", InsertID(table, i, TimeMicros(rows[i], "received_at"),
                                           TimeMicros(rows[i], "timestamp"))},
                     {"json", RowJSON(rows[i])}});
    }
    return core_->InsertAll(ctx, dataset, table, std::move(out));
  }

  errs::Error Close() override { return {}; }

 private:
  std::shared_ptr<const Core> core_;
};

// The default stream of one table, served by insertAll.
class InsertAllStream : public WriteStream {
 public:
  InsertAllStream(std::shared_ptr<const Core> core, std::string dataset, std::string table, Descriptor d)
      : core_(std::move(core)), dataset_(std::move(dataset)), table_(std::move(table)), desc_(std::move(d)) {}

  errs::Error Append(const context::Context& ctx, const std::vector<std::string>& rows) override {
    json out = json::array();
    for (size_t i = 0; i < rows.size(); i++) {
      int64_t received = 0, stamp = 0;
      auto row = Decode(rows[i], received, stamp);
      // One undecodable row fails the call before anything is sent, so no part of the chunk is
      // stored.
      if (!row) return errs::Wrapf(row.error(), "row {}", i);
      out.push_back({{"insertId", InsertID(table_, i, received, stamp)}, {"json", std::move(*row)}});
    }
    return core_->InsertAll(ctx, dataset_, table_, std::move(out));
  }

  errs::Error Close() override { return {}; }

 private:
  // Turns one encoded row into a JSON object by looking up each field number in the descriptor.
  // With column 8 named tag_a_b_c of type INTEGER, the bytes 0x40 0x01 mean field 8, varint, value
  // 1, and give {"tag_a_b_c":1}. The two time outputs stay as the caller set them when the row
  // lacks those fields.
  errs::Result<json> Decode(const std::string& bytes, int64_t& received, int64_t& stamp) const {
    json obj = json::object();
    minwire::Reader r({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    while (r.Next()) {
      const Descriptor::Field* f = nullptr;
      for (const auto& x : desc_.fields)
        if (static_cast<uint64_t>(x.number) == r.FieldNum()) f = &x;
      // A number the descriptor does not know is passed over without an error, and its value does
      // not reach the table.
      if (f == nullptr) {
        r.Skip();
        continue;
      }
      auto wire = r.Wire();
      switch (f->type) {
        case FieldType::String:
          // This break leaves only the switch and lands on the Skip below it. Each field must be
          // either read or skipped exactly once, or the reader would take value bytes for the next
          // key; hence the continue after a successful read.
          if (wire != minwire::kBytesType) break;
          {
            std::string s;
            r.ReadString(s);
            obj[f->name] = std::move(s);
          }
          continue;
        case FieldType::Bytes:
          if (wire != minwire::kBytesType) break;
          {
            minwire::Bytes b;
            r.ReadBytes(b);
            obj[f->name] = baseenc::Base64Encode(b);
          }
          continue;
        case FieldType::Int64:
          if (wire != minwire::kVarintType) break;
          {
            int64_t v = 0;
            r.ReadInt64(v);
            // Kept as raw microseconds for the insert ID, before the value may be turned into text
            // below.
            if (f->name == "received_at") received = v;
            if (f->name == "timestamp") stamp = v;
            // TIMESTAMP and INTEGER columns share one wire form, so the column type decides: the
            // same number is sent as RFC 3339 text for the first and unchanged for the second.
            if (f->column_type == "TIMESTAMP") {
              obj[f->name] = TimeText(v);
            } else {
              obj[f->name] = v;
            }
          }
          continue;
        case FieldType::Bool:
          if (wire != minwire::kVarintType) break;
          {
            bool v = false;
            r.ReadBool(v);
            obj[f->name] = v;
          }
          continue;
        case FieldType::Double:
          if (wire != minwire::kFixed64Type) break;
          {
            double v = 0;
            r.ReadDouble(v);
            obj[f->name] = Double(v);
          }
          continue;
        default:
          break;
      }
      r.Skip();
    }
    // The reads in the loop are not checked one by one; this single check keeps a malformed row
    // from passing as a partly filled object.
    if (!r.Ok()) return errs::Unexpected(r.Err());
    return obj;
  }

  std::shared_ptr<const Core> core_;
  std::string dataset_, table_;
  // A copy from the time of opening. Once a table gains a column, a new stream is needed, as this
  // one would skip the new field.
  Descriptor desc_;
};

class RestWriteService : public WriteService {
 public:
  explicit RestWriteService(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

  // Sends no request; it only takes the path apart and remembers the dataset, table and
  // descriptor.
  errs::Result<std::unique_ptr<WriteStream>> OpenDefaultStream(const context::Context&, const std::string& table_path,
                                                               const Descriptor& descriptor) override {
    // "projects/<p>/datasets/<d>/tables/<t>"
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t slash = table_path.find('/', start);
      // At the last segment slash is npos, and the huge length makes substr run to the end of the
      // text.
      parts.push_back(table_path.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts.size() != 6 || parts[0] != "projects" || parts[2] != "datasets" || parts[4] != "tables") {
      return errs::Unexpected(kAPI.Newf("not a table path: {}", table_path));
    }
    // Parts 3 and 5 are the dataset and the table. The project in part 1 is not used, because
    // request URLs take it from the Core.
    return std::unique_ptr<WriteStream>(new InsertAllStream(core_, parts[3], parts[5], descriptor));
  }

  errs::Error Close() override { return {}; }

 private:
  std::shared_ptr<const Core> core_;
};

// Credentials are loaded here, so a bad file fails construction and not the first request. Each
// call makes a separate Core, so a Service and a WriteService do not share a token source.
errs::Result<std::shared_ptr<const Core>> NewCore(const std::string& project, const ClientOption& option,
                                                  const RestOptions& opts) {
  auto tokens = NewTokenSource(option.credentials_file, opts.auth);
  if (!tokens) return errs::Unexpected(tokens.error());
  auto core = std::make_shared<Core>();
  core->project = project;
  core->opts = opts;
  core->tokens = std::move(*tokens);
  return std::shared_ptr<const Core>(std::move(core));
}

}  // namespace

errs::Result<std::unique_ptr<Service>> NewRestService(const std::string& project, const ClientOption& option,
                                                      const RestOptions& opts) {
  auto core = NewCore(project, option, opts);
  if (!core) return errs::Unexpected(core.error());
  return std::unique_ptr<Service>(new RestService(std::move(*core)));
}

errs::Result<std::unique_ptr<WriteService>> NewRestWriteService(const std::string& project,
                                                                const ClientOption& option,
                                                                const RestOptions& opts) {
  auto core = NewCore(project, option, opts);
  if (!core) return errs::Unexpected(core.error());
  return std::unique_ptr<WriteService>(new RestWriteService(std::move(*core)));
}

// Each lambda holds its own copy of the options, so the factory may outlive the caller's. The
// context is ignored, as construction sends no request.
ServiceFactory RestServiceFactory(RestOptions opts) {
  return ServiceFactory{
      [opts](const context::Context&, const std::string& project, const ClientOption& option) {
        return NewRestService(project, option, opts);
      },
      [opts](const context::Context&, const std::string& project, const ClientOption& option) {
        return NewRestWriteService(project, option, opts);
      }};
}

}  // namespace bigquery
