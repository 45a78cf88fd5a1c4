/*
 * Layers error classes over a socket error, network first and time-out on top, then restores the
 * original text and keeps the classes as its cause for later queries.
 */
#include "platform/net/neterr.h"

#include "platform/net/net.h"

namespace net {
namespace {
const errs::Class kNetwork("network");
const errs::Class kTimeout("timeout");
}  // namespace

errs::Error NetError(errs::Error err, bool timeout) {
  if (!err) return err;
  errs::Error marked = kNetwork.Wrap(err);
  if (timeout) marked = kTimeout.Wrap(marked);
  return errs::WithCause(err.Text(), marked);
}

bool IsNetError(const errs::Error& err) { return kNetwork.Has(err) || kTimeout.Has(err) || IsTemporary(err); }

bool IsTimeout(const errs::Error& err) { return kTimeout.Has(err); }

}  // namespace net
