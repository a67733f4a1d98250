/*
 * Runs the io_context on its own named thread, kept alive by a work guard until finish().
 */
#include "Services/HostLink/BridgeIoThread.h"

#include <pthread.h>

namespace pill {

BridgeIoThread::BridgeIoThread()
    : work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          asio::make_work_guard(context_))) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "bridge.io");
        context_.run();
    });
}

BridgeIoThread::~BridgeIoThread() { finish(); }

void BridgeIoThread::finish() {
    // The guard goes first, or run() would never return and the join would hang. A second call
    // does nothing.
    work_.reset();
    if (thread_.joinable()) thread_.join();
}

}  // namespace pill
