#pragma once
// One link to a helper as the host sees it: frames are read on a thread of the connection's own and kept
// until a test takes them; pings can be answered and requests of the helper answered automatically.
// Works over a TCP socket (one descriptor) or over a child's pipes (two descriptors).
//
// Thread-safe: any thread may send and wait; the answer hooks run on the reader thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestHostFrames.h"

namespace pill::testhost {

using Json = nlohmann::json;
using Millis = std::chrono::milliseconds;

class Connection {
public:
    // Takes ownership of both descriptors (they may be the same one, for a socket).
    Connection(int readFd, int writeFd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool sendRaw(const std::string& bytes);
    bool send(const Json& message);
    // A full request envelope; returns its id.
    std::string sendRequest(const std::string& name, const std::optional<Json>& payload = std::nullopt);
    void sendEvent(const std::string& name, const std::optional<Json>& payload = std::nullopt);
    void sendPing();
    static Json makeResponse(const std::string& replyTo, bool ok, const std::optional<Json>& payload);

    // Takes the first frame not taken yet that matches, waiting up to `timeout` for it.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match, Millis timeout);
    std::optional<Json> waitForKind(const std::string& kind, Millis timeout);
    std::optional<Json> waitForEvent(const std::string& name, Millis timeout);
    std::optional<Json> waitForResponse(const std::string& requestId, Millis timeout);
    // Waits until `count` frames have arrived in total (taken or not).
    bool waitForCount(size_t count, Millis timeout);
    std::vector<Json> received() const;  // every frame so far, in order
    size_t receivedCount() const;

    // When set, each "ping" is answered with a "pong" at once.
    void setAnswerPings(bool answer);
    // When set, each "request" frame of the helper goes to `responder`; a message it returns is sent.
    void setRequestResponder(std::function<std::optional<Json>(const Json& request)> responder);

    // When false, frames are only counted (for throughput runs); waitFor() then finds nothing new.
    void setKeepFrames(bool keep);

    // The helper closed its side (or the stream broke).
    bool waitClosed(Millis timeout);
    bool closed() const;
    // Bytes that were not a valid frame of a JSON object: a framing bug on the helper's side.
    bool sawBadFrame() const;

    // Ends our writing side (the helper's input ends); reading goes on.
    void closeWrite();
    // Stops reading and closes our reading side (the helper's writes then fail); writing goes on.
    void closeRead();
    // Stops reading but keeps our reading side open: a host that has stopped reading, whose pipe or
    // socket fills up until the helper's writes wait. Writing goes on.
    void stopReading();
    // Reads again after stopReading(), from the next frame on.
    void resumeReading();
    // Closes both sides and stops the reader.
    void close();

private:
    void readLoop();

    int readFd_;
    int writeFd_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::mutex writeMutex_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Json> untaken_;
    std::vector<Json> all_;
    bool closed_ = false;
    bool badFrame_ = false;
    bool answerPings_ = false;
    bool keepFrames_ = true;
    size_t count_ = 0;
    std::function<std::optional<Json>(const Json&)> responder_;
    std::thread reader_;
};

}  // namespace pill::testhost
