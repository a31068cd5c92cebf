// Fuzzes header acceptance and the whole split of one source against a
// reference written from the format's rules.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "split/bitmap_header.h"
#include "split/split_bitmap.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Set once by LLVMFuzzerInitialize before the first input runs; every input then reuses the same
// three file names inside it.
std::string dir;

std::uint32_t Le(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

// The length test comes first because the later reads index up to byte 49 unchecked. Width and
// height are read as signed, so a height with its top bit set counts as negative and is refused.
// The 54ull widens the image size sum to 64 bits, where it cannot wrap round to a small file size.
bool ReferenceAccepts(const Bytes& f) {
  if (f.size() < 54) return false;
  const std::int32_t width = static_cast<std::int32_t>(Le(&f[18], 4));
  const std::int32_t height = static_cast<std::int32_t>(Le(&f[22], 4));
  return f[0] == 'B' && f[1] == 'M' && Le(&f[2], 4) == f.size() && width >= 1 && width <= 4000 &&
         height >= 2 && Le(&f[26], 2) == 1 && Le(&f[28], 2) == 24 && Le(&f[30], 4) == 0 &&
         Le(&f[34], 4) + 54ull == f.size() && Le(&f[46], 4) == 0;
}

// The output for rows of the given parity, or nothing when the source runs short.
bool ReferenceField(const Bytes& f, int parity, Bytes* out) {
  // These reads are unchecked, so the caller must have accepted the header first. That also bounds
  // width to 4000, which keeps height * stride well inside 64 bits.
  const std::uint64_t width = Le(&f[18], 4);
  const std::uint64_t height = Le(&f[22], 4);
  // Rows are padded to a multiple of four bytes: width 3 gives 9 bytes of pixels and a stride of
  // 12.
  const std::uint64_t stride = (width * 3 + 3) / 4 * 4;
  if (54 + height * stride > f.size()) return false;
  // Row 0 is even, so an odd height gives the extra row to the even field: height 5 splits into 3
  // and 2.
  const std::uint64_t rows = parity == 0 ? (height + 1) / 2 : height / 2;
  out->assign(f.begin(), f.begin() + 54);
  for (int i = 0; i < 4; ++i) {
    (*out)[22 + i] = static_cast<std::uint8_t>(rows >> (8 * i));
    (*out)[34 + i] = static_cast<std::uint8_t>((rows * stride) >> (8 * i));
    (*out)[2 + i] = static_cast<std::uint8_t>((rows * stride + 54) >> (8 * i));
  }
  for (std::uint64_t r = static_cast<std::uint64_t>(parity); r < height; r += 2) {
    out->insert(out->end(), f.begin() + static_cast<std::ptrdiff_t>(54 + r * stride),
                f.begin() + static_cast<std::ptrdiff_t>(54 + (r + 1) * stride));
  }
  return true;
}

Bytes Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/tmp/fieldsplit-fuzz-XXXXXX";
  if (mkdtemp(templ) == nullptr) std::abort();
  dir = templ;
  // rmdir removes only an empty directory, so this relies on each input unlinking its files.
  std::atexit([] { rmdir(dir.c_str()); });
  // The splitter's diagnostic lines are not what is checked here.
  std::cout.setstate(std::ios::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const Bytes source(data, data + size);
  const std::string path = dir + "/a.bmp";
  const std::string even = dir + "/a.even.bmp2";
  const std::string odd = dir + "/a.odd.bmp2";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const bool accepted = ReferenceAccepts(source);
  const UINT got = static_cast<UINT>(size < 54 ? size : 54);
  if ((CheckBitmapHeader(data, got, size) == HeaderRule::kAccepted) != accepted) std::abort();

  const bool split = SplitBitmap(path.c_str());
  Bytes wantEven, wantOdd;
  // The order matters: ReferenceField runs only once the header is accepted. A file can be
  // accepted and still be too short for its rows, and then the split has to report failure.
  const bool whole = accepted && ReferenceField(source, 0, &wantEven) &&
                     ReferenceField(source, 1, &wantOdd);
  if (split != whole) std::abort();
  if (split && (Slurp(even) != wantEven || Slurp(odd) != wantOdd)) std::abort();
  // Checked for refused headers only; what an accepted but short source leaves behind is not
  // compared.
  if (!accepted && (access(even.c_str(), F_OK) == 0 || access(odd.c_str(), F_OK) == 0)) std::abort();
  if (Slurp(path) != source) std::abort();  // the source is never written

  // Outputs left over here would trip the existence check of a later refused input.
  unlink(even.c_str());
  unlink(odd.c_str());
  unlink(path.c_str());
  return 0;
}
