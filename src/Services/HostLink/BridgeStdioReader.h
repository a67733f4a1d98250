#pragma once
// Reads the host link's input descriptor on a dedicated thread and hands each chunk on.
//
// A blocking reader because the input may be anything the parent gave the helper as standard input:
// a pipe, a socket, a terminal, a regular file or /dev/null (epoll refuses the last two). The thread
// waits in poll() on the input and on a private wake pipe, so stop() ends it at once without touching
// the input, which the reader never closes.
//
// Thread contract: onBytes and onEnd run on the reader's thread (the owner moves them to its queue);
// onEnd is called once, when the input ends or cannot be read, and nothing is called after it. stop()
// and the destructor may be called from any thread but the reader's own (from inside onBytes or onEnd
// they would deadlock); after they return no handler runs.
#include <functional>
#include <string>
#include <thread>

#include "Platform/UniqueFd.h"

namespace pill {

class BridgeStdioReader {
public:
    BridgeStdioReader(int inputFd, std::function<void(std::string bytes)> onBytes, std::function<void()> onEnd);
    ~BridgeStdioReader();
    BridgeStdioReader(const BridgeStdioReader&) = delete;
    BridgeStdioReader& operator=(const BridgeStdioReader&) = delete;

    void stop();

private:
    void run();

    const int inputFd_;
    std::function<void(std::string)> onBytes_;
    std::function<void()> onEnd_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::thread thread_;
};

}  // namespace pill
