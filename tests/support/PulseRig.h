#pragma once
// A private PulseAudio daemon for one test process (tests/rig/pulse-rig.sh), its devices and players.
//
// The daemon has its own runtime folder and socket in a temp folder, so test executables run side by side
// (ctest -j) and never touch a user's session; it is stopped by the destructor, and by the rig's watcher
// when the test process dies. While a PulseRig lives, PULSE_SERVER points this process (and the players
// it starts) at the daemon. Devices: the default sink "speakers"; microphones "mic" ("Rig Microphone",
// the default source, fed through the sink "mic-feed"), "mic2" ("Rig Second Microphone", "mic2-feed") and
// "stereo-mic" ("Rig Stereo Microphone", two channels, "stereo-mic-feed"). One rig per test suite is
// enough (SetUpTestSuite); methods are for the test's main thread.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"

namespace pill::test {

class PulseRig {
public:
    // Starts the daemon; throws std::runtime_error with the rig's output when it cannot.
    PulseRig();
    ~PulseRig();
    PulseRig(const PulseRig&) = delete;
    PulseRig& operator=(const PulseRig&) = delete;

    const std::string& server() const { return server_; }
    // A server address that refuses this client (wrong cookie): access denied.
    std::string deniedServer() const;
    pid_t daemonPid() const;
    const std::filesystem::path& folder() const { return dir_.path(); }

    // Starts the daemon afresh on the same address (after it was stopped or killed), with its devices.
    void restart();

    // Runs pactl against the daemon; returns its exit status and, if asked, its output.
    int pactl(const std::string& arguments, std::string* output = nullptr) const;
    // How many record streams of clients the daemon has (the rig's own microphones have none).
    int clientRecordStreams() const;
    // The sources, by name, that the record streams called `mediaName` record, in the server's order.
    std::vector<std::string> recordStreamSources(const std::string& mediaName) const;
    // The daemon drops this process's connections whose client is called `clientName` and stays up: to
    // the client this looks like a server restarted behind socket activation, which takes a new connection
    // at once. Returns how many it dropped, once they are gone from the daemon's list.
    int dropClients(const std::string& clientName) const;
    // The index of the first loaded module whose arguments contain `argument` ("sink_name=speakers");
    // empty when none does.
    std::string module(const std::string& argument) const;
    // Leaves "speakers" the only output, as on a computer with one: the microphones and their feeds go,
    // and "tone-mic" (a 440 Hz tone, the default source) is the microphone. For a
    // rig of a test's own.
    void speakersAlone() const;
    void unplug(const std::string& microphone) const;
    void plug(const std::string& microphone) const;
    // A room echo: what the speakers play reaches "mic" `gainDb` quieter, about 150 ms later (the speakers'
    // monitor looped into "mic-feed"); off removes it.
    void setEcho(bool on, double gainDb = -10) const;

    // Plays a WAV file into a sink with paplay; the player is stopped (killed) when destroyed.
    class Player {
    public:
        explicit Player(pid_t pid) : pid_(pid) {}
        ~Player();
        Player(Player&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
        Player(const Player&) = delete;
        Player& operator=(const Player&) = delete;
        // Waits at most `timeoutMs` for the end of the file; true when it ended normally.
        bool wait(int timeoutMs);

    private:
        pid_t pid_;
    };
    Player play(const std::string& sink, const std::string& wavPath) const;

    // Whether the daemon can run here at all (pulseaudio installed); tests skip otherwise.
    static bool available();

private:
    TempDir dir_;
    std::string server_;
    std::string previousServer_;
    bool hadPreviousServer_ = false;
};

}  // namespace pill::test
