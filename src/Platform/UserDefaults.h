#pragma once
// The user-defaults store: typed values under string keys, kept as one JSON file.
//
// Values keep their JSON type (bool, number, string, array, object). Thread-safe: any thread may read or
// write. `standard()` is the process's store (a JSON file under $XDG_CONFIG_HOME); code takes a
// UserDefaults& so that tests pass an InMemoryUserDefaults.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pill {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    // The process's store: the JSON file of JsonFileUserDefaults::standard().
    static UserDefaults& standard();
    // The stored value, or nothing when the key is absent.
    virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;
    virtual void set(const std::string& key, const nlohmann::json& value) = 0;
    virtual void remove(const std::string& key) = 0;
};

// A store that lives only in memory: for tests, and as the fallback when no file can be used.
class InMemoryUserDefaults final : public UserDefaults {
public:
    std::optional<nlohmann::json> value(const std::string& key) const override {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& key, const nlohmann::json& value) override {
        std::lock_guard<std::mutex> g(mutex_);
        values_[key] = value;
    }
    void remove(const std::string& key) override {
        std::lock_guard<std::mutex> g(mutex_);
        values_.erase(key);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> values_;
};

}  // namespace pill
