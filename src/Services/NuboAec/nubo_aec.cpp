// The C shim over WebRTC's audio-processing module. Every WebRTC type stays in this file.
#include "Services/NuboAec/nubo_aec.h"

#include <cmath>
#include <limits>
#include <new>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"
#include "Services/SampleConversion.h"

namespace {

constexpr int kSampleRateHz = 16000;
constexpr size_t kChannels = 1;

webrtc::AudioProcessing::Config::NoiseSuppression::Level nsLevel(nubo_aec_ns_level level) {
    using Level = webrtc::AudioProcessing::Config::NoiseSuppression::Level;
    switch (level) {
    case NUBO_AEC_NS_LOW: return Level::kLow;
    case NUBO_AEC_NS_HIGH: return Level::kHigh;
    case NUBO_AEC_NS_VERY_HIGH: return Level::kVeryHigh;
    case NUBO_AEC_NS_MODERATE:
    case NUBO_AEC_NS_OFF:
    default: return Level::kModerate;
    }
}

// The library's defaults with every stage off, then what the options ask for. The echo canceller is
// never in mobile mode and always enforces its high-pass filtering.
webrtc::AudioProcessing::Config configFor(const nubo_aec_options& options) {
    webrtc::AudioProcessing::Config config;
    config.pipeline.maximum_internal_processing_rate = 48000;
    config.pipeline.multi_channel_render = false;
    config.pipeline.multi_channel_capture = false;
    config.pre_amplifier.enabled = false;
    config.capture_level_adjustment.enabled = false;
    config.transient_suppression.enabled = false;
    config.gain_controller1.enabled = false;
    config.gain_controller1.analog_gain_controller.enabled = false;

    config.echo_canceller.enabled = options.echo_canceller != 0;
    config.echo_canceller.mobile_mode = false;
    config.echo_canceller.enforce_high_pass_filtering = true;

    config.high_pass_filter.enabled = options.high_pass != 0;
    config.high_pass_filter.apply_in_full_band = true;

    config.gain_controller2.enabled = options.gain_control != 0;
    config.gain_controller2.adaptive_digital.enabled = options.gain_control != 0;
    // The gain control comes after the echo canceller and takes what is left of a far end's echo for quiet
    // speech: with the library's limits (from 8 dB, climbing by 3 dB a second up to 30 dB) it lifted that
    // residue back over the recorder's speech floor while the far end talked alone, and the near end's
    // next words came in at the climbed gain, their peaks flattened at full scale by its limiter until
    // the gain had come down again. Yet the recorder's microphone gate, at its strictest, measures the
    // voice-processed microphone before its own leveller against a fixed level, so this gain is all a quiet
    // talker gets there: at 6 dB a talker at -45 dBFS lost most of their short answers, at 10 dB still
    // one. From 0 dB up to 12 dB keeps them, leaves a residue at least 9 dB under the speech floor, and an
    // ordinary answer's peaks under full scale; at 15 dB the limiter starts flattening them again.
    config.gain_controller2.adaptive_digital.initial_gain_db = 0.0f;
    config.gain_controller2.adaptive_digital.max_gain_db = 12.0f;

    config.noise_suppression.enabled = options.noise_suppression != NUBO_AEC_NS_OFF;
    config.noise_suppression.level = nsLevel(options.noise_suppression);
    return config;
}

// AEC3's own configuration for the wide delay search; everything else stays the library's default.
webrtc::EchoCanceller3Config wideDelaySearch() {
    webrtc::EchoCanceller3Config config;
    config.delay.down_sampling_factor = 8;
    config.delay.num_filters = 6;
    return config;
}

// As measured: the echo canceller re-frames the capture into 64-sample blocks and hands it back 128 samples
// late, the noise suppressor's overlapping windows 96; the other stages add nothing. An echo-control factory
// puts the echo canceller in whether or not the configuration asks for it.
int latencyFor(const nubo_aec_options& options) {
    const bool echoCanceller = options.echo_canceller != 0 || options.delay_search == NUBO_AEC_DELAY_SEARCH_WIDE;
    return (echoCanceller ? 128 : 0) + (options.noise_suppression != NUBO_AEC_NS_OFF ? 96 : 0);
}

void clearStats(nubo_aec_stats* out) {
    out->delay_ms = -1;
    out->echo_return_loss_enhancement = std::numeric_limits<double>::quiet_NaN();
    out->echo_return_loss = std::numeric_limits<double>::quiet_NaN();
    out->divergent_filter_fraction = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

struct nubo_aec_handle {
    rtc::scoped_refptr<webrtc::AudioProcessing> processor;
    webrtc::StreamConfig stream_config{kSampleRateHz, kChannels};
    nubo_aec_stats last_stats{};
    int latency_samples = 0;
};

extern "C" {

nubo_aec_handle* nubo_aec_create_with(const nubo_aec_options* options) {
    if (options == nullptr) return nullptr;
    // The library would otherwise write its own diagnostics to standard error, between our log lines.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);

    webrtc::AudioProcessingBuilder builder;
    builder.SetConfig(configFor(*options));
    switch (options->delay_search) {
    case NUBO_AEC_DELAY_SEARCH_LIBRARY: break;
    case NUBO_AEC_DELAY_SEARCH_WIDE:
        builder.SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(wideDelaySearch()));
        break;
    default: return nullptr;
    }
    rtc::scoped_refptr<webrtc::AudioProcessing> processor = builder.Create();
    if (!processor) return nullptr;

    auto* handle = new (std::nothrow) nubo_aec_handle;
    if (handle == nullptr) return nullptr;
    handle->processor = processor;
    clearStats(&handle->last_stats);
    handle->latency_samples = latencyFor(*options);

    webrtc::ProcessingConfig processing;
    for (auto& stream : processing.streams) stream = handle->stream_config;
    if (handle->processor->Initialize(processing) != webrtc::AudioProcessing::kNoError) {
        delete handle;  // releases the processor
        return nullptr;
    }
    return handle;
}

nubo_aec_handle* nubo_aec_create(void) {
    const nubo_aec_options options{/*echo_canceller=*/1, /*high_pass=*/1, /*gain_control=*/0, NUBO_AEC_NS_OFF,
                                   NUBO_AEC_DELAY_SEARCH_WIDE};
    return nubo_aec_create_with(&options);
}

void nubo_aec_destroy(nubo_aec_handle* handle) { delete handle; }

int nubo_aec_analyze_render(nubo_aec_handle* handle, const float* frame160) {
    if (handle == nullptr || frame160 == nullptr) return webrtc::AudioProcessing::kNullPointerError;
    // The library clamps infinities but lets NaN through: one leaves the canceller's output NaN for good,
    // and with the gain control on, a check of the library's aborts the process.
    float frame[160];
    for (int i = 0; i < 160; ++i) frame[i] = pill::finiteUnit(frame160[i]);
    const float* src[1] = {frame};
    // The render output is not used; WebRTC still wants somewhere to put it.
    float scratch[160];
    float* dest[1] = {scratch};
    return handle->processor->ProcessReverseStream(src, handle->stream_config, handle->stream_config, dest);
}

int nubo_aec_process_capture(nubo_aec_handle* handle, float* frame160) {
    if (handle == nullptr || frame160 == nullptr) return webrtc::AudioProcessing::kNullPointerError;
    for (int i = 0; i < 160; ++i) frame160[i] = pill::finiteUnit(frame160[i]);  // as in the render
    // The caller pairs the streams itself; the canceller estimates what delay remains.
    handle->processor->set_stream_delay_ms(0);
    float* channels[1] = {frame160};
    const int result =
        handle->processor->ProcessStream(channels, handle->stream_config, handle->stream_config, channels);

    const webrtc::AudioProcessingStats stats = handle->processor->GetStatistics(/*has_remote_tracks=*/true);
    clearStats(&handle->last_stats);
    if (stats.delay_ms) handle->last_stats.delay_ms = *stats.delay_ms;
    if (stats.echo_return_loss_enhancement)
        handle->last_stats.echo_return_loss_enhancement = *stats.echo_return_loss_enhancement;
    if (stats.echo_return_loss) handle->last_stats.echo_return_loss = *stats.echo_return_loss;
    if (stats.divergent_filter_fraction)
        handle->last_stats.divergent_filter_fraction = *stats.divergent_filter_fraction;
    return result;
}

void nubo_aec_get_stats(const nubo_aec_handle* handle, nubo_aec_stats* out) {
    if (out == nullptr) return;
    if (handle == nullptr) {
        clearStats(out);
        return;
    }
    *out = handle->last_stats;
}

int nubo_aec_latency_samples(const nubo_aec_handle* handle) {
    return handle == nullptr ? 0 : handle->latency_samples;
}

}  // extern "C"
