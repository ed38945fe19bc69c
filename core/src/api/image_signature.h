// Recognising an image by the first bytes of its file, whatever the server
// claims its type to be.
//
// The kinds are tested in this order; each needs at least the given number
// of bytes (offsets from the start):
//
//   JPEG         3   FF D8 FF
//   JPEG 2000    13  00 00 00 0C 6A 50 20 20 0D 0A 87 0A 00
//   PNG          4   89 50 4E 47
//   GIF          3   47 49 46
//   WebP         12  [8..11] = "WEBP"
//   Canon CR2    11  TIFF header, [8..10] = 43 52 02
//   TIFF         10  TIFF header, [8] != 43 and [9] != 52
//   BMP          2   42 4D
//   JPEG XR      3   49 49 BC
//   Photoshop    4   "8BPS"
//   icon         4   00 00 01 00
//   HEIF         16  file type box ([4..7] = "ftyp") with a HEIF brand
//   AVIF         16  file type box with the brand avif or avis
//   JPEG XL      3   FF 0A; or 13: 00 00 00 0C "JXL " 0D 0A 87 0A
//   OpenRaster   58  "PK" 03 04, [30..53] = "mimetypeimage/openraster"
//   DjVu         15  [0..7] = "AT&TFORM", [12..14] = "DJV"
//   AutoCAD      6   "MC0.0", or "AC" and a drawing-format version code
//
// A TIFF header is 49 49 2A 00 or 4D 4D 00 2A. A file type box is
// size:u32be "ftyp" major:4 minor:u32be compatible:4*; its brands are the
// major brand and the compatible ones within the box and the bytes given.
#pragma once

#include <optional>
#include <string_view>

namespace orvel::core::api {

// The kind of image the bytes start with ("png", "jpeg", ...), or nothing.
std::optional<std::string_view> sniff_image_kind(std::string_view bytes);

}  // namespace orvel::core::api
