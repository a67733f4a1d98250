#pragma once
// One TCP connection of the host link, over asio: the stand-in for the platform connection object the
// link was designed around. It reports its state (preparing, ready, failed with the error's text,
// cancelled), receives 1 to 65,536 bytes per request, and sends whole frames one after the other: a
// frame queued before the connection is ready goes out once it is, and only one write is ever in flight,
// so frames never interleave.
//
// Thread contract: every public method may be called from any thread; each one posts its work to the io
// thread, where all the connection's state lives and every handler is called. After cancel() the state
// handler is called once more with `cancelled` and nothing else is reported.
//
// A peer on this machine is checked before the connection counts as ready: unless the kernel lists the
// listening end's socket under our own uid, the connection fails without a byte read or written. A
// loopback peer must be listed; a peer at another address that is not listed is on another machine.
#include <array>
#include <cstdint>
#include <deque>
#include <vector>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace pill {

class BridgeTcpConnection : public std::enable_shared_from_this<BridgeTcpConnection> {
public:
    enum class State { preparing, ready, failed, cancelled };
    using StateHandler = std::function<void(State state, const std::string& error)>;
    // (bytes, end of stream, error text): exactly one of the three is set.
    using ReceiveHandler =
        std::function<void(std::string bytes, bool endOfStream, std::optional<std::string> error)>;
    // Called only when a queued frame failed to go out.
    using SendErrorHandler = std::function<void(const std::string& error)>;

    static constexpr size_t kMaxReceiveBytes = 65536;

    static std::shared_ptr<BridgeTcpConnection> create(asio::io_context& context, std::string host,
                                                       uint16_t port, StateHandler onState,
                                                       SendErrorHandler onSendError);
    BridgeTcpConnection(const BridgeTcpConnection&) = delete;
    BridgeTcpConnection& operator=(const BridgeTcpConnection&) = delete;

    void start();
    // One receive at a time: ask again after the handler ran.
    void receive(ReceiveHandler handler);
    void send(std::string frame);
    // Calls `done` on the connection's thread once every frame sent so far has been written (or the
    // connection is gone).
    void whenFlushed(std::function<void()> done);
    void cancel();

private:
    BridgeTcpConnection(asio::io_context& context, std::string host, uint16_t port, StateHandler onState,
                        SendErrorHandler onSendError);
    void fail(const std::error_code& error);
    // Why the connected peer is not to be talked to, or nothing: a listening end on this machine must
    // belong to our own user (the kernel's socket table names its owner).
    std::optional<std::string> refusalOfPeer() const;
    void writeNext();

    asio::io_context& context_;
    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;
    const std::string host_;
    const uint16_t port_;
    StateHandler onState_;
    SendErrorHandler onSendError_;
    // Io-thread state.
    bool ready_ = false;
    bool finished_ = false;   // failed or cancelled: no more state reports but `cancelled`
    bool cancelled_ = false;
    bool writing_ = false;
    std::deque<std::string> outgoing_;
    std::vector<std::function<void()>> flushWaiters_;
    void notifyFlushed();
    std::array<char, kMaxReceiveBytes> readBuffer_{};
};

}  // namespace pill
