// The chain's picture, drawn with cairo: title, one labelled row per backup with the ranges it
// copied, the volume's offsets as an axis, and a legend.
#include "agent/chain_picture.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <memory>

#include "agent/block_reader.h"

namespace agent {

namespace {

// Turns the recorded runs of each backup into byte ranges and paints them as a PNG timeline of the
// volume. ChainPictureOf gathers the data without drawing; DrawChainPicture then lays it out from
// top to bottom, moving one running y position past the rows, the axis and the legend. Canvas
// wraps the cairo objects, and its text uses faces that are loaded once per process. The sizes
// below are in pixels, and the picture's height follows from them and the number of rows.
constexpr double kWidth = 1280;
constexpr double kMargin = 24;
constexpr double kLabelWidth = 300;
constexpr double kMarkWidth = 96;  // the column of keep / remove marks
constexpr double kTitleHeight = 74;
constexpr double kRowHeight = 44;
constexpr double kRowGap = 10;
constexpr double kAxisHeight = 44;
constexpr double kLegendHeight = 40;
// The faces of the text, from Debian's fonts-dejavu-core.
constexpr const char* kRegularFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

struct Colour {
    double R, G, B;
};
constexpr Colour kBackground{1, 1, 1};
constexpr Colour kText{0.12, 0.12, 0.15};
constexpr Colour kFaint{0.45, 0.45, 0.5};
constexpr Colour kUncopied{0.90, 0.91, 0.94};
constexpr Colour kFull{0.18, 0.38, 0.72};
constexpr Colour kIncremental{0.93, 0.47, 0.13};
constexpr Colour kKept{0.16, 0.58, 0.30};
constexpr Colour kRemoved{0.78, 0.18, 0.18};

// Divides by 1024 until the value is below 1024 or the unit is PiB. Whole results print without a
// decimal, others with one: 1048576 gives "1 MiB" and 1536 gives "1.5 KiB".
std::string Bytes(uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = (double)bytes;
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0 || value == (double)(uint64_t)value) {
        snprintf(text, sizeof(text), "%llu %s", (unsigned long long)value, units[unit]);
    } else {
        snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
    }
    return text;
}

// "2027-01-04T21:30:00Z" as "2027-01-04 21:30:00 UTC".
std::string When(const std::string& created) {
    // Only the exact 20-character shape is rearranged; any other text is returned unchanged, so
    // the substr calls stay within the string.
    if (created.size() == 20 && created[10] == 'T' && created[19] == 'Z') {
        return created.substr(0, 10) + " " + created.substr(11, 8) + " UTC";
    }
    return created;
}

// The two faces, loaded once from their files and kept for the life of the process: cairo caches
// fonts by their face, so a face must not go while it may still be cached. (Looking fonts up by
// name through fontconfig leaves its allocations behind.)
struct Fonts {
    cairo_font_face_t* Regular = nullptr;
    cairo_font_face_t* Bold = nullptr;
};

const Fonts& PictureFonts() {
    // A function-local static is initialised once even when threads race to it. The FreeType
    // library is deliberately not released here, since the faces made from it depend on it.
    static const Fonts fonts = [] {
        Fonts loaded;
        FT_Library library = nullptr;
        // A failure leaves null faces instead of throwing; DrawChainPicture tests for them before
        // it draws, and a failed load is not tried again in this process.
        if (FT_Init_FreeType(&library) != 0) return loaded;
        auto load = [library](const char* path) -> cairo_font_face_t* {
            FT_Face face = nullptr;
            if (FT_New_Face(library, path, 0, &face) != 0) return nullptr;
            return cairo_ft_font_face_create_for_ft_face(face, 0);
        };
        loaded.Regular = load(kRegularFont);
        loaded.Bold = load(kBoldFont);
        return loaded;
    }();
    return fonts;
}

// Owns one image surface and the context that draws on it. Copying is deleted because two copies
// would destroy the same cairo objects, and surface_ must stay declared before cr_, since members
// are initialised in that order and the context is created from the surface.
class Canvas {
public:
    Canvas(int width, int height)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)), cr_(cairo_create(surface_)) {}
    ~Canvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // A cairo context keeps its first error and ignores later drawing, so one check after all the
    // drawing is enough.
    bool Ok() const { return cairo_status(cr_) == CAIRO_STATUS_SUCCESS; }

    void Fill(double x, double y, double width, double height, Colour colour, double alpha = 1) {
        cairo_set_source_rgba(cr_, colour.R, colour.G, colour.B, alpha);
        cairo_rectangle(cr_, x, y, width, height);
        cairo_fill(cr_);
    }
    void Line(double x0, double y0, double x1, double y1, Colour colour) {
        cairo_set_source_rgb(cr_, colour.R, colour.G, colour.B);
        cairo_set_line_width(cr_, 1);
        cairo_move_to(cr_, x0, y0);
        cairo_line_to(cr_, x1, y1);
        cairo_stroke(cr_);
    }
    // Text with its baseline at y; x is its left edge, or its centre when centred. Returns its width.
    double Text(const std::string& text, double x, double y, double size, Colour colour, bool bold = false,
                bool centred = false) {
        cairo_set_font_face(cr_, bold ? PictureFonts().Bold : PictureFonts().Regular);
        cairo_set_font_size(cr_, size);
        cairo_text_extents_t extents;
        cairo_text_extents(cr_, text.c_str(), &extents);
        cairo_set_source_rgb(cr_, colour.R, colour.G, colour.B);
        // Half the advance width is taken off to centre: text 40 wide centred at x = 100 starts at
        // 80.
        cairo_move_to(cr_, centred ? x - extents.x_advance / 2 : x, y);
        cairo_show_text(cr_, text.c_str());
        return extents.x_advance;
    }
    bool WritePng(const std::string& path) {
        // Finishes any pending drawing before the surface's pixels are read for the file.
        cairo_surface_flush(surface_);
        return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
    }

private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// Offsets between axis ticks: a power of two that gives at most eight intervals.
uint64_t TickStep(uint64_t size) {
    // The loop stops at the first power of two not below an eighth of the size, rounded up. For
    // 100 GiB an eighth is 12.5 GiB, so the step is 16 GiB and the last tick falls at 96 GiB.
    uint64_t step = 1;
    while (step < size / 8 + (size % 8 != 0)) step *= 2;
    return step;
}

}  // namespace

ChainPicture ChainPictureOf(const Repository& repository, const std::vector<Manifest>& manifests) {
    ChainPicture picture;
    for (const Manifest& manifest : manifests) {
        picture.Volume = manifest.VolumeName;
        // The axis has to fit the largest volume size among the backups, so a volume that changed
        // size still has every range inside the bar. The name is simply the last manifest's.
        picture.VolumeSize = std::max(picture.VolumeSize, manifest.VolumeSize);
        // Kept starts absent and Policy is left empty, so a picture drawn as returned has no keep
        // or remove marks.
        ChainRow row{manifest.Number, manifest.Full, manifest.Created, manifest.BytesCopied(), {}, std::nullopt};
        // The index records its runs in ascending order; zero runs were copied as well (read as zero).
        repository.ForEachRecordedRun(manifest.Number, [&](uint64_t first, uint64_t count, bool) {
            const uint64_t offset = first * manifest.BlockSize;
            // The volume's last block may be partial, so the end is cut to the volume size. With
            // 4096-byte blocks and a 10000-byte volume, a run of blocks 0 to 2 ends at 10000, not
            // 12288.
            const uint64_t end = std::min((first + count) * manifest.BlockSize, manifest.VolumeSize);
            if (end <= offset) return;
            // A run that touches or overlaps the previous range extends it, which relies on the
            // ascending order. With 4096-byte blocks, runs of 2 blocks at 0 and 3 blocks at 2
            // become one range of 20480 bytes. Data and zero runs join as well, since the flag is
            // ignored.
            if (!row.Changed.empty() && row.Changed.back().Offset + row.Changed.back().Length >= offset) {
                ByteRange& last = row.Changed.back();
                last.Length = std::max(last.Offset + last.Length, end) - last.Offset;
            } else {
                row.Changed.push_back({offset, end - offset});
            }
        });
        picture.Rows.push_back(std::move(row));
    }
    return picture;
}

void DrawChainPicture(const ChainPicture& picture, const std::string& path) {
    if (!PictureFonts().Regular || !PictureFonts().Bold) {
        throw AgentError(std::string("cannot load the picture's fonts ") + kRegularFont + " and " + kBoldFont +
                         " (Debian fonts-dejavu-core)");
    }
    // An empty chain still reserves one row's height, used below for the "no backups" text.
    const size_t rows = std::max<size_t>(picture.Rows.size(), 1);
    const bool marks = !picture.Policy.empty();
    const double height = kTitleHeight + (double)rows * (kRowHeight + kRowGap) + kAxisHeight + kLegendHeight + kMargin;
    Canvas canvas((int)kWidth, (int)height);
    canvas.Fill(0, 0, kWidth, height, kBackground);

    const double barLeft = kMargin + kLabelWidth;
    // The bar gives up the marks column only when a policy is set: it spans 324 to 1160 with marks
    // and 324 to 1256 without.
    const double barRight = kWidth - kMargin - (marks ? kMarkWidth : 0);
    const double barWidth = barRight - barLeft;
    // Kept at 1 or more because x() divides by it.
    const uint64_t size = std::max<uint64_t>(picture.VolumeSize, 1);
    auto x = [&](uint64_t offset) { return barLeft + barWidth * (double)offset / (double)size; };

    canvas.Text("Backups of " + (picture.Volume.empty() ? std::string("an empty repository") : picture.Volume), kMargin,
                32, 18, kText, true);
    std::string subtitle = Bytes(picture.VolumeSize) + " volume, " + std::to_string(picture.Rows.size()) +
                           " backup(s); each row shows where on the volume a backup copied";
    if (marks) subtitle += "; marked: what a prune keeping " + picture.Policy + " keeps";
    canvas.Text(subtitle, kMargin, 56, 13, kFaint);

    double top = kTitleHeight;
    for (const ChainRow& row : picture.Rows) {
        // Only a row explicitly marked as not kept is faded; an absent mark draws like a kept one.
        const bool removed = row.Kept && !*row.Kept;
        const double alpha = removed ? 0.4 : 1;
        canvas.Text("#" + std::to_string(row.Number) + "  " + (row.Full ? "full" : "incremental"), kMargin, top + 18, 14,
                    removed ? kFaint : kText, true);
        canvas.Text(When(row.Created) + "  ·  " + Bytes(row.Bytes), kMargin, top + 37, 12, kFaint);
        canvas.Fill(barLeft, top, barWidth, kRowHeight, kUncopied);
        for (const ByteRange& range : row.Changed) {
            const double left = x(range.Offset);
            // A range narrower than a pixel still shows.
            const double width = std::max(1.0, x(range.Offset + range.Length) - left);
            // The ranges are painted over the grey bar, so whatever stays grey was not copied by
            // this backup, and the 0.4 alpha of a removed row lets the grey show through.
            canvas.Fill(left, top, width, kRowHeight, row.Full ? kFull : kIncremental, alpha);
        }
        if (row.Kept) {
            const Colour colour = *row.Kept ? kKept : kRemoved;
            canvas.Fill(barRight + 12, top + 8, kMarkWidth - 12, kRowHeight - 16, colour);
            canvas.Text(*row.Kept ? "keep" : "remove", barRight + 12 + (kMarkWidth - 12) / 2, top + kRowHeight / 2 + 5, 13,
                        kBackground, true, true);
        }
        top += kRowHeight + kRowGap;
    }
    if (picture.Rows.empty()) {
        canvas.Text("no backups", barLeft, top + 26, 14, kFaint);
        top += kRowHeight + kRowGap;
    }

    // The axis: volume offsets.
    canvas.Line(barLeft, top, barRight, top, kText);
    const uint64_t step = TickStep(size);
    for (uint64_t offset = 0; offset <= size; offset += step) {
        canvas.Line(x(offset), top, x(offset), top + 6, kText);
        canvas.Text(offset == 0 ? "0" : Bytes(offset), x(offset), top + 20, 11, kText, false, true);
        // Leaves before the offset would pass the size. The loop condition alone would not do for
        // sizes near the 64-bit limit, where adding the step could wrap to a small offset and go
        // on. The subtraction cannot wrap, as offset is at most size here.
        if (size - offset < step) break;
    }
    // When the size is no multiple of the step, the volume's end gets a tick of its own, without a
    // label that could collide with the last one.
    if (size % step != 0) canvas.Line(x(size), top, x(size), top + 6, kText);
    canvas.Text("offset on the volume", barLeft + barWidth / 2, top + 38, 11, kFaint, false, true);
    top += kAxisHeight;

    // The legend.
    double legend = kMargin;
    // Each item moves the legend position on by 24 for the swatch, the measured text width and a
    // gap of 24, so the items must be added from left to right.
    auto item = [&](Colour colour, const std::string& text) {
        canvas.Fill(legend, top + 8, 18, 14, colour);
        legend += 24 + canvas.Text(text, legend + 24, top + 20, 12, kText) + 24;
    };
    item(kFull, "copied by a full backup");
    item(kIncremental, "copied by an incremental (changed since its parent)");
    item(kUncopied, "not copied: from earlier backups");
    if (marks) {
        item(kKept, "kept");
        item(kRemoved, "removed by the prune");
    }

    // Checked before writing, so a failed drawing does not leave an incomplete picture at the
    // path.
    if (!canvas.Ok()) throw AgentError("cannot draw the picture of the chain");
    if (!canvas.WritePng(path)) throw AgentError("cannot write the PNG " + path);
}

}  // namespace agent
