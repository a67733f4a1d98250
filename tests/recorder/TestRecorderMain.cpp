// pill-test-recorder: records from the audio server PULSE_SERVER names until it is killed, as another
// application would.
//
//   pill-test-recorder [--device=SOURCE] [--property=KEY=VALUE]... [--corked] [--from-child]
//
// --property sets a property of the client (and so of its stream); --corked connects the stream corked;
// --from-child records from a child process running this same executable while this process only waits
// (the child ends with it). Prints "recording <pid>" on standard output once the stream is ready.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string device;
    std::vector<std::pair<std::string, std::string>> properties;
    bool corked = false;
    bool fromChild = false;
};

void onRead(pa_stream* stream, size_t, void*) {
    const void* data = nullptr;
    size_t size = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
        pa_stream_drop(stream);
    }
}

void onStreamState(pa_stream* stream, void* userdata) {
    auto* loop = static_cast<pa_mainloop*>(userdata);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            std::printf("recording %d\n", int(getpid()));
            std::fflush(stdout);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            pa_mainloop_quit(loop, 1);
            break;
        default:
            break;
    }
}

struct Recorder {
    const Options* options;
    pa_mainloop* loop;
    pa_stream* stream = nullptr;
};

void onContextState(pa_context* context, void* userdata) {
    auto* r = static_cast<Recorder*>(userdata);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        pa_mainloop_quit(r->loop, 1);
        return;
    }
    if (state != PA_CONTEXT_READY || r->stream) return;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    r->stream = pa_stream_new(context, "recording", &spec, nullptr);
    pa_stream_set_state_callback(r->stream, onStreamState, r->loop);
    pa_stream_set_read_callback(r->stream, onRead, nullptr);
    const pa_stream_flags_t flags = r->options->corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
    if (pa_stream_connect_record(r->stream, r->options->device.empty() ? nullptr : r->options->device.c_str(), nullptr,
                                 flags) < 0) {
        pa_mainloop_quit(r->loop, 1);
    }
}

int record(const Options& options) {
    pa_mainloop* loop = pa_mainloop_new();
    pa_proplist* props = pa_proplist_new();
    for (const auto& [key, value] : options.properties) pa_proplist_sets(props, key.c_str(), value.c_str());
    pa_context* context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), nullptr, props);
    pa_proplist_free(props);
    Recorder recorder{&options, loop};
    pa_context_set_state_callback(context, onContextState, &recorder);
    int result = 1;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) pa_mainloop_run(loop, &result);
    // Lost its server: free everything, so a sanitizer build reports nothing.
    if (recorder.stream) pa_stream_unref(recorder.stream);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--device=", 0) == 0) {
            options.device = a.substr(9);
        } else if (a.rfind("--property=", 0) == 0) {
            const auto kv = a.substr(11);
            const auto eq = kv.find('=');
            if (eq == std::string::npos) return 2;
            options.properties.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a == "--corked") {
            options.corked = true;
        } else if (a == "--from-child") {
            options.fromChild = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (!options.fromChild) return record(options);
    // No thread exists yet, so the child may go on without exec: it runs this same executable.
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1) _exit(1);
        _exit(record(options));
    }
    signal(SIGTERM, [](int) { _exit(0); });
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
