/* A small C interface over the WebRTC audio-processing module. No WebRTC type crosses it.
 *
 * All frames are 160 mono float samples (10 ms at 16 kHz) in [-1, 1]; a NaN sample is taken as 0 and an
 * infinity as full scale. A handle is used from one thread at a time (its owner's queue); different handles
 * are independent. */
#ifndef NUBO_AEC_H
#define NUBO_AEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nubo_aec_handle nubo_aec_handle;

typedef struct nubo_aec_stats {
    int32_t delay_ms;                     /* -1 when absent */
    double echo_return_loss_enhancement;  /* dB; NaN when absent */
    double echo_return_loss;              /* dB; NaN when absent */
    double divergent_filter_fraction;     /* NaN when absent */
} nubo_aec_stats;

/* The echo canceller of the recording pipeline: AEC3 (not mobile, high-pass enforced, the wide delay
 * search) and the full-band high-pass filter; everything else off. NULL when the processor cannot be built
 * or initialised. */
nubo_aec_handle* nubo_aec_create(void);
void nubo_aec_destroy(nubo_aec_handle* handle);
int nubo_aec_analyze_render(nubo_aec_handle* handle, const float* frame160);
int nubo_aec_process_capture(nubo_aec_handle* handle, float* frame160);
void nubo_aec_get_stats(const nubo_aec_handle* handle, nubo_aec_stats* out);
/* How many samples late a processed capture frame hands its samples back: the first frames open with
 * that much silence, and the last samples given stay inside until more frames follow. Fixed by the
 * configuration (the echo canceller's and the noise suppressor's framing); 0 for a NULL handle. */
int nubo_aec_latency_samples(const nubo_aec_handle* handle);

/* Other processors over the same module, for the stages that need another configuration: the
 * microphone's voice processing (echo canceller against the device's own output plus automatic gain
 * control) and the noise suppressor that stands in for the system's sound isolation. Use the same
 * analyze/process/stats functions with them. */
typedef enum nubo_aec_ns_level {
    NUBO_AEC_NS_OFF = 0,
    NUBO_AEC_NS_LOW = 1,
    NUBO_AEC_NS_MODERATE = 2,
    NUBO_AEC_NS_HIGH = 3,
    NUBO_AEC_NS_VERY_HIGH = 4
} nubo_aec_ns_level;

/* How the echo canceller searches for the echo's delay. The library's own search runs five matched
 * filters over the signals decimated by 4 and finds echoes up to about half a second behind their
 * reference. The wide search runs six over the signals decimated by 8: under a third of the work, which
 * was the largest part of the canceller's cost, and echoes about 100 ms further behind (a Bluetooth
 * speaker's latency on top of the recorder's own offset). */
typedef enum nubo_aec_delay_search {
    NUBO_AEC_DELAY_SEARCH_LIBRARY = 0,
    NUBO_AEC_DELAY_SEARCH_WIDE = 1
} nubo_aec_delay_search;
typedef struct nubo_aec_options {
    int echo_canceller;   /* nonzero: AEC3 on (not mobile) */
    int high_pass;        /* nonzero: full-band high-pass filter on */
    int gain_control;     /* nonzero: automatic gain control (AGC2, adaptive digital) on, from 0 dB up to 12 dB */
    nubo_aec_ns_level noise_suppression;
    int delay_search; /* a nubo_aec_delay_search, for the echo canceller; any other value fails the creation */
} nubo_aec_options;

nubo_aec_handle* nubo_aec_create_with(const nubo_aec_options* options);

#ifdef __cplusplus
}
#endif

#endif
