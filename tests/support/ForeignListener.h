#pragma once
// A TCP listener owned by another user: a forked child that becomes `nobody`, listens on the given port
// (of 127.0.0.1 unless told another IPv4 address), accepts every connection and counts the bytes that
// arrive on them, until it is told to let go of the port. Only a process running as root can start one
// (available() says so).
//
// Thread contract: one owner thread. The child uses nothing but system calls, as a child forked from a
// process with threads must.
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <sys/types.h>

namespace pill::test {

class ForeignListener {
public:
    struct Tally {
        uint64_t connections = 0;
        uint64_t bytes = 0;
    };
    static constexpr uid_t kNobody = 65534;

    static bool available();
    // `address` in host byte order; INADDR_ANY listens on every address of the machine.
    explicit ForeignListener(int port, uint32_t address = INADDR_LOOPBACK);
    ~ForeignListener();  // kills a child still running
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    // The child listens on the port as nobody.
    bool listening() const { return listening_; }
    // Closes the port and reports what the child saw; nothing if it could not tell.
    std::optional<Tally> letGo();

private:
    pid_t pid_ = -1;
    int control_ = -1;  // closing it tells the child to let go
    int report_ = -1;   // the child writes "listening", then its tally
    bool listening_ = false;
};

}  // namespace pill::test
