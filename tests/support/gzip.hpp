// Bodies compressed as a service sends them with "Content-Encoding: gzip", for the tests of
// what the transport and the fetch tool decode (the tests link zlib).
#pragma once

#include <zlib.h>

#include <string>

namespace tarnwick::testing {

// `data` in the gzip format at the best compression: a few KiB can decode to MiB.
inline std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace tarnwick::testing
