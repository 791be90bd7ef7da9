#include "mp3.h"

#include <dlfcn.h>
#include <lame/lame.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

// The entry points of the library, bound once per process.
struct Lame {
  decltype(&lame_init) init;
  decltype(&lame_set_in_samplerate) setInRate;
  decltype(&lame_set_out_samplerate) setOutRate;
  decltype(&lame_set_num_channels) setChannels;
  decltype(&lame_set_mode) setMode;
  decltype(&lame_set_VBR) setVbr;
  decltype(&lame_set_brate) setBitRate;
  decltype(&lame_set_quality) setQuality;
  decltype(&lame_set_bWriteVbrTag) setWriteVbrTag;
  decltype(&lame_set_write_id3tag_automatic) setWriteId3Auto;
  decltype(&lame_init_params) initParams;
  decltype(&lame_encode_buffer) encode;
  decltype(&lame_encode_buffer_interleaved) encodeInterleaved;
  decltype(&lame_encode_flush) flush;
  decltype(&lame_close) close;
};

Lame lame;
// Samples (frames for stereo) handed to the encoder in one call.
constexpr uint32_t kSlice = 16384;
bool lameReady = false;
std::once_flag lameOnce;
std::string lamePath = KOVA_MULTIARCH_LIBDIR "/libmp3lame.so.0";
// The library fills process-wide tables while it sets an encoder up; set-ups
// take turns, encoding runs in parallel.
std::mutex setupGuard;

template <typename T>
bool Bind(void* lib, const char* name, T& fn) {
  fn = reinterpret_cast<T>(dlsym(lib, name));
  return fn != nullptr;
}

void LoadLame() {
  void* lib = dlopen(lamePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return;
  bool ok = Bind(lib, "lame_init", lame.init) &&
            Bind(lib, "lame_set_in_samplerate", lame.setInRate) &&
            Bind(lib, "lame_set_out_samplerate", lame.setOutRate) &&
            Bind(lib, "lame_set_num_channels", lame.setChannels) &&
            Bind(lib, "lame_set_mode", lame.setMode) && Bind(lib, "lame_set_VBR", lame.setVbr) &&
            Bind(lib, "lame_set_brate", lame.setBitRate) &&
            Bind(lib, "lame_set_quality", lame.setQuality) &&
            Bind(lib, "lame_set_bWriteVbrTag", lame.setWriteVbrTag) &&
            Bind(lib, "lame_set_write_id3tag_automatic", lame.setWriteId3Auto) &&
            Bind(lib, "lame_init_params", lame.initParams) &&
            Bind(lib, "lame_encode_buffer", lame.encode) &&
            Bind(lib, "lame_encode_buffer_interleaved", lame.encodeInterleaved) &&
            Bind(lib, "lame_encode_flush", lame.flush) && Bind(lib, "lame_close", lame.close);
  if (!ok) {
    dlclose(lib);
    return;
  }
  lameReady = true;  // the library stays loaded for the life of the process
}

struct LameCloser {
  void operator()(lame_global_flags* gf) const { lame.close(gf); }
};

int SampleRateHz(int rateByte) {
  switch (rateByte) {
    case 11: return 11025;
    case 22: return 22050;
    case 44: return 44100;
    default: return rateByte * 1000;
  }
}

bool IsMpegRate(int hz) {
  switch (hz) {
    case 8000: case 11025: case 12000: case 16000: case 22050:
    case 24000: case 32000: case 44100: case 48000: return true;
    default: return false;
  }
}

}  // namespace

uint8_t* EncodeMp3(const int16_t* pcm, SoundFormat format, uint32_t samples, uint32_t* bytes) {
  if (bytes) *bytes = 0;
  int encoding = SoundFormatEncoding(format);
  if (!pcm || samples == 0) return nullptr;
  if (encoding != SOUND_PCM16 && encoding != SOUND_PCM16_STEREO) return nullptr;
  // lame counts in int; its output bound below must fit as well.
  if (samples > 0x40000000u / 2) return nullptr;
  std::call_once(lameOnce, LoadLame);
  if (!lameReady) return nullptr;

  std::unique_lock<std::mutex> setup(setupGuard);
  std::unique_ptr<lame_global_flags, LameCloser> gf(lame.init());
  if (!gf) return nullptr;
  bool stereo = encoding == SOUND_PCM16_STEREO;
  int hz = SampleRateHz(SoundFormatRate(format));
  lame.setInRate(gf.get(), hz);
  // Keep the rate when the stream can carry it; else let the encoder choose.
  if (IsMpegRate(hz)) lame.setOutRate(gf.get(), hz);
  lame.setChannels(gf.get(), stereo ? 2 : 1);
  lame.setMode(gf.get(), stereo ? JOINT_STEREO : MONO);
  lame.setVbr(gf.get(), vbr_off);
  lame.setBitRate(gf.get(), stereo ? 64 : 32);   // speech: 32 kbit/s a channel
  lame.setQuality(gf.get(), 7);
  lame.setWriteVbrTag(gf.get(), 0);              // no Xing/Info frame
  lame.setWriteId3Auto(gf.get(), 0);             // no ID3 tags
  if (lame.initParams(gf.get()) < 0) return nullptr;
  setup.unlock();

  // The encoder's documented worst case: 1.25 x samples + 7200 bytes.
  uint32_t capacity = samples + samples / 4 + 7200;
  auto* out = static_cast<uint8_t*>(malloc(capacity));
  if (!out) return nullptr;
  // Fed a slice at a time: given the whole message at once, the library
  // first copies all of it into float buffers of its own (four times the
  // samples' size), and encodes at half the speed of slices that stay in the
  // cache. The stream is the same either way.
  int n = 0;
  for (uint32_t done = 0; done < samples && n >= 0;) {
    uint32_t take = std::min<uint32_t>(kSlice, samples - done);
    int room = int(capacity - uint32_t(n));
    int coded = stereo ? lame.encodeInterleaved(gf.get(), const_cast<short*>(pcm) + size_t(done) * 2, int(take),
                                                out + n, room)
                       : lame.encode(gf.get(), pcm + done, nullptr, int(take), out + n, room);
    n = coded < 0 ? coded : n + coded;
    done += take;
  }
  int tail = n >= 0 ? lame.flush(gf.get(), out + n, int(capacity - uint32_t(n))) : -1;
  if (n < 0 || tail < 0 || n + tail == 0) {
    free(out);
    return nullptr;
  }
  uint32_t length = uint32_t(n + tail);
  if (bytes) *bytes = length;
  return out;
}

void Mp3SetLibraryPath(const char* path) { lamePath = path ? path : ""; }
