// PNG heat map of the blocks each backup copied.
#include "agent/heat_map.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "agent/block_reader.h"

namespace agent {

namespace {

// libpng reports a failure by a long jump back here: this frame holds nothing that a jump could
// leave half-done.
bool EncodePng(png_structp png, png_infop info, FILE* file, const uint8_t* pixels, size_t width, size_t height) {
    // setjmp returns 0 when called directly and non-zero when libpng jumps back, so an error in a
    // call below ends in this return.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (size_t row = 0; row < height; ++row) png_write_row(png, const_cast<uint8_t*>(pixels + row * width * 3));
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

void WriteHeatMap(const Repository& repository, const std::vector<Manifest>& backups, const std::string& path,
                  size_t maxWidth) {
    // Starting at 1 keeps the divisions below defined when there are no backups or their volumes
    // have no blocks.
    uint64_t volumeBlocks = 1;
    for (const Manifest& manifest : backups) volumeBlocks = std::max(volumeBlocks, manifest.VolumeBlocks());
    // The picture is no wider than the volume has blocks, so each pixel stands for at least one.
    const size_t width = (size_t)std::min<uint64_t>(volumeBlocks, std::max<size_t>(maxWidth, 1));
    const size_t height = std::max<size_t>(backups.size(), 1);
    // Copied share per pixel, then colours: unchanged dark blue, changed from orange to red.
    std::vector<uint8_t> pixels(width * height * 3);
    for (size_t row = 0; row < backups.size(); ++row) {
        std::vector<uint32_t> copied(width, 0);
        repository.ForEachRecordedRun(backups[row].Number, [&](uint64_t first, uint64_t count, bool) {
            // With 10 blocks on 4 pixels, block 2 lands on 8 / 10 = 0 and block 3 on 12 / 10 = 1.
            // The index stays below width as long as block is below volumeBlocks.
            for (uint64_t block = first; block < first + count; ++block) ++copied[(size_t)(block * width / volumeBlocks)];
        });
        for (size_t x = 0; x < width; ++x) {
            // Rounding up inverts the mapping above and gives the blocks that fall on pixel x.
            // With 10 blocks on 4 pixels, x = 1 has first = 13 / 4 = 3 and last = 23 / 4 = 5, so
            // it covers blocks 3 and 4.
            const uint64_t first = (x * volumeBlocks + width - 1) / width;
            const uint64_t last = ((x + 1) * volumeBlocks + width - 1) / width;
            const double share = last > first ? (double)copied[x] / (double)(last - first) : 0;
            uint8_t* pixel = &pixels[(row * width + x) * 3];
            if (copied[x] == 0) {
                pixel[0] = 20, pixel[1] = 30, pixel[2] = 70;
            } else {
                // Green falls from 200 to 20 as the share grows; half the blocks copied gives 110.
                // The clamp holds it at 20 if a block is counted more than once.
                pixel[0] = 255, pixel[1] = (uint8_t)(200 - 180 * std::min(share, 1.0)), pixel[2] = 40;
            }
        }
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) throw AgentError("cannot create " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const bool written = info != nullptr && EncodePng(png, info, file.get(), pixels.data(), width, height);
    // Freed before the throw below, so libpng's structures are released on success and failure
    // alike.
    png_destroy_write_struct(&png, &info);
    if (!written) throw AgentError("cannot write the PNG " + path);
}

}  // namespace agent
