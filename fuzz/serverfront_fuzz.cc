// What the listening server's event loops parse of a peer before it is authenticated, and the
// Noise route's framing after: the ClientHello scan of the debouncer and the Noise codec fed the
// same bytes in pieces. Nothing may crash; the scan's answer stays within what it was given;
// nothing unauthenticated comes out of the codec.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "private/server/debounce/debounce.h"
#include "private/server/front.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);

  auto scan = debounce::ScanClientHello(in);
  if (scan) {
    if (scan->end > in.size()) std::abort();
    if (scan->end == 0 && scan->need <= in.size()) std::abort();
  }

  noise::Accepted a;
  uint8_t key[32] = {9};
  a.transport.recv.InitializeKey(noise::Cipher::kChaChaPoly, key);
  a.transport.send.InitializeKey(noise::Cipher::kChaChaPoly, key);
  auto codec = server::NewNoiseCodec(std::move(a));
  std::vector<uint8_t> plain, wire;
  // Pieces of a length the first byte picks, as reads from a socket come.
  size_t piece = (data[0] % 64) + 1;
  for (size_t off = 0; off < in.size(); off += piece) {
    if (codec->Decode(in.subspan(off, std::min(piece, in.size() - off)), plain, wire)) break;
  }
  if (!plain.empty() || !wire.empty()) std::abort();
  (void)codec->DecodeEof(plain);
  return 0;
}
