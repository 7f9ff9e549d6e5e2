// Bitmaps decoded from a module's PNG resources, and the image XObjects a
// document makes of them: DeviceRGB, 8 bits, Flate-compressed, with a soft
// mask from the alpha channel when the bitmap is not opaque.
#include <png.h>
#include <zlib.h>

#include "PageContent.h"
#include "win32/module.h"

namespace qhost::pdf {
namespace {

// Larger pictures are taken for damaged data rather than decoded.
constexpr uint32_t kMaxSide = 16384;
// 64 << 20 is 67,108,864 pixels, or 256 MiB at four bytes each. The side limit alone would let
// 16384 x 16384 through, four times that; 16384 x 4096 is just accepted.
constexpr uint64_t kMaxPixels = 64ull << 20;

// ---- 2 bitmaps
HostBitmap BitmapLoadResource(HINSTANCE module, int32_t resourceId) {
  // An integer resource id travels in 16 bits, so a larger number would be cut down and could name
  // another resource.
  if (resourceId <= 0 || resourceId > 0xFFFF) return nullptr;
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resourceId), u"PNG");
  if (!found) return nullptr;
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
  const DWORD size = SizeofResource(module, found);
  if (!data || size == 0) return nullptr;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // This step reads only the header, so the size can be judged before any memory is set aside for
  // pixels.
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    Host::Instance().Note("bitmap.BadPng " + std::to_string(resourceId) + " " + image.message);
    return nullptr;
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide ||
      uint64_t{image.width} * image.height > kMaxPixels) {
    // A successful begin leaves libpng holding its read state; since finish is not called on this
    // path, it has to be released by hand.
    png_image_free(&image);
    Host::Instance().Note("bitmap.TooLarge " + std::to_string(resourceId));
    return nullptr;
  }
  // The format must be set before PNG_IMAGE_SIZE, which computes from it. Palette, grey and RGB
  // files all come out as four bytes per pixel, blue first.
  image.format = PNG_FORMAT_BGRA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without padding, top row first, which is what the p * 4
  // indexing in ImageSetBitmap counts on.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    Host::Instance().Note("bitmap.BadPng " + std::to_string(resourceId) + " " + image.message);
    png_image_free(&image);
    return nullptr;
  }
  return Bitmaps().Make<HostBitmap>(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height),
                                    std::move(pixels));
}
void BitmapDestroy(HostBitmap bitmap) { Bitmaps().Release(bitmap, "HostBitmapDestroy"); }
int32_t BitmapGetWidth(HostBitmap bitmap) {
  auto* b = Bitmaps().Get(bitmap, "HostBitmapGetWidth");
  return b ? b->width : 0;
}
int32_t BitmapGetHeight(HostBitmap bitmap) {
  auto* b = Bitmaps().Get(bitmap, "HostBitmapGetHeight");
  return b ? b->height : 0;
}

// ---- 113 images
PdfImage ImageNew(HostPdfDoc d) {
  Document* doc = LiveDocument(d, "HostPdfImageNew");
  if (!doc) return nullptr;
  auto image = std::make_unique<Image>();
  image->doc = doc;
  // The handle is the address of the Attachment base, not of the Image, because LiveImage starts
  // from an Attachment and casts down. It is taken before the move empties the unique_ptr; the
  // document then owns the image.
  Attachment* raw = image.get();
  doc->attachments.push_back(std::move(image));
  return reinterpret_cast<PdfImage>(raw);
}

// Allocates zlib's worst-case size, lets compress2 overwrite size with the real length, then
// trims. Throws when zlib fails, so callers should change nothing lasting beforehand.
std::string Deflate(const std::vector<uint8_t>& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK) {
    throw std::runtime_error("image compression failed");
  }
  out.resize(size);
  return out;
}

// Samples must be packed rows of one byte per component: width * height * 3 for /DeviceRGB, width
// * height for /DeviceGray. The null decode parameters mean that no predictor is applied.
QPDFObjectHandle ImageStream(Document* doc, int32_t width, int32_t height, const char* colorSpace,
                             const std::vector<uint8_t>& samples) {
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(doc->qpdf.get());
  stream.replaceStreamData(Deflate(samples), QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
  QPDFObjectHandle dict = stream.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
  dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(colorSpace));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
  return stream;
}

// The two trailing arguments select nothing here: the whole bitmap becomes the image.
void ImageSetBitmap(PdfImage i, HostBitmap b, int32_t, int32_t) {
  Image* image = LiveImage(i, "HostPdfImageSetBitmap");
  auto* bitmap = Bitmaps().Get(b, "HostPdfImageSetBitmap");
  if (!image || !bitmap || !LiveDocument(reinterpret_cast<HostPdfDoc>(image->doc), "HostPdfImageSetBitmap")) return;
  const size_t count = static_cast<size_t>(bitmap->width) * static_cast<size_t>(bitmap->height);
  // The loop below reads four bytes for each pixel, so a 2 x 2 bitmap needs at least 16. An empty
  // or short one leaves the image as it was.
  if (count == 0 || bitmap->pixels.size() < count * 4) return;
  std::vector<uint8_t> rgb(count * 3);
  std::vector<uint8_t> alpha(count);
  bool opaque = true;
  for (size_t p = 0; p < count; ++p) {
    const uint8_t* px = &bitmap->pixels[p * 4];
    // Swaps blue and red: the bytes 10 20 30 FF become 30 20 10 in rgb and FF in alpha.
    rgb[p * 3] = px[2];
    rgb[p * 3 + 1] = px[1];
    rgb[p * 3 + 2] = px[0];
    alpha[p] = px[3];
    opaque = opaque && px[3] == 0xFF;
  }
  QPDFObjectHandle stream = ImageStream(image->doc, bitmap->width, bitmap->height, "/DeviceRGB", rgb);
  // One pixel with alpha below 255 is enough to need the mask, which has the same width and height
  // as the picture.
  if (!opaque) {
    stream.getDict().replaceKey("/SMask",
                                ImageStream(image->doc, bitmap->width, bitmap->height, "/DeviceGray", alpha));
  }
  // Assigned last, so an exception while either stream is built keeps the earlier picture. A
  // second call replaces the first.
  image->stream = stream;
}

}  // namespace

// The set is allocated once and not deleted, so it stays usable while other static objects are
// being destroyed at exit.
HandleSet<BitmapObject>& Bitmaps() {
  static auto* set = new HandleSet<BitmapObject>("HostBitmap");
  return *set;
}

// A null from Attachment::Live passes straight through without a second report here; only a live
// attachment of another kind is reported as the wrong type.
Image* LiveImage(PdfImage handle, const char* operation) {
  Attachment* attachment = Attachment::Live(handle, operation);
  auto* image = dynamic_cast<Image*>(attachment);
  if (attachment && !image) Host::Instance().HandleError(std::string(operation) + " on a PdfFont");
  return image;
}

void DefineImageEntries(Host& host) {
  using namespace entries;
  host.Define<HostBitmapLoadResource>(&Guarded<&BitmapLoadResource>::Call);
  host.Define<HostBitmapDestroy>(&Guarded<&BitmapDestroy>::Call);
  host.Define<HostBitmapGetWidth>(&Guarded<&BitmapGetWidth>::Call);
  host.Define<HostBitmapGetHeight>(&Guarded<&BitmapGetHeight>::Call);
  host.Define<HostPdfImageNew>(&Guarded<&ImageNew>::Call);
  host.Define<HostPdfImageSetBitmap>(&Guarded<&ImageSetBitmap>::Call);
}

}  // namespace qhost::pdf
