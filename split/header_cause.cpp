/*
 * Puts a rejected source header into words: what is wrong and what to do about it. WhyNotAFrame
 * asks CheckBitmapHeader for the broken rule and answers the short header, signature and file size
 * rules itself, with NotABitmap naming a foreign format where the first bytes show one. The rules
 * left go to FieldRule, which words them from the decoded fields. An info header of another size
 * is then put in front of that wording.
 */
#include "split/header_cause.h"

#include <cstring>

namespace {

// The README's own recipe for a frame the split accepts.
constexpr char kRecipe[] =
    "write it again with the classic 54-byte header and 24 bits per pixel (convert input.png "
    "-alpha off -type TrueColor BMP3:frame.bmp, or ffmpeg -i input.png -pix_fmt bgr24 frame.bmp)";
constexpr std::uint32_t kInfoHeaderBytes = 40;

std::string Number(long long n) { return std::to_string(n); }

// The length test comes first, so the comparison never reads past the bytes delivered. The length
// is passed in because the TIFF marks hold a zero byte, where a string function would stop.
bool Begins(const BYTE* bytes, UINT got, const char* magic, size_t length) {
  return got >= length && std::memcmp(bytes, magic, length) == 0;
}

// The format that a file's first bytes show, where they show one.
const char* FormatOf(const BYTE* bytes, UINT got) {
  if (Begins(bytes, got, "\x89PNG\r\n\x1a\n", 8)) return "PNG";
  if (Begins(bytes, got, "\xff\xd8\xff", 3)) return "JPEG";
  if (Begins(bytes, got, "GIF87a", 6) || Begins(bytes, got, "GIF89a", 6)) return "GIF";
  if (Begins(bytes, got, "II*\0", 4) || Begins(bytes, got, "MM\0*", 4)) return "TIFF";
  return nullptr;
}

// Null for a method without a name here; FieldRule then prints the number, so 7 reads "method 7".
const char* CompressionName(std::uint32_t method) {
  switch (method) {
    case 1: return "RLE8";
    case 2: return "RLE4";
    case 3: return "bit fields";
    case 4: return "JPEG";
    case 5: return "PNG";
    case 6: return "alpha bit fields";
    default: return nullptr;
  }
}

HeaderCause NotABitmap(HeaderRule rule, const BYTE* bytes, UINT got) {
  if (const char* format = FormatOf(bytes, got)) {
    return {rule, std::string("it is a ") + format + " image, not a BMP", kRecipe};
  }
  return {rule, "it is not a BMP (it does not begin with \"BM\")", kRecipe};
}

// What the first rule past the file size says of a 40-byte info header.
HeaderCause FieldRule(HeaderRule rule, const BitmapHeader& h, ULONGLONG length) {
  switch (rule) {
    case HeaderRule::kWidthTooSmall:
      return {rule, "its width is " + Number(h.biWidth) + ", not 1 to 4000", kRecipe};
    case HeaderRule::kWidthTooLarge:
      return {rule, "it is " + Number(h.biWidth) + " pixels wide, wider than 4000",
              "scale it to 4000 pixels wide at most"};
    case HeaderRule::kHeightTooSmall:
      // A negative height breaks the same rule as 0 or 1, but is another fault: -1080 is told as
      // top-down storage, 1 as "1 row".
      if (h.biHeight < 0) {
        return {rule, "it is stored top-down (height " + Number(h.biHeight) + "), not bottom-up", kRecipe};
      }
      return {rule,
              "it has " + Number(h.biHeight) + (h.biHeight == 1 ? " row" : " rows") +
                  ", fewer than 2: it holds no two fields",
              "move it out of the tree"};
    case HeaderRule::kPlanes:
      return {rule, "its header states " + Number(h.biPlanes) + " planes, not 1", kRecipe};
    case HeaderRule::kBitCount:
      return {rule, "it has " + Number(h.biBitCount) + " bits per pixel, not 24", kRecipe};
    case HeaderRule::kCompression: {
      const char* name = CompressionName(h.biCompression);
      return {rule,
              std::string("it is compressed (") +
                  (name != nullptr ? name : "method " + Number(h.biCompression)) +
                  "), not stored uncompressed",
              kRecipe};
    }
    case HeaderRule::kSizeImage:
      // The offset is looked at before the size field, as the likelier thing to name: in a
      // 1000-byte file an offset of 70 is told as rows starting at byte 70. With an offset of 54,
      // or one at or past the end, the size field is named instead, beside the 946 bytes that
      // follow the header.
      if (h.bfOffBits != kHeaderBytes && h.bfOffBits < length) {
        return {rule,
                "its rows start at byte " + Number(h.bfOffBits) + ", not right after the 54-byte header",
                kRecipe};
      }
      return {rule,
              "its image size field states " + Number(h.biSizeImage) + " bytes, not its length less 54 (" +
                  Number(static_cast<long long>(length) - static_cast<long long>(kHeaderBytes)) + ")",
              kRecipe};
    case HeaderRule::kClrUsed:
      return {rule, "it has a colour table of " + Number(h.biClrUsed) + " entries", kRecipe};
    // Reached by no rule that WhyNotAFrame passes on: it has answered acceptance, the short
    // header, the signature and the file size before.
    default: return {rule, "", ""};
  }
}

}  // namespace

HeaderCause WhyNotAFrame(const BYTE* bytes, UINT bytesRead, ULONGLONG fileLength) {
  const HeaderRule rule = CheckBitmapHeader(bytes, bytesRead, fileLength);
  if (rule == HeaderRule::kAccepted) return {rule, "it is a frame the split accepts", "run again"};
  if (rule == HeaderRule::kShortHeader) {
    if (fileLength == 0) return {rule, "it is empty", "copy it again, or remove it"};
    // A file too short for the header can still be a tiny image of another format. It is called a
    // cut-short BMP just where it begins with "BM".
    if (FormatOf(bytes, bytesRead) != nullptr || !Begins(bytes, bytesRead, "BM", 2)) {
      return NotABitmap(rule, bytes, bytesRead);
    }
    return {rule,
            "it is " + Number(static_cast<long long>(fileLength)) +
                " bytes long, shorter than a BMP header (54): it is cut short",
            "copy it again whole"};
  }
  if (rule == HeaderRule::kSignatureB || rule == HeaderRule::kSignatureM) {
    return NotABitmap(rule, bytes, bytesRead);
  }
  // Decoding waits until the short header rule is ruled out, since it reads fields from the whole
  // 54 bytes.
  const BitmapHeader h = DecodeBitmapHeader(bytes);
  if (rule == HeaderRule::kFileSize) {
    const std::string stated = Number(h.bfSize);
    const std::string holds = Number(static_cast<long long>(fileLength));
    // With 1200 bytes stated, a file of 1000 is cut short and a new copy may mend it; one of 1300
    // has to be written again.
    if (fileLength < h.bfSize) {
      return {rule, "it is cut short: its header states " + stated + " bytes, the file holds " + holds,
              "copy it again whole"};
    }
    return {rule, "it is " + holds + " bytes long, longer than the " + stated + " its header states",
            kRecipe};
  }
  HeaderCause cause = FieldRule(rule, h, fileLength);
  // The fields are read as a 40-byte info header wherever the file has
  // another: its own size is then the cause to name first.
  if (h.biSize != kInfoHeaderBytes) {
    const bool editors = h.biSize == 108 || h.biSize == 124;
    // The rule and the advice stay as FieldRule gave them. A 124-byte header with 32 bits per
    // pixel reads "it has a 124-byte info header (what many editors write), not the 40-byte one:
    // it has 32 bits per pixel, not 24".
    cause.what = "it has a " + Number(h.biSize) + "-byte info header" +
                 (editors ? " (what many editors write)" : "") + ", not the 40-byte one: " + cause.what;
  }
  return cause;
}
