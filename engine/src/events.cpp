// Events and their subscribers: a subscriber gets the snapshot first and
// then every later event, each numbered per unit and stamped twice.
#include "core.hpp"

namespace karvel::engine {

namespace {

class SubscriptionImpl : public Subscription {
public:
    explicit SubscriptionImpl(std::weak_ptr<Subscriber> s) : subscriber_(std::move(s)) {}
    ~SubscriptionImpl() override {
        if (auto s = subscriber_.lock()) s->active = false;
    }

private:
    std::weak_ptr<Subscriber> subscriber_;
};

} // namespace

void Core::emit(Unit &u, EventKind kind, std::uint8_t old_bits, std::uint8_t new_bits, int code) {
    u.state.seq++;
    if (subscribers.empty()) return;
    Event ev{kind,
             u.config.id,
             u.state.seq,
             Clock::now(),
             std::chrono::system_clock::now(),
             old_bits,
             new_bits,
             static_cast<std::uint8_t>(old_bits ^ new_bits),
             u.state.online,
             code,
             u.state,
             kind == EventKind::outputs_confirmed ? u.state.source : std::string()};
    // A callback may subscribe or unsubscribe: walk a copy.
    auto list = subscribers;
    for (const auto &s : list)
        if (s->active && s->on_event) s->on_event(ev);
    std::erase_if(subscribers, [](const auto &s) { return !s->active; });
}

std::unique_ptr<Subscription> Core::subscribe(std::function<void(const std::vector<UnitState> &)> on_snapshot,
                                              std::function<void(const Event &)> on_event) {
    auto s = std::make_shared<Subscriber>();
    s->on_event = std::move(on_event);
    if (on_snapshot) on_snapshot(snapshot());
    subscribers.push_back(s);
    return std::make_unique<SubscriptionImpl>(s);
}

} // namespace karvel::engine
