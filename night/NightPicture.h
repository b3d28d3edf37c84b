// The night report's picture as a file: one drawing, on one landscape A4
// page, written as SVG, PDF or PNG into memory (the caller writes the bytes
// where they belong). Pure functions of the table and the summary; any
// thread, one drawing per thread at a time.
#ifndef NVNIGHT_NIGHT_PICTURE_H
#define NVNIGHT_NIGHT_PICTURE_H

#include "NightReport.h"

#include <string>

namespace nvnight {

enum class PictureFormat { Svg, Pdf, Png };

// The format a picture file's name asks for by its extension (".svg",
// ".pdf", ".png", in any case); false for any other name.
bool PictureFormatOfName(const std::string &path, PictureFormat *pFormat);
// "svg", "pdf", "png".
const char *PictureFormatName(PictureFormat format);

// Draws the night into *pBytes as a whole file of the format. "" when done,
// else why not (the bytes are then empty).
std::string DrawNightPicture(const EpochTable &table, const NightSummary &night, PictureFormat format,
                             std::string *pBytes);

// The page: A4 landscape in points (1/72 inch); a PNG has kPngDpi pixels per inch.
constexpr double kPageWidth = 841.89, kPageHeight = 595.28;
constexpr double kPngDpi = 150;

} // namespace nvnight

#endif
