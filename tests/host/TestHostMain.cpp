// pill-test-host: drives a helper from the command line as the host would.
//
//   pill-test-host --listen [--port N] [--record SECONDS] [--session-id ID] [--no-system-audio]
//   pill-test-host --spawn BINARY [--record ...] [-- helper arguments...]
//
// Every frame the helper sends is printed as one JSON line on standard output; pings are answered.
// With --record it sends "session.start", waits SECONDS while printing the helper's events, sends
// "session.stop" and exits 0 when both were answered with "ok" true.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "TestHostProcess.h"
#include "TestHostTcpListener.h"

using namespace pill::testhost;

// Does not return, and next() relies on that: it reads argv only when a value really follows the
// option.
static void usage() {
    std::fprintf(stderr,
                 "usage: pill-test-host --listen [--port N] | --spawn BINARY  [--record SECONDS] "
                 "[--session-id ID] [--no-system-audio] [-- helper arguments]\n");
    std::exit(2);
}

int main(int argc, char** argv) {
    bool listen = false;
    std::string binary;
    int port = 50505;
    // A negative value means that --record was not given; zero is a valid length and still starts
    // and stops a session.
    double recordSeconds = -1;
    std::string sessionId = "test-session-1";
    bool systemAudio = true;
    std::vector<std::string> helperArguments;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes an option's value by moving i on, so the loop's own ++i lands on the next option:
        // in "--port 5000 --listen", i goes from 1 to 2 here and then to 3.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--listen") listen = true;
        else if (a == "--spawn") binary = next();
        else if (a == "--port") port = std::atoi(next().c_str());
        else if (a == "--record") recordSeconds = std::atof(next().c_str());
        else if (a == "--session-id") sessionId = next();
        else if (a == "--no-system-audio") systemAudio = false;
        else if (a == "--") {
            for (++i; i < argc; ++i) helperArguments.emplace_back(argv[i]);
        } else usage();
    }
    // Refuses both modes together and neither: with no options this compares false with false,
    // with both it compares true with true.
    if (listen == !binary.empty()) usage();

    std::unique_ptr<TcpListener> listener;
    std::unique_ptr<Connection> tcp;
    std::unique_ptr<Process> process;
    // Only points into tcp or process, so those owners stay in scope for the whole run.
    Connection* link = nullptr;
    if (listen) {
        listener = std::make_unique<TcpListener>(true, port);
        std::fprintf(stderr, "[test-host] listening on 127.0.0.1:%d\n", listener->port());
        tcp = listener->accept(std::chrono::seconds(60));
        if (!tcp) {
            std::fprintf(stderr, "[test-host] no helper connected\n");
            return 1;
        }
        link = tcp.get();
    } else {
        process = std::make_unique<Process>(binary, helperArguments);
        if (!process->started()) {
            std::fprintf(stderr, "[test-host] cannot start %s\n", binary.c_str());
            return 1;
        }
        link = &process->connection();
    }
    link->setAnswerPings(true);

    // Prints every frame as it is taken, until `until` passes or `stop` matches one.
    auto pump = [&](std::chrono::steady_clock::time_point until, const std::function<bool(const Json&)>& stop) {
        while (std::chrono::steady_clock::now() < until) {
            // Waits in slices of at most 200 ms, so that a closed link is noticed soon even when
            // the deadline is far off. closed() is looked at only after a wait that brought no
            // frame, so frames already queued at the close are printed first.
            auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
            auto frame = link->waitFor([](const Json&) { return true; }, std::min(left, Millis(200)));
            if (frame) {
                std::cout << frame->dump() << std::endl;
                // The matching frame has been printed too by now. With an empty `stop` the loop
                // runs until the time is up or the link closes.
                if (stop && stop(*frame)) return std::optional<Json>(frame);
            } else if (link->closed()) {
                break;
            }
        }
        return std::optional<Json>();
    };
    auto responseTo = [](const std::string& id) {
        // The id is captured by copy because the matcher outlives this call. A missing key reads
        // as "" instead of throwing.
        return [id](const Json& m) { return m.value("kind", "") == "response" && m.value("replyTo", "") == id; };
    };

    int status = 0;
    if (recordSeconds >= 0) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        Json start{{"localSessionId", sessionId},
                   {"workspaceId", "test-workspace"},
                   {"userOid", "test-user"},
                   {"startTime", std::chrono::duration_cast<std::chrono::milliseconds>(now).count()},
                   {"systemAudio", systemAudio}};
        auto startId = link->sendRequest("session.start", start);
        auto started = pump(std::chrono::steady_clock::now() + std::chrono::seconds(15), responseTo(startId));
        // No reply, a reply without "ok" and "ok" false all count as failure, but the run goes on,
        // so "session.stop" is still sent.
        if (!started || !started->value("ok", false)) status = 1;
        pump(std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<int64_t>(recordSeconds * 1000)),
             nullptr);
        auto stopId = link->sendRequest("session.stop", Json{{"localSessionId", sessionId}});
        auto stopped = pump(std::chrono::steady_clock::now() + std::chrono::seconds(15), responseTo(stopId));
        if (!stopped || !stopped->value("ok", false)) status = 1;
        // Trailing events (the session's end) arrive right after the reply.
        pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(500), nullptr);
    } else {
        // Without --record only the closing of the link ends the loop; the endless deadline is
        // still waited for in 200 ms slices.
        pump(std::chrono::steady_clock::time_point::max(), nullptr);
    }
    if (process) {
        // The helper's input is ended first, because waitExit() only waits and sends nothing. Its
        // log is printed afterwards, so that it includes what was written while shutting down.
        process->closeStdin();
        auto exited = process->waitExit(std::chrono::seconds(5));
        std::cerr << process->stderrText();
        if (!exited) process->kill(SIGTERM);
    }
    return status;
}
