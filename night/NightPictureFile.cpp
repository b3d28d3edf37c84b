// The night report's picture as a file: the format by a file's name, and
// the drawing, which lives in libnvnightpicture.so beside this library and is
// loaded the first time a picture is drawn, so that the programs that draw
// none do not start up with cairo, pango and what they bring.
#include "NightPicture.h"

#include "BesideLibrary.h"

#include <cctype>

namespace nvnight {

namespace {

using DrawFn = void (*)(const EpochTable *, const NightSummary *, int, std::string *, std::string *);

// The drawing library's entry, from the folder of this library.
detail::CBesideEntry g_drawer("libnvnightpicture.so", "NvNightDrawPicture", "the drawing library", "drawing entry");

} // namespace

bool PictureFormatOfName(const std::string &path, PictureFormat *pFormat)
{
    const size_t dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.')
        return false;
    std::string ext = path.substr(dot + 1);
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (PictureFormat f : {PictureFormat::Svg, PictureFormat::Pdf, PictureFormat::Png})
        if (ext == PictureFormatName(f)) {
            *pFormat = f;
            return true;
        }
    return false;
}

const char *PictureFormatName(PictureFormat format)
{
    switch (format) {
    case PictureFormat::Svg:
        return "svg";
    case PictureFormat::Pdf:
        return "pdf";
    case PictureFormat::Png:
        return "png";
    }
    return "";
}

std::string DrawNightPicture(const EpochTable &table, const NightSummary &night, PictureFormat format,
                             std::string *pBytes)
{
    pBytes->clear();
    std::string why;
    const auto draw = reinterpret_cast<DrawFn>(g_drawer.Get(&why));
    if (draw == nullptr)
        return why;
    draw(&table, &night, static_cast<int>(format), pBytes, &why);
    return why;
}

std::string NightReportSvg(const EpochTable &table, const NightSummary &night)
{
    std::string svg;
    DrawNightPicture(table, night, PictureFormat::Svg, &svg);
    return svg;
}

} // namespace nvnight
