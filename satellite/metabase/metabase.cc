/*
 * Holds the TiDB schema and builds the SQL texts that read and write the objects table. Init
 * splits the schema once and keeps the statements or the error in a shared State. The write
 * statements are all generated from the ordered list in ObjectColumns, so their placeholders
 * follow its order and callers must bind values the same way. Each text is built on first use,
 * kept in a function-local static and returned by reference.
 */
#include "satellite/metabase/metabase.h"

#include <mutex>

#include <fmt/format.h>

#include "shared/dbutil/tidbutil/tidbutil.h"

namespace metabase {
namespace {

constexpr std::string_view kTiDBSchema = R"(-- This schema is meant for TiDB 8.5 or later: older TiDB versions cannot run it
-- The cluster must be started with the index length limit raised to 12288 bytes
-- (max-index-length = 12288 in the TiDB configuration): the default of 3072 bytes is too
-- small for the primary key of the objects table, since an encrypted object key can reach
-- 4000 bytes.
CREATE TABLE IF NOT EXISTS objects (
	project_id                       BINARY(16)      NOT NULL,
	bucket_name                      VARBINARY(64)   NOT NULL,
	object_key                       VARBINARY(12200) NOT NULL,
	version                          BIGINT          NOT NULL,
	stream_id                        BINARY(16)      NOT NULL,
	created_at                       TIMESTAMP(6)    NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
	expires_at                       TIMESTAMP(6)    NULL DEFAULT NULL,
	status                           SMALLINT        NOT NULL DEFAULT 1,
	segment_count                    INT             NOT NULL DEFAULT 0,
	encrypted_metadata_nonce         BLOB            NULL DEFAULT NULL,
	encrypted_metadata               BLOB            NULL DEFAULT NULL,
	encrypted_metadata_encrypted_key BLOB            NULL DEFAULT NULL,
	encrypted_etag                   BLOB            NULL DEFAULT NULL,
	checksum                         BLOB            NULL DEFAULT NULL,
	total_plain_size                 BIGINT          NOT NULL DEFAULT 0,
	total_encrypted_size             BIGINT          NOT NULL DEFAULT 0,
	fixed_segment_size               INT             NOT NULL DEFAULT 0,
	encryption                       BIGINT          NOT NULL DEFAULT 0,
	zombie_deletion_deadline         TIMESTAMP(6)    NULL DEFAULT NULL,
	retention_mode                   INT             NULL DEFAULT NULL,
	retain_until                     TIMESTAMP(6)    NULL DEFAULT NULL,
	product_id                       INT             NULL DEFAULT NULL,
	PRIMARY KEY (project_id, bucket_name, object_key, version) /*T![clustered_index] CLUSTERED */
);
CREATE TABLE IF NOT EXISTS segments (
	stream_id            BINARY(16)   NOT NULL,
	position             BIGINT       NOT NULL,
	created_at           TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
	repaired_at          TIMESTAMP(6) NULL DEFAULT NULL,
	expires_at           TIMESTAMP(6) NULL DEFAULT NULL,
	root_piece_id        BINARY(32)   NOT NULL,
	encrypted_key_nonce  BLOB         NOT NULL,
	encrypted_key        BLOB         NOT NULL,
	encrypted_size       INT          NOT NULL,
	encrypted_etag       BLOB         NULL DEFAULT NULL,
	plain_offset         BIGINT       NOT NULL,
	plain_size           INT          NOT NULL,
	redundancy           BIGINT       NOT NULL DEFAULT 0,
	inline_data          BLOB         NULL DEFAULT NULL,
	remote_alias_pieces  BLOB         NULL DEFAULT NULL,
	placement            INT          NULL DEFAULT NULL,
	encrypted_checksum   BLOB         NULL DEFAULT NULL,
	PRIMARY KEY (stream_id, position) /*T![clustered_index] CLUSTERED */
);
CREATE TABLE IF NOT EXISTS node_aliases (
	node_id    BINARY(32) NOT NULL,
	node_alias INT        NOT NULL AUTO_INCREMENT,
	PRIMARY KEY (node_id) /*T![clustered_index] CLUSTERED */,
	UNIQUE KEY node_aliases_node_alias_key (node_alias)
);
CREATE TABLE IF NOT EXISTS bucket_eventing_outbox (
	id               BIGINT          NOT NULL AUTO_INCREMENT,
	project_id       BINARY(16)      NOT NULL,
	bucket_name      VARBINARY(64)   NOT NULL,
	object_key       VARBINARY(12200) NOT NULL,
	version          BIGINT          NOT NULL,
	stream_id        BINARY(16)      NOT NULL,
	total_plain_size BIGINT          NOT NULL DEFAULT 0,
	event_name       VARCHAR(64)     NOT NULL,
	created_at       TIMESTAMP(6)    NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
	PRIMARY KEY (id) /*T![clustered_index] CLUSTERED */
);
)";

// Written only inside the call_once in Init. Afterwards either err is set and statements is empty,
// or statements holds the split schema.
struct State {
  std::once_flag once;
  errs::Error err;
  std::vector<std::string> statements;
};

State& TheState() {
  static State* state = new State();  // lives until the process ends
  return *state;
}

// Joins the columns from index `from` to the end, passing each through item. An item may build its
// text in scratch and return a view of it, which stays valid only until the next call, so it is
// copied into out at once. A start at or past the end gives an empty string.
std::string Joined(size_t from, std::string_view sep, std::string_view (*item)(std::string_view, std::string&)) {
  std::string out;
  std::string scratch;
  const auto& cols = ObjectColumns();
  for (size_t i = from; i < cols.size(); i++) {
    if (i > from) out += sep;
    out += item(cols[i], scratch);
  }
  return out;
}

// Needs no scratch, because the column names are views of string literals.
std::string_view Plain(std::string_view c, std::string&) { return c; }

}  // namespace

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/metabase");
  return scope;
}

// A failed split still completes the call_once, so it is not retried: each later call returns the
// same error. Concurrent callers wait until the first one has finished.
errs::Error Init() {
  State& s = TheState();
  std::call_once(s.once, [&s] {
    auto statements = tidbutil::SplitSQLStatements(kTiDBSchema);
    if (!statements) {
      s.err = statements.error();
      return;
    }
    s.statements = std::move(*statements);
    (void)Mon();
  });
  return s.err;
}

std::string_view TiDBSchema() { return kTiDBSchema; }

// Empty until Init has succeeded, so call Init first; nothing here triggers it.
const std::vector<std::string>& SchemaStatements() { return TheState().statements; }

const std::vector<std::string_view>& ObjectColumns() {
  // The order is a contract. Indexes 0 to 3 are the primary key, with version at 3, and the
  // builders below start at 3 or 4 to leave out key columns. There are 21 names; the table's
  // product_id is not among them, so an insert built from this list leaves it at its NULL default.
  static const std::vector<std::string_view> columns = {
      "project_id",         "bucket_name",          "object_key",
      "version",            "stream_id",            "created_at",
      "expires_at",         "status",               "segment_count",
      "encrypted_metadata_nonce", "encrypted_metadata", "encrypted_metadata_encrypted_key",
      "encrypted_etag",     "checksum",             "total_plain_size",
      "total_encrypted_size", "fixed_segment_size", "encryption",
      "zombie_deletion_deadline", "retention_mode", "retain_until",
  };
  return columns;
}

// Numbers the ? placeholders from $1 in order of appearance, and copies those in quotes or line
// comments unchanged. For example, "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c
// = $2".
std::string postgresRebind::Rebind(std::string_view query) const {
  enum class State { Normal, Literal, Identifier, Comment };
  State state = State::Normal;
  std::string out;
  // Each of the first nine placeholders grows the text by one character and later ones by more;
  // the extra ten is only a hint, since the string can still grow.
  out.reserve(query.size() + 10);
  int next = 1;
  for (size_t i = 0; i < query.size(); i++) {
    char c = query[i];
    switch (state) {
      case State::Normal:
        if (c == '?') {
          out += '$';
          out += std::to_string(next++);
          // Skips the shared append at the end of the loop, which would otherwise copy the ? after
          // its number.
          continue;
        }
        if (c == '\'') state = State::Literal;
        if (c == '"') state = State::Identifier;
        // The bounds test keeps a query ending in a single dash from being read past its end. The
        // second dash is then copied in the Comment state.
        if (c == '-' && i + 1 < query.size() && query[i + 1] == '-') state = State::Comment;
        break;
      case State::Literal:
        // A doubled quote needs no special case: in 'it''s ?' the first of the pair closes the
        // literal and the second reopens it, so the ? stays untouched.
        if (c == '\'') state = State::Normal;
        break;
      case State::Identifier:
        if (c == '"') state = State::Normal;
        break;
      case State::Comment:
        if (c == '\n') state = State::Normal;
        break;
    }
    out += c;
  }
  return out;
}

// Binds six values: $1 to $3 are project, bucket and key, $4 the stream_id to start after, $5 the
// time compared with expires_at and $6 the limit. Because rows come in stream_id order and the
// comparison is strict, passing the last stream_id seen continues without repeating it. The
// selected columns have their own order, different from ObjectColumns, and readers must follow
// this one.
const std::string& IterateObjectsQuery() {
  static const std::string text = postgresRebind{}.Rebind(R"(
		SELECT
			object_key, stream_id, version, status, encryption,
			created_at, expires_at,
			segment_count, total_plain_size, total_encrypted_size, fixed_segment_size,
			encrypted_metadata_nonce, encrypted_metadata_encrypted_key, encrypted_metadata,
			encrypted_etag, checksum
		FROM objects
		WHERE
			(project_id, bucket_name, object_key) = (?, ?, ?)
			AND stream_id > ?
			AND status = 1
			AND (expires_at IS NULL OR expires_at > ?)
		ORDER BY stream_id ASC
		LIMIT ?
	)");
  return text;
}

const std::string& ObjectColumnsJoined() {
  static const std::string text = Joined(0, ", ", Plain);
  return text;
}

const std::string& InsertObjectsSelect() {
  static const std::string text = [] {
    std::string out = "INSERT INTO objects (" + Joined(0, ", ", Plain) + ") SELECT ";
    // Placeholders count from 1, giving $1 to $21, where $n belongs to column n - 1 of the list.
    for (size_t i = 1; i <= ObjectColumns().size(); i++) out += (i == 1 ? "$" : ", $") + std::to_string(i);
    return out;
  }();
  return text;
}

const std::string& UpsertObjectsPostgres() {
  static const std::string text = [] {
    std::string out = "INSERT INTO objects (" + Joined(0, ", ", Plain) + ") SELECT ";
    for (size_t i = 1; i <= ObjectColumns().size(); i++) out += (i == 1 ? "$" : ", $") + std::to_string(i);
    out += " ON CONFLICT (project_id, bucket_name, object_key, version) DO UPDATE SET ";
    // Starts at stream_id, index 4, because the four columns before it identify the conflicting
    // row and stay as they are. EXCLUDED names the row that was to be inserted, so the update part
    // binds no further values.
    out += Joined(4, ", ", [](std::string_view c, std::string& s) -> std::string_view {
      s = fmt::format("{} = EXCLUDED.{}", c, c);
      return s;
    });
    return out;
  }();
  return text;
}

namespace {
std::string ValuesInsert() {
  std::string out = "INSERT INTO objects (" + Joined(0, ", ", Plain) + ") VALUES (";
  // Twenty placeholders here and one after the loop make 21, which must equal the size of
  // ObjectColumns; a column added there needs this count raised too.
  for (int i = 0; i < 20; i++) out += "?, ";
  return out + "?" + ")";
}
}  // namespace

const std::string& InsertObjectsValues() {
  static const std::string text = ValuesInsert();
  return text;
}

// Takes the same 21 values as the plain insert, since VALUES(c) refers back to the value offered
// for that column, as in "stream_id = VALUES(stream_id)".
const std::string& UpsertObjectsMySQL() {
  static const std::string text = ValuesInsert() + " ON DUPLICATE KEY UPDATE " +
                                  Joined(4, ", ", [](std::string_view c, std::string& s) -> std::string_view {
                                    s = fmt::format("{} = VALUES({})", c, c);
                                    return s;
                                  });
  return text;
}

// Binds 22 values: 18 for the assignments, from version to retain_until, then the four key values.
// Version is bound twice, first the new one to store and last the current one that finds the row,
// so this statement can move an object to another version.
const std::string& UpdateObjectByKey() {
  static const std::string text = "UPDATE objects SET " +
                                  Joined(3, ", ", [](std::string_view c, std::string& s) -> std::string_view {
                                    s = fmt::format("{} = ?", c);
                                    return s;
                                  }) +
                                  " WHERE (project_id, bucket_name, object_key, version) = (?, ?, ?, ?)";
  return text;
}

}  // namespace metabase
