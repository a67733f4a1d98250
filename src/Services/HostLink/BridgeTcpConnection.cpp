/*
 * Resolves a host name, connects to it, checks which user owns a peer on this machine, and then
 * carries bytes both ways. The public calls only post lambdas to the io context, and each lambda
 * holds a shared pointer to the connection, so the object outlives its pending work. Control runs
 * from start() through resolve, connect and the owner check to ready, which releases the queued
 * frames. From then on each finished write starts the next one. The finished and cancelled flags
 * are tested again in each completion handler, because cancel() can run between any two steps.
 */
#include "Services/HostLink/BridgeTcpConnection.h"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <unistd.h>

#include "Platform/TcpSocketTable.h"

namespace pill {

namespace {

TcpSocketAddress socketAddress(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return TcpSocketAddress::ipv4(address.to_v4().to_bytes(), endpoint.port());
    return TcpSocketAddress::ipv6(address.to_v6().to_bytes(), endpoint.port());
}

// An IPv4 loopback address may arrive in mapped form, such as ::ffff:127.0.0.1. The plain IPv6
// test accepts only ::1, so the mapped address is unwrapped and tested as IPv4.
bool isLoopback(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

}  // namespace

std::optional<std::string> BridgeTcpConnection::refusalOfPeer() const {
    std::error_code error;
    const auto remote = socket_.remote_endpoint(error);
    if (error) return "cannot read the peer's address: " + error.message();
    const auto local = socket_.local_endpoint(error);
    if (error) return "cannot read the connection's own address: " + error.message();
    // The peer's socket is the one whose local end is our remote end and whose remote end is ours. Any
    // address of this machine, not only loopback, can lead to a listener of another user; a peer on
    // another machine is in no table here, and its owner cannot be known.
    const TcpSocketAddress peer = socketAddress(remote);
    const auto owner = TcpSocketTable::owner(peer, socketAddress(local));
    const uid_t ours = ::geteuid();
    if (!owner && !isLoopback(remote.address())) return std::nullopt;
    if (!owner) return "listening end at " + peer.text() + " has no owner in the kernel's socket table; refused";
    if (*owner != ours) {
        return "listening end at " + peer.text() + " belongs to uid " + std::to_string(*owner) + ", not to uid " +
               std::to_string(ours) + "; refused";
    }
    return std::nullopt;
}

std::shared_ptr<BridgeTcpConnection> BridgeTcpConnection::create(asio::io_context& context, std::string host,
                                                                 uint16_t port, StateHandler onState,
                                                                 SendErrorHandler onSendError) {
    // The constructor is private, so std::make_shared could not call it. The object must be held
    // by a shared_ptr because the public calls use shared_from_this().
    return std::shared_ptr<BridgeTcpConnection>(
        new BridgeTcpConnection(context, std::move(host), port, std::move(onState), std::move(onSendError)));
}

BridgeTcpConnection::BridgeTcpConnection(asio::io_context& context, std::string host, uint16_t port,
                                         StateHandler onState, SendErrorHandler onSendError)
    : context_(context),
      resolver_(context),
      socket_(context),
      host_(std::move(host)),
      port_(port),
      onState_(std::move(onState)),
      onSendError_(std::move(onSendError)) {}

void BridgeTcpConnection::start() {
    asio::post(context_, [self = shared_from_this()] {
        if (self->finished_) return;
        self->onState_(State::preparing, {});
        self->resolver_.async_resolve(
            self->host_, std::to_string(self->port_),
            [self](const std::error_code& error, const asio::ip::tcp::resolver::results_type& endpoints) {
                if (self->finished_) return;
                if (error) return self->fail(error);
                // Tries the resolved endpoints in turn until one accepts, so the owner check below
                // sees only the one that connected.
                asio::async_connect(self->socket_, endpoints,
                                    [self](const std::error_code& connectError, const asio::ip::tcp::endpoint&) {
                                        if (self->finished_) return;
                                        if (connectError) return self->fail(connectError);
                                        // Before any byte is read or written: a local listener of
                                        // another user is not our host.
                                        if (auto refusal = self->refusalOfPeer()) {
                                            // ready_ stays false here, so frames queued before the
                                            // refusal are never written.
                                            self->finished_ = true;
                                            return self->onState_(State::failed, *refusal);
                                        }
                                        std::error_code ignored;
                                        // Frames are whole messages written at once; don't hold small
                                        // ones back waiting for acknowledgements.
                                        self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
                                        // Must be set before writeNext(), which does nothing while
                                        // it is false. Reporting ready first means the owner hears
                                        // of the connection before any send error.
                                        self->ready_ = true;
                                        self->onState_(State::ready, {});
                                        self->writeNext();
                                    });
            });
    });
}

// Leaves cancelled_ unset, so a later cancel() still closes the socket and reports its own state.
void BridgeTcpConnection::fail(const std::error_code& error) {
    finished_ = true;
    onState_(State::failed, error.message());
}

void BridgeTcpConnection::receive(ReceiveHandler handler) {
    asio::post(context_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
        if (self->cancelled_) return;
        self->socket_.async_read_some(
            asio::buffer(self->readBuffer_),
            [self, handler = std::move(handler)](const std::error_code& error, size_t count) {
                if (self->cancelled_) return;
                if (error == asio::error::eof) return handler({}, true, std::nullopt);
                if (error) return handler({}, false, error.message());
                // The bytes are copied out because the next receive overwrites the same buffer.
                // That shared buffer is why only one receive may be pending.
                handler(std::string(self->readBuffer_.data(), count), false, std::nullopt);
            });
    });
}

void BridgeTcpConnection::send(std::string frame) {
    asio::post(context_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
        if (self->cancelled_) return;
        self->outgoing_.push_back(std::move(frame));
        self->writeNext();
    });
}

void BridgeTcpConnection::whenFlushed(std::function<void()> done) {
    asio::post(context_, [self = shared_from_this(), done = std::move(done)]() mutable {
        // Frames the same caller sent earlier were posted first and are already queued. Waiters
        // are released only when the queue runs empty, so frames sent later can delay them too.
        if (self->cancelled_ || (!self->writing_ && self->outgoing_.empty())) return done();
        self->flushWaiters_.push_back(std::move(done));
    });
}

void BridgeTcpConnection::notifyFlushed() {
    auto waiters = std::move(flushWaiters_);
    flushWaiters_.clear();
    for (auto& w : waiters) w();
}

void BridgeTcpConnection::writeNext() {
    // Reached after each finished write as well, so the last frame's completion is what releases
    // the waiters.
    if (cancelled_ || (!writing_ && outgoing_.empty())) notifyFlushed();
    if (!ready_ || writing_ || cancelled_ || outgoing_.empty()) return;
    writing_ = true;
    // asio does not copy the bytes, so the front frame must stay in place until the handler runs.
    // Appending to a deque leaves references to its elements valid, so send() may queue more
    // meanwhile.
    asio::async_write(socket_, asio::buffer(outgoing_.front()),
                      [self = shared_from_this()](const std::error_code& error, size_t) {
                          self->writing_ = false;
                          if (self->cancelled_) return;
                          // The frame is removed whether or not it went out: a failed one is
                          // reported and not retried, and the next is then attempted.
                          self->outgoing_.pop_front();
                          if (error) self->onSendError_(error.message());
                          self->writeNext();
                      });
}

void BridgeTcpConnection::cancel() {
    asio::post(context_, [self = shared_from_this()] {
        if (self->cancelled_) return;
        // Both flags are set before the resolver and socket are stopped, so the handlers this
        // aborts return without reporting an error.
        self->cancelled_ = true;
        self->finished_ = true;
        self->resolver_.cancel();
        std::error_code ignored;
        // A write still in flight keeps its frame until its handler runs; queued frames are dropped
        // with the connection.
        self->socket_.close(ignored);
        self->notifyFlushed();
        self->onState_(State::cancelled, {});
    });
}

}  // namespace pill
