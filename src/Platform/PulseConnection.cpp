/*
 * Turns libpulse's callback interface into blocking calls with a time-out. A threaded main loop
 * runs the callbacks; connect and runOperation wait on cv_ until a callback changes what mutex_
 * guards: the context's state or the operation's done flag. Three locks are in play: the loop lock
 * is taken before mutex_ or handlerMutex_, and handlerMutex_ before mutex_. Event and disconnect
 * handlers run on the loop thread with handlerMutex_ held, so they must neither query the server
 * nor add or remove handlers on the same connection.
 */
#include "Platform/PulseConnection.h"

#include "Platform/Clock.h"

namespace pill {

namespace {

std::string orEmpty(const char* text) { return text ? std::string(text) : std::string(); }

std::string channelMapText(const pa_channel_map& map) {
    char buffer[PA_CHANNEL_MAP_SNPRINT_MAX];
    pa_channel_map_snprint(buffer, sizeof buffer, &map);
    return buffer;
}

// One event value packs the facility and the kind into separate bits, so both this and kindOf mask
// out their part before comparing: a removed source gives `source` here and `removed` there.
PulseFacility facilityOf(pa_subscription_event_type_t type) {
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
        case PA_SUBSCRIPTION_EVENT_SERVER: return PulseFacility::server;
        case PA_SUBSCRIPTION_EVENT_SINK: return PulseFacility::sink;
        case PA_SUBSCRIPTION_EVENT_SOURCE: return PulseFacility::source;
        case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: return PulseFacility::sourceOutput;
        default: return PulseFacility::other;
    }
}

PulseEventKind kindOf(pa_subscription_event_type_t type) {
    switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
        case PA_SUBSCRIPTION_EVENT_NEW: return PulseEventKind::added;
        case PA_SUBSCRIPTION_EVENT_REMOVE: return PulseEventKind::removed;
        default: return PulseEventKind::changed;
    }
}

}  // namespace

// The base class is built before the members, so the message still reads `step` before it is moved
// away.
PulseError::PulseError(std::string step, int code)
    : std::runtime_error(step + ": " + pa_strerror(code)), step_(std::move(step)), code_(code) {}

// Code 0 marks an error that did not come from libpulse, so accessDenied is false for it.
PulseError::PulseError(std::string step, std::string description)
    : std::runtime_error(step + ": " + description), step_(std::move(step)), code_(0) {}

bool PulseError::accessDenied() const { return code_ == PA_ERR_ACCESS; }

PulseConnection::PulseConnection(int64_t timeoutMs) : timeoutMs_(timeoutMs) {}

std::shared_ptr<PulseConnection> PulseConnection::connect(const std::string& clientName, int64_t timeoutMs) {
    std::shared_ptr<PulseConnection> self(new PulseConnection(timeoutMs));
    self->loop_.reset(pa_threaded_mainloop_new());
    if (!self->loop_) throw PulseError("create main loop", PA_ERR_INTERNAL);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, clientName.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "plovin-pill");
    self->context_.reset(
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(self->loop_.get()), clientName.c_str(), props));
    pa_proplist_free(props);
    if (!self->context_) throw PulseError("create context", PA_ERR_INTERNAL);
    // Both callbacks are in place before the loop starts, so no state change can pass unseen. They
    // hold a bare pointer to this object, which the destructor makes good by ending the loop
    // thread before the members go.
    pa_context_set_state_callback(self->context_.get(), &PulseConnection::onContextState, self.get());
    pa_context_set_subscribe_callback(self->context_.get(), &PulseConnection::onSubscribe, self.get());
    // The loop thread does not run yet, so the context may be used here without the loop lock. The
    // flag keeps libpulse from starting a server of its own when none is there.
    if (pa_context_connect(self->context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw PulseError("connect to audio server", pa_context_errno(self->context_.get()));
    }
    if (pa_threaded_mainloop_start(self->loop_.get()) < 0) throw PulseError("start main loop", PA_ERR_INTERNAL);

    Clock& clock = Clock::system();
    const int64_t deadline = clock.uptimeMs() + timeoutMs;
    std::unique_lock<std::mutex> lock(self->mutex_);
    while (self->state_ != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(self->state_)) {
            // onContextState takes mutex_ while the loop thread holds the loop lock. Waiting for
            // the loop lock with mutex_ still held would let the two threads block each other.
            lock.unlock();
            int code;
            {
                PulseLoopLock loopLock(self->loop_.get());
                code = pa_context_errno(self->context_.get());
            }
            throw PulseError("connect to audio server", code ? code : PA_ERR_CONNECTIONREFUSED);
        }
        // The state is looked at before the clock, so a connection that became ready right at the
        // deadline still counts.
        if (clock.uptimeMs() >= deadline) throw PulseError("connect to audio server", PA_ERR_TIMEOUT);
        clock.waitUntil(self->cv_, lock, deadline);
    }
    // Set under the same lock that saw READY, so a later break is reported to handlers, while a
    // failure during connecting is only thrown from here.
    self->wasReady_ = true;
    return self;
}

// Keeps one connection per client name for as long as some caller holds it: the map has weak
// pointers only, so the last holder to let go closes it. An entry that has expired or lost its
// server is replaced by a fresh connection.
std::shared_ptr<PulseConnection> PulseConnection::shared(const std::string& clientName, int64_t timeoutMs) {
    // Never destroyed: a capture start abandoned on a hung server may still come back here while the
    // process exits.
    static auto* mutex = new std::mutex;
    static auto* connections = new std::map<std::string, std::weak_ptr<PulseConnection>>;
    {
        std::lock_guard<std::mutex> g(*mutex);
        if (auto existing = (*connections)[clientName].lock(); existing && existing->connected()) return existing;
    }
    // Connected unlocked, so that a server that hangs holds up each caller for its own time-out only.
    auto connection = connect(clientName, timeoutMs);
    // Declared after `connection`, so this lock is released first: if ours is dropped, its loop
    // thread is joined without holding up other callers.
    std::lock_guard<std::mutex> g(*mutex);
    // Another caller may have connected meanwhile: theirs is kept, ours goes.
    if (auto existing = (*connections)[clientName].lock(); existing && existing->connected()) return existing;
    (*connections)[clientName] = connection;
    return connection;
}

PulseConnection::~PulseConnection() {
    if (loop_) {
        {
            // The loop thread may be working with the context, so it is let go under the loop
            // lock. That lock must be free again before the loop is stopped, since the thread
            // needs it to finish. For the same reason a handler must not drop the last reference:
            // the loop thread would wait for itself.
            PulseLoopLock lock(loop_.get());
            context_.reset();
        }
        loop_.reset();  // stops and joins the loop thread
    }
}

void PulseConnection::onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    bool broke = false;
    {
        std::lock_guard<std::mutex> g(self->mutex_);
        // True only on the step from a good state to a bad one after connect succeeded: READY to
        // FAILED gives true, and any bad state after that gives false.
        broke = !PA_CONTEXT_IS_GOOD(state) && PA_CONTEXT_IS_GOOD(self->state_) && self->wasReady_;
        self->state_ = state;
    }
    self->cv_.notify_all();
    if (!broke) return;
    const PulseError error("audio server connection", pa_context_errno(context));
    // mutex_ is free by now, because addOnDisconnected takes the two in the order handlerMutex_,
    // mutex_.
    std::lock_guard<std::mutex> g(self->handlerMutex_);
    // The handlers are taken out of the map before they are called, so each one hears of a break
    // once at most.
    auto handlers = std::move(self->disconnectHandlers_);
    self->disconnectHandlers_.clear();
    for (auto& [id, handler] : handlers) handler(error);
}

// Passes a server event to the registered handlers on the loop thread. A handler that waited for a
// query here would wait for a reply that only this thread can deliver.
void PulseConnection::onSubscribe(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const PulseEvent event{facilityOf(type), kindOf(type), index};
    std::lock_guard<std::mutex> g(self->handlerMutex_);
    for (auto& [id, handler] : self->eventHandlers_) handler(event);
}

// A snapshot: the server may go right after, so callers still have to expect PulseError from the
// next query.
bool PulseConnection::connected() const {
    std::lock_guard<std::mutex> g(mutex_);
    return state_ == PA_CONTEXT_READY;
}

PulseConnection::HandlerId PulseConnection::addOnDisconnected(std::function<void(const PulseError&)> handler) {
    HandlerId id;
    {
        // Under both locks, so that the handler is either seen by a break that comes now or sees it.
        std::lock_guard<std::mutex> handlers(handlerMutex_);
        std::lock_guard<std::mutex> g(mutex_);
        id = nextHandler_++;
        if (PA_CONTEXT_IS_GOOD(state_)) {
            disconnectHandlers_.emplace(id, std::move(handler));
            return id;
        }
    }
    // Already broken: the handler is called at once, on the caller's thread and with both locks
    // released. Its id was not registered, so removing it later does nothing.
    if (handler) handler(PulseError("audio server connection", PA_ERR_CONNECTIONTERMINATED));
    return id;
}

// Waits for handlerMutex_, which onContextState holds while it calls the handlers. After the
// return the handler is not running from there and will not be called, so what it refers to may be
// destroyed.
void PulseConnection::removeOnDisconnected(HandlerId id) {
    std::lock_guard<std::mutex> g(handlerMutex_);
    disconnectHandlers_.erase(id);
}

// Both handlers go before the reference does, because other holders may keep the connection alive
// and its events coming. Called again, it finds no connection and merely zeroes the ids.
void PulseConnection::release(std::shared_ptr<PulseConnection>& connection, HandlerId& eventHandler,
                              HandlerId& disconnectHandler) {
    if (connection) {
        connection->unsubscribe(eventHandler);
        connection->removeOnDisconnected(disconnectHandler);
    }
    eventHandler = 0;
    disconnectHandler = 0;
    connection.reset();
}

// Runs one asynchronous request to its end. `issue` starts it and must arrange for its callback to
// call `finish`; this thread then sleeps until that happens, the connection breaks or timeoutMs_
// has passed. Whatever the callback writes to may live on the caller's stack, as it is not called
// any more once this returns or throws. It must not be called on the loop thread.
void PulseConnection::runOperation(const char* step,
                                   const std::function<pa_operation*(std::function<void()> finish)>& issue) {
    bool done = false;
    auto finish = [this, &done] {
        {
            std::lock_guard<std::mutex> g(mutex_);
            done = true;
        }
        cv_.notify_all();
    };
    PulseOperationHandle operation;
    {
        // Holding the loop lock keeps the reply from being handled until `issue` has returned and
        // the operation is stored.
        PulseLoopLock lock(loop_.get());
        operation.reset(issue(finish));
        if (!operation) throw PulseError(step, pa_context_errno(context_.get()));
    }
    Clock& clock = Clock::system();
    const int64_t deadline = clock.uptimeMs() + timeoutMs_;
    std::unique_lock<std::mutex> lock(mutex_);
    // `done` is tested first, so a reply that arrived just before a break or the deadline is still
    // a success.
    while (!done) {
        if (!PA_CONTEXT_IS_GOOD(state_) || clock.uptimeMs() >= deadline) {
            const bool broken = !PA_CONTEXT_IS_GOOD(state_);
            // mutex_ is let go before the loop lock is taken, as in connect. A reply may slip in
            // between; the operation is then no longer running and needs no cancel, but the call
            // still fails.
            lock.unlock();
            PulseLoopLock loopLock(loop_.get());
            // After the cancel the callback (which refers to this frame) never runs.
            if (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING) pa_operation_cancel(operation.get());
            operation.reset();
            throw PulseError(step, broken ? PA_ERR_CONNECTIONTERMINATED : PA_ERR_TIMEOUT);
        }
        clock.waitUntil(cv_, lock, deadline);
    }
    // `finish` needs mutex_ on the loop thread, so it is not kept while waiting for the loop lock,
    // under which the operation is released.
    lock.unlock();
    PulseLoopLock loopLock(loop_.get());
    operation.reset();
}

PulseServerInfo PulseConnection::serverInfo() {
    struct Slot {
        PulseServerInfo info;
        std::function<void()> finish;
    } slot;
    runOperation("read server information", [&](std::function<void()> finish) {
        slot.finish = std::move(finish);
        return pa_context_get_server_info(
            context_.get(),
            [](pa_context*, const pa_server_info* info, void* userdata) {
                auto* s = static_cast<Slot*>(userdata);
                // A failed request calls back with no info; the fields then stay at their defaults
                // and the wait still ends.
                if (info) {
                    s->info.serverName = orEmpty(info->server_name);
                    s->info.serverVersion = orEmpty(info->server_version);
                    s->info.defaultSinkName = orEmpty(info->default_sink_name);
                    s->info.defaultSourceName = orEmpty(info->default_source_name);
                }
                s->finish();
            },
            &slot);
    });
    return slot.info;
}

namespace {

PulseDeviceInfo fromSource(const pa_source_info& info) {
    PulseDeviceInfo d;
    d.index = info.index;
    d.name = orEmpty(info.name);
    d.description = orEmpty(info.description);
    d.rate = info.sample_spec.rate;
    d.channels = info.sample_spec.channels;
    d.channelMap = channelMapText(info.channel_map);
    // A microphone has the invalid index here and leaves the field unset; only a sink's monitor
    // sets it.
    if (info.monitor_of_sink != PA_INVALID_INDEX) d.monitorOfSink = info.monitor_of_sink;
    d.running = info.state == PA_SOURCE_RUNNING;
    d.muted = info.mute != 0;
    return d;
}

struct DeviceSlot {
    std::vector<PulseDeviceInfo> devices;
    std::function<void()> finish;
};

// Called once per source with `eol` 0, then a last time with a nonzero one: two sources make three
// calls. A negative `eol` means the request failed; it also ends the wait, so a failure looks like
// an empty list and not like an exception.
void sourceListCallback(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* s = static_cast<DeviceSlot*>(userdata);
    if (eol != 0) {
        s->finish();
        return;
    }
    if (info) s->devices.push_back(fromSource(*info));
}

void sinkListCallback(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* s = static_cast<DeviceSlot*>(userdata);
    if (eol != 0) {
        s->finish();
        return;
    }
    if (!info) return;
    PulseDeviceInfo d;
    d.index = info->index;
    d.name = orEmpty(info->name);
    d.description = orEmpty(info->description);
    d.rate = info->sample_spec.rate;
    d.channels = info->sample_spec.channels;
    d.channelMap = channelMapText(info->channel_map);
    d.monitorSourceName = orEmpty(info->monitor_source_name);
    d.muted = info->mute != 0;
    s->devices.push_back(std::move(d));
}

}  // namespace

std::vector<PulseDeviceInfo> PulseConnection::sources() {
    DeviceSlot slot;
    runOperation("list sources", [&](std::function<void()> finish) {
        slot.finish = std::move(finish);
        return pa_context_get_source_info_list(context_.get(), sourceListCallback, &slot);
    });
    return std::move(slot.devices);
}

// A name the server does not know comes back as a failed request, which leaves the list empty and
// gives nothing. A PulseError is left for a broken connection, a time-out or a request that could
// not be sent.
std::optional<PulseDeviceInfo> PulseConnection::source(const std::string& name) {
    DeviceSlot slot;
    runOperation("read source", [&](std::function<void()> finish) {
        slot.finish = std::move(finish);
        return pa_context_get_source_info_by_name(context_.get(), name.c_str(), sourceListCallback, &slot);
    });
    if (slot.devices.empty()) return std::nullopt;
    return slot.devices.front();
}

std::optional<PulseDeviceInfo> PulseConnection::sink(const std::string& name) {
    DeviceSlot slot;
    runOperation("read sink", [&](std::function<void()> finish) {
        slot.finish = std::move(finish);
        return pa_context_get_sink_info_by_name(context_.get(), name.c_str(), sinkListCallback, &slot);
    });
    if (slot.devices.empty()) return std::nullopt;
    return slot.devices.front();
}

std::vector<PulseSourceOutputInfo> PulseConnection::sourceOutputs() {
    struct Slot {
        std::vector<PulseSourceOutputInfo> outputs;
        std::function<void()> finish;
    } slot;
    runOperation("list record streams", [&](std::function<void()> finish) {
        slot.finish = std::move(finish);
        return pa_context_get_source_output_info_list(
            context_.get(),
            [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
                auto* s = static_cast<Slot*>(userdata);
                if (eol != 0) {
                    s->finish();
                    return;
                }
                if (!info) return;
                PulseSourceOutputInfo out;
                out.index = info->index;
                // A stream made inside the server belongs to no client; the field stays unset so
                // that callers can tell it apart.
                if (info->client != PA_INVALID_INDEX) out.client = info->client;
                out.source = info->source;
                out.corked = info->corked != 0;
                out.rate = info->sample_spec.rate;
                if (info->proplist) {
                    void* state = nullptr;
                    while (const char* key = pa_proplist_iterate(info->proplist, &state)) {
                        // A property whose value is not valid text gives null and is left out.
                        if (const char* value = pa_proplist_gets(info->proplist, key)) out.properties.emplace(key, value);
                    }
                }
                s->outputs.push_back(std::move(out));
            },
            &slot);
    });
    return std::move(slot.outputs);
}

// Registers the handler first and asks the server for events second, so no event after the
// subscription is missed; the handler may therefore run before this returns. Only the first
// successful call makes the round trip, later ones just add their handler.
PulseConnection::HandlerId PulseConnection::subscribe(std::function<void(const PulseEvent&)> handler) {
    HandlerId id;
    {
        std::lock_guard<std::mutex> g(handlerMutex_);
        id = nextHandler_++;
        eventHandlers_.emplace(id, std::move(handler));
        if (subscribed_) return id;
    }
    // handlerMutex_ is free during the wait: onSubscribe needs it on the loop thread, and a thread
    // stuck there could not deliver the reply.
    struct Slot {
        std::function<void()> finish;
    } slot;
    try {
        runOperation("subscribe to server events", [&](std::function<void()> finish) {
            slot.finish = std::move(finish);
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                                  PA_SUBSCRIPTION_MASK_SOURCE |
                                                                  PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
            return pa_context_subscribe(
                context_.get(), mask, [](pa_context*, int, void* userdata) { static_cast<Slot*>(userdata)->finish(); },
                &slot);
        });
    } catch (...) {
        // The caller gets no id when this throws, so it could not remove the handler itself.
        unsubscribe(id);
        throw;
    }
    std::lock_guard<std::mutex> g(handlerMutex_);
    subscribed_ = true;
    return id;
}

// Like removeOnDisconnected, this waits out a handler that is running. The server keeps sending
// events and subscribed_ stays true, so a later subscribe needs no new request.
void PulseConnection::unsubscribe(HandlerId id) {
    std::lock_guard<std::mutex> g(handlerMutex_);
    eventHandlers_.erase(id);
}

}  // namespace pill
