#pragma once
// One thread running an asio io_context for the host link's TCP connections. The connections' own
// operations and completions run there; the link moves every result onto its queue.
//
// finish() (or the destructor) lets the context run out of work and joins the thread: cancel every
// connection first. Never call it from the io thread itself.
#include <memory>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace pill {

class BridgeIoThread {
public:
    BridgeIoThread();
    ~BridgeIoThread();
    BridgeIoThread(const BridgeIoThread&) = delete;
    BridgeIoThread& operator=(const BridgeIoThread&) = delete;

    asio::io_context& context() { return context_; }
    void finish();

private:
    asio::io_context context_{1};
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

}  // namespace pill
