// Feeds arbitrary bytes to the frame reader, split into arbitrary receive pieces, and checks
// that it never reads past its buffers and never accepts a frame it should refuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/logger.h"
#include "common/tlv_package.h"

namespace {

using common::TLVPackage;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::Singleton<common::Logger>::GetInstance()->SetLevel("zero");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses how the stream is cut into receive pieces: whole, or pieces of
  // 1 to 128 bytes.
  size_t piece = (data[0] & 0x80) != 0 ? SIZE_MAX : (data[0] & 0x7f) + 1u;
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;

  TLVPackage pkg;
  auto step = [&](char* buf, uint32_t& len) -> int32_t {
    size_t n = std::min<size_t>({len, stream.size() - pos, piece});
    if (n == 0) {
      len = 0;
      return 70014;
    }
    std::memcpy(buf, stream.data() + pos, n);
    pos += n;
    len = static_cast<uint32_t>(n);
    return 0;
  };
  int32_t rc = 1;
  while (rc == 1) rc = TLVPackage::RecvFrom(step, pkg);
  Check(rc == 0 || rc == 2);
  if (rc == 2) {
    uint64_t declared = uint64_t{pkg.GetPubHeadLen()} + pkg.GetMidLen() + pkg.GetBodyLen();
    Check(declared + TLVPackage::kHeaderLen <= TLVPackage::kMaxFrameLen);
    Check(pkg.GetPayload().size() == declared);
    Check(pkg.Serialize() == stream.substr(0, TLVPackage::kHeaderLen + declared));
  }
  Check(pkg.GetPayload().size() <= TLVPackage::kMaxFrameLen);

  TLVPackage parsed;
  if (parsed.ParseFrom(stream)) {
    std::string again = parsed.Serialize();
    Check(again.size() <= stream.size() && stream.compare(0, again.size(), again) == 0);
  }
  return 0;
}
