// A stand-in for the helper in standard-input/output mode until the application core exists: it sets the
// descriptors up the way the helper does, runs the link, and ends through its normal path (exit code 0)
// when the link reports that the parent has gone.
//
//   probe.echo request    -> ok with the request's payload
//   probe.ask event       -> the probe sends its own request "marlet.getStatus" (2500 ms) and logs
//                            "probe: status reply <payload or none>" to standard error
//   any other event       -> event "probe.seen" {"name": <name>}
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "Platform/BrokenPipe.h"
#include "Services/HelperLog.h"
#include "Services/HostLink/NativeBridgeClient.h"

int main() {
    pill::ignoreBrokenPipeSignal();
    // Frames travel on the standard output the process started with; every printed line goes to
    // standard error from here on.
    const int linkInput = ::dup(STDIN_FILENO);
    const int linkOutput = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    pill::HelperLog::write("launching with bridge=stdio");

    std::mutex mutex;
    std::condition_variable cv;
    bool terminate = false;
    pill::NativeBridgeClient::Options options;
    options.onParentLoss = [&] {
        std::lock_guard<std::mutex> g(mutex);
        terminate = true;
        cv.notify_all();
    };
    {
        pill::NativeBridgeClient client(linkInput, linkOutput, options);
        client.onRequest = [](const std::string& name, const nlohmann::json& payload,
                              pill::NativeBridgeClient::ReplyFunction reply) {
            if (name == "probe.echo") {
                reply(pill::BridgeRequestReply::ok(payload));
            } else {
                reply(pill::BridgeRequestReply::error("REQUEST_UNHANDLED", "No handler for request: " + name));
            }
        };
        client.onEvent = [&client](const std::string& name, const nlohmann::json&) {
            if (name == "probe.ask") {
                client.request("marlet.getStatus", std::nullopt, 2500, [](std::optional<nlohmann::json> reply) {
                    pill::HelperLog::write("probe: status reply " + (reply ? reply->dump() : std::string("none")));
                });
            } else {
                client.postEvent("probe.seen", nlohmann::json{{"name", name}});
            }
        };
        client.start();
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return terminate; });
        lock.unlock();
        client.stop();
    }
    pill::HelperLog::write("probe: terminated normally");
    return 0;
}
