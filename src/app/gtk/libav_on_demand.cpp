// libav on demand for the application. The application links none of libavcodec,
// libavformat, libavutil, libswscale and libswresample: each libav function that the
// media code calls is defined here and, at its first call in the process, the libraries
// are opened and every function is looked up once. Until a video is probed, decoded or
// exported nothing of libav (and of the hundred libraries it pulls in: codecs, network
// and crypto libraries, their constructors) is loaded, which keeps an idle application
// about 10 MB smaller and its start-up shorter.
//
// A libav function that the media code begins to use must be added to the list below:
// the application then fails to link until it is. The tools, tests and benchmarks link
// libav directly and do not use this file.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <vector>

#include "app/gtk/libraries_on_demand.h"

namespace {

// One list of every forwarded symbol. X expands it twice below, once into indices and once into
// names, so each function's index and the position of its name always match. Each name here also
// needs an extern "C" wrapper of the same name below.
#define KVN_LIBAV_FUNCTIONS(X)       \
  X(av_audio_fifo_alloc)             \
  X(av_audio_fifo_free)              \
  X(av_audio_fifo_read)              \
  X(av_audio_fifo_size)              \
  X(av_audio_fifo_write)             \
  X(av_buffer_create)                \
  X(av_channel_layout_compare)       \
  X(av_channel_layout_copy)          \
  X(av_channel_layout_default)       \
  X(av_channel_layout_uninit)        \
  X(av_dict_free)                    \
  X(av_dict_set)                     \
  X(av_frame_alloc)                  \
  X(av_frame_free)                   \
  X(av_frame_get_buffer)             \
  X(av_frame_make_writable)          \
  X(av_frame_ref)                    \
  X(av_frame_unref)                  \
  X(av_free)                         \
  X(av_freep)                        \
  X(av_image_check_size)             \
  X(av_interleaved_write_frame)      \
  X(av_malloc)                       \
  X(av_mallocz)                      \
  X(av_new_packet)                   \
  X(av_opt_set)                      \
  X(av_opt_set_int)                  \
  X(av_packet_alloc)                 \
  X(av_packet_free)                  \
  X(av_packet_rescale_ts)            \
  X(av_packet_unref)                 \
  X(av_read_frame)                   \
  X(av_rescale_q)                    \
  X(av_rescale_q_rnd)                \
  X(av_strerror)                     \
  X(av_write_trailer)                \
  X(avcodec_alloc_context3)          \
  X(avcodec_find_decoder)            \
  X(avcodec_find_encoder_by_name)    \
  X(avcodec_flush_buffers)           \
  X(avcodec_free_context)            \
  X(avcodec_open2)                   \
  X(avcodec_parameters_from_context) \
  X(avcodec_parameters_to_context)   \
  X(avcodec_receive_frame)           \
  X(avcodec_receive_packet)          \
  X(avcodec_send_frame)              \
  X(avcodec_send_packet)             \
  X(avformat_alloc_context)          \
  X(avformat_alloc_output_context2)  \
  X(avformat_close_input)            \
  X(avformat_find_stream_info)       \
  X(avformat_free_context)           \
  X(avformat_new_stream)             \
  X(avformat_open_input)             \
  X(avformat_seek_file)              \
  X(avformat_write_header)           \
  X(avio_alloc_context)              \
  X(avio_closep)                     \
  X(avio_context_free)               \
  X(avio_open)                       \
  X(swr_alloc_set_opts2)             \
  X(swr_convert)                     \
  X(swr_free)                        \
  X(swr_get_delay)                   \
  X(swr_get_out_samples)             \
  X(swr_init)                        \
  X(sws_alloc_context)               \
  X(sws_freeContext)                 \
  X(sws_getCachedContext)            \
  X(sws_getCoefficients)             \
  X(sws_getContext)                  \
  X(sws_init_context)                \
  X(sws_scale)                       \
  X(sws_scale_frame)                 \
  X(sws_setColorspaceDetails)

// k_<name> is each function's position in the list, and kFunctionCount follows the last entry, so
// it equals the number of entries, 76.
enum : size_t {
// Expands each entry to an enumerator, for example k_av_free.
#define X(name) k_##name,
  KVN_LIBAV_FUNCTIONS(X)
#undef X
      kFunctionCount
};

// The same names as strings, in list order, handed to the loader; entry k_av_free, for example, is
// "av_free".
constexpr const char* kFunctionNames[] = {
#define X(name) #name,
    KVN_LIBAV_FUNCTIONS(X)
#undef X
};

// Two steps make the preprocessor expand the version macro to its number before # turns it into
// text; KVN_STR2 alone would stringise the macro's name.
#define KVN_STR2(x) #x
#define KVN_STR(x) KVN_STR2(x)

// Opened by the first call from any thread; the others wait for it. The libraries go by
// the major versions the media code was compiled against.
const std::vector<void*>& functions() {
  // A function-local static is initialised exactly once, even when first calls race, and
  // concurrent callers block until it is done. Each soname is built from the major version in the
  // header the code was compiled with, such as libavutil.so. followed by LIBAVUTIL_VERSION_MAJOR.
  // The vector is read by the k_ indices, so its order must follow kFunctionNames.
  static const std::vector<void*> f = KVNOpenLibrariesOnDemand(
      "libav",
      {"libavutil.so." KVN_STR(LIBAVUTIL_VERSION_MAJOR), "libavcodec.so." KVN_STR(LIBAVCODEC_VERSION_MAJOR),
       "libavformat.so." KVN_STR(LIBAVFORMAT_VERSION_MAJOR), "libswscale.so." KVN_STR(LIBSWSCALE_VERSION_MAJOR),
       "libswresample.so." KVN_STR(LIBSWRESAMPLE_VERSION_MAJOR)},
      kFunctionNames, kFunctionCount);
  return f;
}

}  // namespace

// Casts the looked-up address to the exact pointer type of the libav declaration, so each
// forwarding call below is checked against the header's signature. Because every use goes through
// functions(), the first call of any wrapper triggers the loading.
#define KVN_LIBAV(name) reinterpret_cast<decltype(&::name)>(functions()[k_##name])

extern "C" {

// Each wrapper repeats the header's signature and forwards its arguments unchanged, returning
// whatever the loaded function returns. Defining these under the libav names with C linkage is
// what lets the media code's calls resolve to them at link time.
AVAudioFifo* av_audio_fifo_alloc(enum AVSampleFormat sample_fmt, int channels, int nb_samples) {
  return KVN_LIBAV(av_audio_fifo_alloc)(sample_fmt, channels, nb_samples);
}
void av_audio_fifo_free(AVAudioFifo* af) { KVN_LIBAV(av_audio_fifo_free)(af); }
int av_audio_fifo_read(AVAudioFifo* af, void** data, int nb_samples) {
  return KVN_LIBAV(av_audio_fifo_read)(af, data, nb_samples);
}
int av_audio_fifo_size(AVAudioFifo* af) { return KVN_LIBAV(av_audio_fifo_size)(af); }
int av_audio_fifo_write(AVAudioFifo* af, void** data, int nb_samples) {
  return KVN_LIBAV(av_audio_fifo_write)(af, data, nb_samples);
}
// The free callback and opaque pointer pass through untouched, and the loaded library calls the
// callback directly.
AVBufferRef* av_buffer_create(uint8_t* data, size_t size, void (*free)(void* opaque, uint8_t* data), void* opaque,
                              int flags) {
  return KVN_LIBAV(av_buffer_create)(data, size, free, opaque, flags);
}
int av_channel_layout_compare(const AVChannelLayout* chl, const AVChannelLayout* chl1) {
  return KVN_LIBAV(av_channel_layout_compare)(chl, chl1);
}
int av_channel_layout_copy(AVChannelLayout* dst, const AVChannelLayout* src) {
  return KVN_LIBAV(av_channel_layout_copy)(dst, src);
}
void av_channel_layout_default(AVChannelLayout* ch_layout, int nb_channels) {
  KVN_LIBAV(av_channel_layout_default)(ch_layout, nb_channels);
}
void av_channel_layout_uninit(AVChannelLayout* channel_layout) { KVN_LIBAV(av_channel_layout_uninit)(channel_layout); }
void av_dict_free(AVDictionary** m) { KVN_LIBAV(av_dict_free)(m); }
int av_dict_set(AVDictionary** pm, const char* key, const char* value, int flags) {
  return KVN_LIBAV(av_dict_set)(pm, key, value, flags);
}
// Even a call with no arguments goes through functions(), so a frame allocation alone loads all
// five libraries.
AVFrame* av_frame_alloc(void) { return KVN_LIBAV(av_frame_alloc)(); }
// Pointer-to-pointer arguments, as here and in av_dict_free, are passed through, so the library
// itself clears the caller's pointer.
void av_frame_free(AVFrame** frame) { KVN_LIBAV(av_frame_free)(frame); }
int av_frame_get_buffer(AVFrame* frame, int align) { return KVN_LIBAV(av_frame_get_buffer)(frame, align); }
int av_frame_make_writable(AVFrame* frame) { return KVN_LIBAV(av_frame_make_writable)(frame); }
int av_frame_ref(AVFrame* dst, const AVFrame* src) { return KVN_LIBAV(av_frame_ref)(dst, src); }
void av_frame_unref(AVFrame* frame) { KVN_LIBAV(av_frame_unref)(frame); }
void av_free(void* ptr) { KVN_LIBAV(av_free)(ptr); }
// As in libav, ptr is the address of the pointer to free, not the block itself; it is forwarded as
// given.
void av_freep(void* ptr) { KVN_LIBAV(av_freep)(ptr); }
int av_image_check_size(unsigned int w, unsigned int h, int log_offset, void* log_ctx) {
  return KVN_LIBAV(av_image_check_size)(w, h, log_offset, log_ctx);
}
int av_interleaved_write_frame(AVFormatContext* s, AVPacket* pkt) {
  return KVN_LIBAV(av_interleaved_write_frame)(s, pkt);
}
void* av_malloc(size_t size) { return KVN_LIBAV(av_malloc)(size); }
void* av_mallocz(size_t size) { return KVN_LIBAV(av_mallocz)(size); }
int av_new_packet(AVPacket* pkt, int size) { return KVN_LIBAV(av_new_packet)(pkt, size); }
int av_opt_set(void* obj, const char* name, const char* val, int search_flags) {
  return KVN_LIBAV(av_opt_set)(obj, name, val, search_flags);
}
int av_opt_set_int(void* obj, const char* name, int64_t val, int search_flags) {
  return KVN_LIBAV(av_opt_set_int)(obj, name, val, search_flags);
}
AVPacket* av_packet_alloc(void) { return KVN_LIBAV(av_packet_alloc)(); }
void av_packet_free(AVPacket** pkt) { KVN_LIBAV(av_packet_free)(pkt); }
void av_packet_rescale_ts(AVPacket* pkt, AVRational tb_src, AVRational tb_dst) {
  KVN_LIBAV(av_packet_rescale_ts)(pkt, tb_src, tb_dst);
}
void av_packet_unref(AVPacket* pkt) { KVN_LIBAV(av_packet_unref)(pkt); }
int av_read_frame(AVFormatContext* s, AVPacket* pkt) { return KVN_LIBAV(av_read_frame)(s, pkt); }
// AVRational arguments are passed by value, exactly as declared, so the struct layout must match
// the loaded library's headers.
int64_t av_rescale_q(int64_t a, AVRational bq, AVRational cq) { return KVN_LIBAV(av_rescale_q)(a, bq, cq); }
int64_t av_rescale_q_rnd(int64_t a, AVRational bq, AVRational cq, enum AVRounding rnd) {
  return KVN_LIBAV(av_rescale_q_rnd)(a, bq, cq, rnd);
}
int av_strerror(int errnum, char* errbuf, size_t errbuf_size) {
  return KVN_LIBAV(av_strerror)(errnum, errbuf, errbuf_size);
}
int av_write_trailer(AVFormatContext* s) { return KVN_LIBAV(av_write_trailer)(s); }
AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) { return KVN_LIBAV(avcodec_alloc_context3)(codec); }
// The returned codec pointer comes from the loaded library and is handed back unchanged.
const AVCodec* avcodec_find_decoder(enum AVCodecID id) { return KVN_LIBAV(avcodec_find_decoder)(id); }
const AVCodec* avcodec_find_encoder_by_name(const char* name) { return KVN_LIBAV(avcodec_find_encoder_by_name)(name); }
void avcodec_flush_buffers(AVCodecContext* avctx) { KVN_LIBAV(avcodec_flush_buffers)(avctx); }
void avcodec_free_context(AVCodecContext** avctx) { KVN_LIBAV(avcodec_free_context)(avctx); }
int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
  return KVN_LIBAV(avcodec_open2)(avctx, codec, options);
}
int avcodec_parameters_from_context(AVCodecParameters* par, const AVCodecContext* codec) {
  return KVN_LIBAV(avcodec_parameters_from_context)(par, codec);
}
int avcodec_parameters_to_context(AVCodecContext* codec, const AVCodecParameters* par) {
  return KVN_LIBAV(avcodec_parameters_to_context)(codec, par);
}
int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame) {
  return KVN_LIBAV(avcodec_receive_frame)(avctx, frame);
}
int avcodec_receive_packet(AVCodecContext* avctx, AVPacket* avpkt) {
  return KVN_LIBAV(avcodec_receive_packet)(avctx, avpkt);
}
int avcodec_send_frame(AVCodecContext* avctx, const AVFrame* frame) {
  return KVN_LIBAV(avcodec_send_frame)(avctx, frame);
}
int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt) {
  return KVN_LIBAV(avcodec_send_packet)(avctx, avpkt);
}
AVFormatContext* avformat_alloc_context(void) { return KVN_LIBAV(avformat_alloc_context)(); }
int avformat_alloc_output_context2(AVFormatContext** ctx, const AVOutputFormat* oformat, const char* format_name,
                                   const char* filename) {
  return KVN_LIBAV(avformat_alloc_output_context2)(ctx, oformat, format_name, filename);
}
void avformat_close_input(AVFormatContext** s) { KVN_LIBAV(avformat_close_input)(s); }
int avformat_find_stream_info(AVFormatContext* ic, AVDictionary** options) {
  return KVN_LIBAV(avformat_find_stream_info)(ic, options);
}
void avformat_free_context(AVFormatContext* s) { KVN_LIBAV(avformat_free_context)(s); }
AVStream* avformat_new_stream(AVFormatContext* s, const AVCodec* c) { return KVN_LIBAV(avformat_new_stream)(s, c); }
// The caller's context pointer, URL, format and options are all forwarded; any allocation the
// library makes through ps reaches the caller directly.
int avformat_open_input(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options) {
  return KVN_LIBAV(avformat_open_input)(ps, url, fmt, options);
}
int avformat_seek_file(AVFormatContext* s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags) {
  return KVN_LIBAV(avformat_seek_file)(s, stream_index, min_ts, ts, max_ts, flags);
}
int avformat_write_header(AVFormatContext* s, AVDictionary** options) {
  return KVN_LIBAV(avformat_write_header)(s, options);
}
// The read, write and seek callbacks go to the library as given, and it calls them later without
// passing through this file.
AVIOContext* avio_alloc_context(unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                                int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                                int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                                int64_t (*seek)(void* opaque, int64_t offset, int whence)) {
  return KVN_LIBAV(avio_alloc_context)(buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek);
}
int avio_closep(AVIOContext** s) { return KVN_LIBAV(avio_closep)(s); }
void avio_context_free(AVIOContext** s) { KVN_LIBAV(avio_context_free)(s); }
int avio_open(AVIOContext** s, const char* url, int flags) { return KVN_LIBAV(avio_open)(s, url, flags); }
// All nine arguments are forwarded in declaration order, including both channel layouts by
// pointer.
int swr_alloc_set_opts2(struct SwrContext** ps, AVChannelLayout* out_ch_layout, enum AVSampleFormat out_sample_fmt,
                        int out_sample_rate, AVChannelLayout* in_ch_layout, enum AVSampleFormat in_sample_fmt,
                        int in_sample_rate, int log_offset, void* log_ctx) {
  return KVN_LIBAV(swr_alloc_set_opts2)(ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt,
                                        in_sample_rate, log_offset, log_ctx);
}
int swr_convert(struct SwrContext* s, uint8_t** out, int out_count, const uint8_t** in, int in_count) {
  return KVN_LIBAV(swr_convert)(s, out, out_count, in, in_count);
}
void swr_free(struct SwrContext** s) { KVN_LIBAV(swr_free)(s); }
int64_t swr_get_delay(struct SwrContext* s, int64_t base) { return KVN_LIBAV(swr_get_delay)(s, base); }
int swr_get_out_samples(struct SwrContext* s, int in_samples) { return KVN_LIBAV(swr_get_out_samples)(s, in_samples); }
int swr_init(struct SwrContext* s) { return KVN_LIBAV(swr_init)(s); }
struct SwsContext* sws_alloc_context(void) {
  return KVN_LIBAV(sws_alloc_context)();
}
void sws_freeContext(struct SwsContext* swsContext) { KVN_LIBAV(sws_freeContext)(swsContext); }
// Forwards the context and all ten scaling parameters in order; the returned context is whatever
// the library gives back.
struct SwsContext* sws_getCachedContext(struct SwsContext* context, int srcW, int srcH, enum AVPixelFormat srcFormat,
                                        int dstW, int dstH, enum AVPixelFormat dstFormat, int flags,
                                        SwsFilter* srcFilter, SwsFilter* dstFilter, const double* param) {
  return KVN_LIBAV(sws_getCachedContext)(context, srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter,
                                         dstFilter, param);
}
const int* sws_getCoefficients(int colorspace) { return KVN_LIBAV(sws_getCoefficients)(colorspace); }
// Same parameters as sws_getCachedContext without the existing context, forwarded in order.
struct SwsContext* sws_getContext(int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH,
                                  enum AVPixelFormat dstFormat, int flags, SwsFilter* srcFilter, SwsFilter* dstFilter,
                                  const double* param) {
  return KVN_LIBAV(sws_getContext)(srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param);
}
int sws_init_context(struct SwsContext* sws_context, SwsFilter* srcFilter, SwsFilter* dstFilter) {
  return KVN_LIBAV(sws_init_context)(sws_context, srcFilter, dstFilter);
}
// The array parameters are really pointers, so the slice and stride arrays reach the library
// without copying.
int sws_scale(struct SwsContext* c, const uint8_t* const srcSlice[], const int srcStride[], int srcSliceY,
              int srcSliceH, uint8_t* const dst[], const int dstStride[]) {
  return KVN_LIBAV(sws_scale)(c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride);
}
int sws_scale_frame(struct SwsContext* c, AVFrame* dst, const AVFrame* src) {
  return KVN_LIBAV(sws_scale_frame)(c, dst, src);
}
// inv_table and table decay to pointers as well; their four-element sizes are documentation only
// and are not checked here.
int sws_setColorspaceDetails(struct SwsContext* c, const int inv_table[4], int srcRange, const int table[4],
                             int dstRange, int brightness, int contrast, int saturation) {
  return KVN_LIBAV(sws_setColorspaceDetails)(c, inv_table, srcRange, table, dstRange, brightness, contrast, saturation);
}

}  // extern "C"
