#pragma once
// A value that tells its subscribers of every assignment: the binding point between the stores and the
// overlay, with no UI toolkit involved.
//
// `set` stores the value and then calls every subscriber with it, in subscription order, also when the
// new value equals the old one (a store that wants "only on change" compares first). `subscribe` returns a
// move-only Subscription; destroying it (or calling `cancel`) ends the subscription. A subscriber may
// subscribe or cancel subscriptions (its own included) from inside its callback: a subscription cancelled
// during a publication is not called any more, one made during a publication is first called at the next.
// A Subscription may outlive its Observable.
//
// Thread contract: not thread-safe. An Observable and its subscriptions belong to one thread (the main
// thread for the overlay stores).
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace pill {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~Subscription() { cancel(); }
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void cancel() {
        if (auto c = std::exchange(cancel_, nullptr)) c();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

template <typename T>
class Observable {
public:
    using Callback = std::function<void(const T&)>;

    explicit Observable(T initial = T{}) : value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const { return value_; }

    void set(T next) {
        value_ = std::move(next);
        // Copy the list: a callback may change the subscriptions or set again.
        const T published = value_;
        auto entries = subscribers_->entries;
        for (const auto& entry : entries) {
            if (subscribers_->isLive(entry.id)) (*entry.callback)(published);
        }
    }

    [[nodiscard]] Subscription subscribe(Callback callback) {
        const uint64_t id = ++subscribers_->nextId;
        subscribers_->entries.push_back({id, std::make_shared<Callback>(std::move(callback))});
        std::weak_ptr<Subscribers> weak = subscribers_;
        return Subscription([weak, id] {
            if (auto subscribers = weak.lock()) subscribers->removeId(id);
        });
    }

    size_t subscriberCount() const { return subscribers_->entries.size(); }

private:
    struct Entry {
        uint64_t id;
        std::shared_ptr<Callback> callback;
    };
    struct Subscribers {
        std::vector<Entry> entries;
        uint64_t nextId = 0;
        bool isLive(uint64_t id) const {
            for (const auto& e : entries)
                if (e.id == id) return true;
            return false;
        }
        void removeId(uint64_t id) {
            std::erase_if(entries, [id](const Entry& e) { return e.id == id; });
        }
    };

    T value_;
    std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
};

}  // namespace pill
