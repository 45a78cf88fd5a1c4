// The BigQuery services the event writer needs, behind interfaces of our own: table metadata,
// creation with partitioning and clustering, column updates on an entity-tag condition and
// streaming inserts (Service), and the Storage Write API's default stream (WriteService).
//
// The process-wide factory makes the REST client of rest.h; tests install fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/timeutil/timeutil.h"

namespace bigquery {

struct Column {
  std::string name;
  std::string type;  // "STRING", "TIMESTAMP", "BYTES", "INTEGER", "BOOLEAN", "FLOAT", ...
  bool operator==(const Column&) const = default;
};

struct TableMetadata {
  std::vector<Column> schema;
  std::string etag;
};

struct TableSpec {
  std::string friendly_name;
  std::string partition_field;  // partitioned by day on this column
  bool require_partition_filter = false;
  std::vector<std::string> clustering;
  std::vector<Column> schema;
};

using Value = std::variant<std::string, int64_t, double, bool, std::vector<uint8_t>, timeutil::Time, timeutil::Duration>;
using Row = std::vector<std::pair<std::string, Value>>;

// Failures of a missing table carry this class.
extern const errs::Class kNotFound;

class Service {
 public:
  virtual ~Service() = default;
  virtual errs::Result<TableMetadata> Metadata(const context::Context& ctx, const std::string& dataset,
                                               const std::string& table) = 0;
  virtual errs::Error Create(const context::Context& ctx, const std::string& dataset, const std::string& table,
                             const TableSpec& spec) = 0;
  // Replaces the columns when the table still has the entity tag `etag`.
  virtual errs::Result<TableMetadata> UpdateSchema(const context::Context& ctx, const std::string& dataset,
                                                   const std::string& table, const std::vector<Column>& columns,
                                                   const std::string& etag) = 0;
  virtual errs::Error Insert(const context::Context& ctx, const std::string& dataset, const std::string& table,
                             const std::vector<Row>& rows) = 0;
  virtual errs::Error Close() = 0;
};

enum class FieldType { Unknown, Bytes, Double, String, Bool, Int64 };

// A proto3 message descriptor, one field per column.
struct Descriptor {
  std::string file = "message.proto";
  std::string package = "dynamic";
  std::string name = "BqMessage";
  struct Field {
    std::string name;
    int32_t number;
    FieldType type;
    std::string column_type;  // the column's own type, e.g. TIMESTAMP behind an Int64
  };
  std::vector<Field> fields;
  const Field* Find(std::string_view name) const;
};

class WriteStream {
 public:
  virtual ~WriteStream() = default;
  // Appends protobuf-encoded rows and waits for the result.
  virtual errs::Error Append(const context::Context& ctx, const std::vector<std::string>& rows) = 0;
  virtual errs::Error Close() = 0;
};

class WriteService {
 public:
  virtual ~WriteService() = default;
  // The default stream of "projects/<p>/datasets/<d>/tables/<t>", with write retries.
  virtual errs::Result<std::unique_ptr<WriteStream>> OpenDefaultStream(const context::Context& ctx,
                                                                       const std::string& table_path,
                                                                       const Descriptor& descriptor) = 0;
  virtual errs::Error Close() = 0;
};

struct ClientOption {
  std::string credentials_file;
};

struct ServiceFactory {
  std::function<errs::Result<std::unique_ptr<Service>>(const context::Context&, const std::string& project,
                                                       const ClientOption&)>
      service;
  std::function<errs::Result<std::unique_ptr<WriteService>>(const context::Context&, const std::string& project,
                                                            const ClientOption&)>
      write;
};

// The process-wide factory; replaced by tests (returns the previous one).
ServiceFactory SetServiceFactory(ServiceFactory f);
ServiceFactory CurrentServiceFactory();

}  // namespace bigquery
