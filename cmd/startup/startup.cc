/*
 * Holds the program's start-up sequence as one constant table and hands it out as a read-only
 * view. Each row pairs a package path with an initializer, a set of scopes to create, or an
 * initializer that can fail. Nothing happens when the table is built or fetched; the work is done
 * when the view is passed to Run, which walks the rows from top to bottom. Row position is
 * therefore the only thing that fixes the order, since Run neither sorts the rows nor looks for
 * dependencies between them. A row that reports an error ends the walk, so the rows below it have
 * no effect.
 */
#include "cmd/startup/startup.h"

#include "common/encryption/encryption.h"
#include "common/macaroon/macaroon.h"
#include "common/process/googleprofiler/googleprofiler.h"
#include "common/process/process.h"
#include "common/ranger/ranger.h"
#include "common/rpc/quic/quic.h"
#include "common/sync2/sync2.h"
#include "fetchlane/fetchlane.h"
#include "fetchlane/private/ecclient/ecclient.h"
#include "fetchlane/private/eestream/eestream.h"
#include "fetchlane/private/metaclient/cursed/cursed.pb.h"
#include "fetchlane/private/metaclient/metaclient.h"
#include "fetchlane/private/piecestore/piecestore.h"
#include "fetchlane/private/storage/streams/pieceupload/pieceupload.h"
#include "fetchlane/private/storage/streams/segmentupload/segmentupload.h"
#include "fetchlane/private/storage/streams/streams.h"
#include "fetchlane/private/testfetchlane/testfetchlane.h"
#include "parivex/parivex.h"
#include "private/currency/currency.h"
#include "satellite/accounting/nodetally/nodetally.h"
#include "satellite/accounting/tally/tally.h"
#include "satellite/admin/admin.h"
#include "satellite/compensation/compensation.h"
#include "satellite/console/config.h"
#include "satellite/console/consoleweb/consoleapi/consoleapi.h"
#include "satellite/console/consoleweb/consoleweb.h"
#include "satellite/eventing/eventing.h"
#include "satellite/mailservice/mailservice.h"
#include "satellite/metabase/avrometabase/avrometabase.h"
#include "satellite/metabase/metabase.h"
#include "satellite/metabase/rangedloop/rangedloop.h"
#include "satellite/metainfo/metainfo.h"
#include "satellite/nodeaudit/nodeaudit.h"
#include "satellite/nodeselection/nodeselection.h"
#include "satellite/nodestats/nodestats.h"
#include "satellite/overlay/overlay.h"
#include "satellite/payments/billing/billing.h"
#include "satellite/payments/payments.h"
#include "satellite/payments/paymentscan/paymentscan.h"
#include "satellite/payments/stripe/stripe.h"
#include "satellite/repair/checker/checker.h"
#include "satellite/reputation/reputation.h"
#include "satellite/satellitedb/kelvo/kelvo.h"
#include "shared/dbutil/cockroachutil/cockroachutil.h"
#include "shared/dbutil/dbschema/dbschema.h"
#include "shared/dbutil/pgutil/pgutil.h"
#include "shared/dbutil/tidbutil/tidbutil.h"
#include "shared/location/location.h"
#include "shared/strictcsv/strictcsv.h"
#include "shared/tagsql/tagsql.h"

namespace startup {
namespace {

// A row's values are positional: package, init, scopes, checked_init. A fallible initializer must
// fill the two slots before it, hence nullptr and kNone in the tidbutil, cockroachutil and
// metabase rows. If cockroachutil fails, for example, kelvo and tidbutil have already run and are
// not undone, while metabase and everything after it is skipped. Scope values are tested bit by
// bit, so satellite/orders gets both a metrics and an event scope, but shared/lrucache only a
// metrics one. Run uses the package string as the scope name, so changing its spelling in such a
// row renames the scope. A package listed twice would be processed twice.
constexpr Step kWorkq[] = {
    {"common/ranger", ranger::Init},
    {"common/encryption", encryption::Init},
    {"common/macaroon", macaroon::Init},
    {"common/sync2", sync2::Init},
    {"parivex", parivex::Init},
    // Registers the client library's stream and segment ID schema.
    {"fetchlane/private/metaclient/cursed", [] { cursed::FileDescriptor_cursed_proto(); }},
    {"common/process", process::InitProcessSettings},
    {"common/process/googleprofiler", googleprofiler::Init},
    {"common/rpc/quic", quic::Init},
    {"shared/location", location::Init},
    {"satellite/nodeselection", nodeselection::Init},
    {"satellite/console", console::Init},
    {"satellite/mailservice", mailservice::Init},
    {"satellite/payments/stripe", stripe::Init},
    // The SQL drivers register themselves; metabase splits its built-in schema.
    {"satellite/satellitedb/kelvo", kelvo::Init},
    {"shared/dbutil/tidbutil", nullptr, kNone, tidbutil::Init},
    {"shared/dbutil/cockroachutil", nullptr, kNone, cockroachutil::Init},
    {"satellite/metabase", nullptr, kNone, metabase::Init},
    // Linked packages with values of their own.
    {"shared/tagsql", tagsql::Init},
    {"shared/dbutil/dbschema", dbschema::Init},
    {"shared/dbutil/pgutil", pgutil::Init},
    {"private/currency", currency::Init},
    {"shared/strictcsv", strictcsv::Init},
    {"satellite/compensation", compensation::Init},
    {"satellite/overlay", overlay::Init},
    {"fetchlane/private/eestream", eestream::Init},
    {"fetchlane/private/metaclient", metaclient::Init},
    {"fetchlane/private/piecestore", piecestore::Init},
    {"fetchlane/private/ecclient", ecclient::Init},
    {"fetchlane/private/testfetchlane", testfetchlane::Init},
    {"fetchlane/private/storage/streams/pieceupload", pieceupload::Init},
    {"fetchlane/private/storage/streams/segmentupload", segmentupload::Init},
    {"fetchlane/private/storage/streams", streams::Init},
    {"fetchlane", fetchlane::Init},
    {"satellite/payments", payments::Init},
    {"satellite/payments/billing", billing::Init},
    {"satellite/payments/paymentscan", paymentscan::Init},
    {"satellite/console/consoleweb/consoleapi", consoleapi::Init},
    {"satellite/console/consoleweb", consoleweb::Init},
    {"satellite/eventing", eventing::Init},
    {"satellite/metainfo", metainfo::Init},
    {"satellite/admin", admin::Init},
    {"satellite/reputation", reputation::Init},
    {"satellite/nodestats", nodestats::Init},
    {"satellite/metabase/avrometabase", avrometabase::Init},
    {"satellite/metabase/rangedloop", rangedloop::Init},
    {"satellite/accounting/tally", tally::Init},
    {"satellite/repair/checker", checker::Init},
    {"satellite/accounting/nodetally", nodetally::Init},
    {"satellite/nodeaudit", nodeaudit::Init},
    // Linked packages whose start-up makes scopes and nothing else.
    {"satellite/orders", nullptr, kMetricsAndEvents},
    {"satellite/accounting", nullptr, kMetricsAndEvents},
    {"satellite/contact", nullptr, kMetricsAndEvents},
    {"satellite/audit", nullptr, kMetricsAndEvents},
    {"satellite/accounting/rollup", nullptr, kMetricsAndEvents},
    {"satellite/repair/repairer", nullptr, kMetricsAndEvents},
    {"satellite/durability", nullptr, kMetricsAndEvents},
    {"fetchlane/private/stalldetection", nullptr, kEvents},
    {"fetchlane/private/stream", nullptr, kEvents},
    {"private/version/checker", nullptr, kMetrics},
    {"shared/dbutil/txutil", nullptr, kMetrics},
    {"shared/dbutil/dx", nullptr, kMetrics},
    {"shared/dbutil/pgdriverutil", nullptr, kMetrics},
    {"satellite/entitlements", nullptr, kMetrics},
    {"private/post", nullptr, kMetrics},
    {"private/post/oauth2", nullptr, kMetrics},
    {"satellite/tenancy", nullptr, kMetrics},
    {"satellite/nodeevents", nullptr, kMetrics},
    {"shared/lrucache", nullptr, kMetrics},
    {"satellite/analytics", nullptr, kMetrics},
    {"fetchlane/private/storage/streams/batchaggregator", nullptr, kMetrics},
    {"fetchlane/private/storage/streams/segmenttracker", nullptr, kMetrics},
    {"fetchlane/private/storage/streams/streamupload", nullptr, kMetrics},
    {"fetchlane/private/project", nullptr, kMetrics},
    {"fetchlane/private/bucket", nullptr, kMetrics},
    {"satellite/console/consoleauth", nullptr, kMetrics},
    {"satellite/console/consoleauth/sso", nullptr, kMetrics},
    {"satellite/console/computerental", nullptr, kMetrics},
    {"satellite/console/computerental/client", nullptr, kMetrics},
    {"satellite/kms", nullptr, kMetrics},
    {"satellite/mailservice/marketingmail", nullptr, kMetrics},
    {"satellite/webhook", nullptr, kMetrics},
    {"satellite/oidc", nullptr, kMetrics},
    {"satellite/console/consoleservice", nullptr, kMetrics},
    {"satellite/metainfo/pointerverification", nullptr, kMetrics},
    {"satellite/projectlimitevents", nullptr, kMetrics},
    {"satellite/console/restkeys", nullptr, kMetrics},
    {"satellite/console/userinfo", nullptr, kMetrics},
    {"satellite/gracefulexit", nullptr, kMetrics},
    {"satellite/snopayouts", nullptr, kMetrics},
    {"satellite/accountfreeze", nullptr, kMetrics},
    {"satellite/accounting/projectbwcleanup", nullptr, kMetrics},
    {"satellite/accounting/rolluparchive", nullptr, kMetrics},
    {"satellite/console/dbcleanup", nullptr, kMetrics},
    {"satellite/console/dbcleanup/pendingdelete", nullptr, kMetrics},
    {"satellite/console/emailreminders", nullptr, kMetrics},
    {"satellite/gc/bloomfilter", nullptr, kMetrics},
    {"satellite/gc/sender", nullptr, kMetrics},
    {"satellite/metabase/zombiedeletion", nullptr, kMetrics},
    {"satellite/metainfo/expireddeletion", nullptr, kMetrics},
    {"satellite/overlay/offlinenodes", nullptr, kMetrics},
    {"satellite/overlay/straynodes", nullptr, kMetrics},
    {"satellite/repair/queue", nullptr, kMetrics},
    {"satellite/accounting/live", nullptr, kMetrics},
    {"satellite/taskqueue", nullptr, kMetrics},
    {"satellite/balancer", nullptr, kMetrics},
    {"satellite/gc/piecetracker", nullptr, kMetrics},
    {"satellite/metrics", nullptr, kMetrics},
    {"satellite/mailservice/simulate", nullptr, kMetrics},
};

}  // namespace

// Returns a view of the table rather than a copy. The array has static storage duration, so the
// span stays valid for the life of the program and callers have nothing to free. Its length is
// taken from the array type, so a row added to or removed from the table is picked up here with no
// count to update. The elements are const, and the array is local to this source file, so callers
// can read the steps but not reorder or replace them. Calling this function runs no step, and
// repeated calls return the same rows.
std::span<const Step> Workq() { return kWorkq; }

}  // namespace startup
