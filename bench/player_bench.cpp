// A player written against the library's C API, as a media application would be: libavformat
// demuxes and libavcodec decodes a video that the library reads while it downloads (PYRFileRead
// and PYRFileSeek behind a custom I/O context). Prints how long the first decoded frame took from
// the open, and the first frame after a seek, in milliseconds:
//
//   korvo_player_bench URL SEEK_SECONDS           through the library
//   korvo_player_bench --http URL SEEK_SECONDS    libavformat's own HTTP client, for the pairing
//
// Output: "first_frame_ms seek_frame_ms" on one line; exit status 1 with a message on failure.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "KorvoDownloadManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

std::u16string Utf16(const std::string& text) {
    return std::u16string(text.begin(), text.end()); // addresses of the bench are ASCII
}

// libavformat's I/O through one library handle: blocking reads (a read of bytes not there yet
// waits for them, and the download fetches them first) and seeks. A blocking read returns once
// every byte it asks for is there, so each read takes what is there from the position on, and
// waits only for the rest of one chunk when nothing is: the demuxer gets bytes as they arrive, as
// from a socket.
int ReadPacket(void* opaque, uint8_t* buffer, int size) {
    auto file = static_cast<PYRFileHandle>(opaque);
    PYRFileInfo info{};
    uint64_t position = 0;
    if (PYRFileGetInfo(file, &info) != PYR_OK || PYRFileGetPosition(file, &position) != PYR_OK) {
        return AVERROR(EIO);
    }
    if (position >= info.totalSize) {
        return AVERROR_EOF;
    }
    uint64_t want = static_cast<uint64_t>(size);
    if (info.validBytes < info.totalSize && info.chunkSize != 0) {
        uint64_t there = 0;
        PYRGetFileValidBytes(&info, position, want, &there, PYR_VALID_BYTES_CONTIGUOUS);
        const uint64_t chunkRest = info.chunkSize - position % info.chunkSize;
        want = std::min(want, there != 0 ? there : chunkRest);
    }
    uint32_t got = 0;
    const PYRResult r =
        PYRFileRead(file, buffer, static_cast<uint32_t>(want), &got, PYR_READ_BLOCKING);
    if (r != PYR_OK) {
        return AVERROR(EIO);
    }
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto file = static_cast<PYRFileHandle>(opaque);
    if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) {
        PYRFileInfo info{};
        return PYRFileGetInfo(file, &info) == PYR_OK ? static_cast<int64_t>(info.totalSize) : -1;
    }
    whence &= ~AVSEEK_FORCE;
    // The library counts a seek from the end backwards from the end; lseek adds its offset.
    const int origin = whence == SEEK_CUR   ? PYR_SEEK_FROM_CURRENT
                       : whence == SEEK_END ? PYR_SEEK_FROM_END
                                            : PYR_SEEK_FROM_START;
    if (whence == SEEK_END) {
        offset = -offset;
    }
    uint64_t position = 0;
    return PYRFileSeek(file, offset, origin, &position) == PYR_OK ? static_cast<int64_t>(position)
                                                                  : -1;
}

// Reads packets of `stream` until `decoder` gives a frame. False at the end or on an error.
bool DecodeOneFrame(AVFormatContext* format, int stream, AVCodecContext* decoder) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool decoded = false;
    while (!decoded && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(decoder, packet) >= 0) {
            decoded = avcodec_receive_frame(decoder, frame) >= 0;
        }
        av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    return decoded;
}

int Fail(const char* what) {
    std::fprintf(stderr, "korvo_player_bench: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const bool http = argc == 4 && std::strcmp(argv[1], "--http") == 0;
    if (argc != 3 && !http) {
        std::fprintf(stderr, "usage: korvo_player_bench [--http] URL SEEK_SECONDS\n");
        return 2;
    }
    const std::string url = argv[http ? 2 : 1];
    const double seekSeconds = std::atof(argv[http ? 3 : 2]);
    av_log_set_level(AV_LOG_ERROR);

    const auto start = std::chrono::steady_clock::now();
    AVFormatContext* format = avformat_alloc_context();
    PYRFileHandle file = nullptr;
    AVIOContext* io = nullptr;
    if (!http) {
        if (PYRFileOpenURI(Utf16(url).c_str(), &file, PYR_OPEN_BLOCKING) != PYR_OK) {
            return Fail("the library could not open the address");
        }
        constexpr int kIoBuffer = 64 << 10;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
        io = avio_alloc_context(buffer, kIoBuffer, 0, file, ReadPacket, nullptr, Seek);
        format->pb = io;
    }
    const double openedMs = MsSince(start);
    if (avformat_open_input(&format, http ? url.c_str() : nullptr, nullptr, nullptr) < 0) {
        return Fail("libavformat could not open the video");
    }
    const double inputMs = MsSince(start);
    if (avformat_find_stream_info(format, nullptr) < 0) {
        return Fail("libavformat could not read the video's streams");
    }
    const double streamsMs = MsSince(start);
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) {
        return Fail("no video stream");
    }
    const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    if (codec == nullptr ||
        avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) < 0 ||
        avcodec_open2(decoder, codec, nullptr) < 0) {
        return Fail("no decoder");
    }
    if (!DecodeOneFrame(format, stream, decoder)) {
        return Fail("no first frame");
    }
    const double firstMs = MsSince(start);

    const auto seekStart = std::chrono::steady_clock::now();
    const int64_t target = av_rescale_q(static_cast<int64_t>(seekSeconds * AV_TIME_BASE),
                                        AV_TIME_BASE_Q, format->streams[stream]->time_base);
    if (av_seek_frame(format, stream, target, AVSEEK_FLAG_BACKWARD) < 0) {
        return Fail("the seek failed");
    }
    avcodec_flush_buffers(decoder);
    if (!DecodeOneFrame(format, stream, decoder)) {
        return Fail("no frame after the seek");
    }
    const double seekMs = MsSince(seekStart);
    std::printf("%.1f %.1f\n", firstMs, seekMs);
    if (std::getenv("KORVO_PLAYER_STEPS") != nullptr) {
        // Where the first frame's time went: the open, the container's header, its streams.
        std::fprintf(stderr, "open %.1f, header %.1f, streams %.1f, first frame %.1f ms\n",
                     openedMs, inputMs, streamsMs, firstMs);
    }

    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    if (io != nullptr) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    if (file != nullptr) {
        PYRFileClose(file);
    }
    return 0;
}
