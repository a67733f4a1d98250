/*
 * Plays the host's end of a framed JSON link for tests, over one socket or two separate
 * descriptors. A reader thread cuts incoming bytes into frames, parses them, answers pings and
 * requests if set to, and counts and stores the messages for test threads waiting on a condition
 * variable. mutex_ guards the messages, flags and responder; writeMutex_ serialises writing and
 * closing. A wake pipe gets the reader out of poll(), so that it can be joined before its
 * descriptor is closed.
 */
#include "TestHostConnection.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pill::testhost {

namespace {
std::string nextId() {
    // Shared by all connections and threads, since a reader thread makes ids for pongs while a
    // test sends.
    static std::atomic<uint64_t> counter{1};
    return "HOST-" + std::to_string(counter++);
}
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
bool isSocket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}
}  // namespace

Connection::Connection(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
    // Started last, because readLoop() polls the wake pipe made above.
    reader_ = std::thread([this] { readLoop(); });
}

Connection::~Connection() {
    close();
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

bool Connection::sendRaw(const std::string& bytes) {
    // Held for the whole frame: the reader thread's answers and a test's own sends would otherwise
    // mix their bytes.
    std::lock_guard<std::mutex> g(writeMutex_);
    if (writeFd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // send() works on sockets alone. On a pipe whose reader has gone, write() raises SIGPIPE
        // unless the process ignores it.
        ssize_t n = isSocket(writeFd_) ? ::send(writeFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                                       : ::write(writeFd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Connection::send(const Json& message) { return sendRaw(encodeFrame(message)); }

std::string Connection::sendRequest(const std::string& name, const std::optional<Json>& payload) {
    std::string id = nextId();
    Json message{{"v", 1}, {"id", id}, {"ts", nowMs()}, {"kind", "request"}, {"name", name}};
    if (payload) message["payload"] = *payload;
    // The result is dropped: an id comes back even when nothing was sent, and a wait for its
    // response then times out.
    send(message);
    return id;
}

void Connection::sendEvent(const std::string& name, const std::optional<Json>& payload) {
    Json message{{"v", 1}, {"id", nextId()}, {"ts", nowMs()}, {"kind", "event"}, {"name", name}};
    if (payload) message["payload"] = *payload;
    send(message);
}

void Connection::sendPing() { send(Json{{"v", 1}, {"id", nextId()}, {"ts", nowMs()}, {"kind", "ping"}}); }

Json Connection::makeResponse(const std::string& replyTo, bool ok, const std::optional<Json>& payload) {
    Json message{{"v", 1}, {"id", nextId()}, {"ts", nowMs()}, {"kind", "response"}, {"replyTo", replyTo}, {"ok", ok}};
    if (payload) message["payload"] = *payload;
    return message;
}

// Takes the oldest matching message out of untaken_, so no later wait sees it again; messages that
// do not match stay for other waits. match runs with mutex_ held and must not call methods that
// lock it.
std::optional<Json> Connection::waitFor(const std::function<bool(const Json&)>& match, Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t checked = 0;
    while (true) {
        for (size_t i = checked; i < untaken_.size(); ++i) {
            if (match(untaken_[i])) {
                Json found = std::move(untaken_[i]);
                untaken_.erase(untaken_.begin() + static_cast<std::ptrdiff_t>(i));
                return found;
            }
        }
        // With three messages checked and a fourth arriving, the next pass starts at index 3. A
        // timeout ends the wait only if nothing has arrived since this scan.
        checked = untaken_.size();
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && untaken_.size() == checked) {
            return std::nullopt;
        }
    }
}

std::optional<Json> Connection::waitForKind(const std::string& kind, Millis timeout) {
    return waitFor([&](const Json& m) { return m.value("kind", "") == kind; }, timeout);
}

std::optional<Json> Connection::waitForEvent(const std::string& name, Millis timeout) {
    return waitFor([&](const Json& m) { return m.value("kind", "") == "event" && m.value("name", "") == name; },
                   timeout);
}

std::optional<Json> Connection::waitForResponse(const std::string& requestId, Millis timeout) {
    return waitFor(
        [&](const Json& m) { return m.value("kind", "") == "response" && m.value("replyTo", "") == requestId; },
        timeout);
}

bool Connection::waitForCount(size_t count, Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The end of the stream wakes it early: waiting for 5 with 3 received gives false at once.
    return cv_.wait_for(lock, timeout, [&] { return count_ >= count || closed_; }) && count_ >= count;
}

std::vector<Json> Connection::received() const {
    std::lock_guard<std::mutex> g(mutex_);
    return all_;
}

size_t Connection::receivedCount() const {
    std::lock_guard<std::mutex> g(mutex_);
    return count_;
}

void Connection::setAnswerPings(bool answer) {
    std::lock_guard<std::mutex> g(mutex_);
    answerPings_ = answer;
}

// readLoop() calls the responder on the reader thread with mutex_ held, so it must not call a
// method here that locks mutex_ or joins that thread. An empty result sends no answer.
void Connection::setRequestResponder(std::function<std::optional<Json>(const Json&)> responder) {
    std::lock_guard<std::mutex> g(mutex_);
    responder_ = std::move(responder);
}

void Connection::setKeepFrames(bool keep) {
    std::lock_guard<std::mutex> g(mutex_);
    keepFrames_ = keep;
}

bool Connection::waitClosed(Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

bool Connection::closed() const {
    std::lock_guard<std::mutex> g(mutex_);
    return closed_;
}

bool Connection::sawBadFrame() const {
    std::lock_guard<std::mutex> g(mutex_);
    return badFrame_;
}

void Connection::closeWrite() {
    std::lock_guard<std::mutex> g(writeMutex_);
    if (writeFd_ < 0) return;
    // On a shared descriptor only the sending half ends, so reading goes on. Once writeFd_ is -1
    // the two differ, and a later close() releases the socket through readFd_.
    if (writeFd_ == readFd_) {
        ::shutdown(writeFd_, SHUT_WR);
    } else {
        ::close(writeFd_);
    }
    writeFd_ = -1;
}

// The wake byte stays in the pipe, because readLoop() returns without reading it; resumeReading()
// must take it out or the new thread would stop at once.
void Connection::stopReading() {
    if (reader_.joinable()) {
        const char wake = 1;
        if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, &wake, 1);
        reader_.join();
    }
}

void Connection::resumeReading() {
    if (reader_.joinable() || readFd_ < 0) return;
    char wake = 0;
    if (wakeRead_ >= 0) (void)!::read(wakeRead_, &wake, 1);  // the one stopReading() wrote
    reader_ = std::thread([this] { readLoop(); });
}

void Connection::closeRead() {
    stopReading();
    // Locked only after the join: the reader may be inside send(), which needs writeMutex_ to
    // finish.
    std::lock_guard<std::mutex> g(writeMutex_);
    if (readFd_ >= 0 && readFd_ != writeFd_) ::close(readFd_);
    if (readFd_ == writeFd_ && readFd_ >= 0) ::shutdown(readFd_, SHUT_RD);
    if (readFd_ != writeFd_) readFd_ = -1;
}

void Connection::close() {
    if (reader_.joinable()) {
        const char wake = 1;
        if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, &wake, 1);
        reader_.join();
    }
    std::lock_guard<std::mutex> g(writeMutex_);
    if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
    if (readFd_ >= 0) ::close(readFd_);
    else if (writeFd_ >= 0 && writeFd_ == readFd_) ::close(writeFd_);
    writeFd_ = -1;
    readFd_ = -1;
}

void Connection::readLoop() {
    FrameCollector collector;
    char buffer[65536];
    while (true) {
        pollfd fds[2] = {{readFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Returns without setting closed_, which stands for a stream that ended or failed, not for
        // a reader told to stop. Without a wake event, readFd_ must be what woke poll(), a hangup
        // included.
        if (fds[1].revents) return;
        ssize_t n = ::read(readFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        collector.add(buffer, static_cast<size_t>(n));
        while (auto body = collector.nextBody()) {
            Json message = Json::parse(*body, nullptr, false);
            // Filled under mutex_ but sent after its release, so a write that blocks does not hold
            // up the waiting tests.
            std::optional<Json> answer;
            {
                std::lock_guard<std::mutex> g(mutex_);
                if (message.is_discarded() || !message.is_object()) {
                    badFrame_ = true;
                    continue;
                }
                const std::string kind = message.value("kind", "");
                if (kind == "ping" && answerPings_) {
                    answer = Json{{"v", 1}, {"id", nextId()}, {"ts", nowMs()}, {"kind", "pong"}};
                } else if (kind == "request" && responder_) {
                    answer = responder_(message);
                }
                // Counted even when frames are not kept: waitForCount() still works then, while
                // waitFor() finds nothing new.
                ++count_;
                if (keepFrames_) {
                    all_.push_back(message);
                    untaken_.push_back(std::move(message));
                }
            }
            cv_.notify_all();
            if (answer) send(*answer);
        }
        if (collector.broken()) {
            std::lock_guard<std::mutex> g(mutex_);
            badFrame_ = true;
        }
    }
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
    cv_.notify_all();
}

}  // namespace pill::testhost
