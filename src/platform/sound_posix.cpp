// Completion sound on POSIX systems: the embedded WAVE played through ALSA when
// the program was built with it; silence otherwise.
#include "platform/platform.h"

#include <cstddef>

#include "platform/wave.h"

extern const unsigned char FINISH_WAV[];
extern const std::size_t FINISH_WAV_SIZE;

#if defined(SECTORSMITH_HAVE_ALSA)

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <time.h>

namespace platform {

namespace {

// Playback gives up this long after the sound should have ended.
constexpr std::chrono::milliseconds kPlaybackSlack{500};
// Latency asked of the device, in microseconds.
constexpr unsigned kLatencyUs = 100000;
// Longest single wait for the device.
constexpr int kWaitStepMs = 50;

// ALSA writes its own diagnostics to standard error (for instance when there is
// no sound card); the run goes on without them.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, kWaitStepMs));
}

// The device is opened non-blocking and every wait is bounded, so a stalled or
// missing device never holds the program longer than the sound itself.
void Play(const WaveSound& sound) {
    snd_lib_error_set_handler(QuietAlsa);
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return;
    const snd_pcm_format_t format = sound.bits_per_sample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
    if (snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, sound.channels, sound.sample_rate, 1,
                           kLatencyUs) == 0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(sound.DurationMs()) + kPlaybackSlack;
        const size_t frames = sound.Frames();
        size_t done = 0;
        while (done < frames && Clock::now() < deadline) {
            const snd_pcm_sframes_t put =
                snd_pcm_writei(pcm, sound.samples + done * sound.FrameBytes(), frames - done);
            if (put == -EAGAIN) {
                snd_pcm_wait(pcm, MsUntil(deadline));
            } else if (put < 0) {
                if (snd_pcm_recover(pcm, static_cast<int>(put), 1) < 0) break;
            } else {
                done += static_cast<size_t>(put);
            }
        }
        if (done == frames) {
            snd_pcm_drain(pcm);  // non-blocking: starts draining
            while (snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING && Clock::now() < deadline) {
                snd_pcm_wait(pcm, MsUntil(deadline));
                const struct timespec step {0, 10 * 1000 * 1000};
                nanosleep(&step, nullptr);
            }
        }
        snd_pcm_drop(pcm);
    }
    snd_pcm_close(pcm);
    snd_config_update_free_global();
}

}  // namespace

void PlayFinishSound() {
    WaveSound sound;
    if (ParseWave(FINISH_WAV, FINISH_WAV_SIZE, sound)) Play(sound);
}

}  // namespace platform

#else

namespace platform {

void PlayFinishSound() {}

}  // namespace platform

#endif
