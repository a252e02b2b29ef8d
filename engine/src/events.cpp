// Events and their subscribers: a subscriber gets the snapshot first and
// then every later event, each numbered per unit and stamped twice. A
// subscriber's failure stays its own: it never ends a unit's loop.
#include <exception>

#include "core.hpp"

namespace karvel::engine {

namespace {

// Distinct failures remembered per subscriber; later new ones go unlogged.
constexpr std::size_t FAILURES_KEPT = 16;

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

const char *event_name(EventKind kind) {
    switch (kind) {
    case EventKind::inputs_changed: return "inputs_changed";
    case EventKind::outputs_confirmed: return "outputs_confirmed";
    case EventKind::kinds_changed: return "kinds_changed";
    case EventKind::availability_changed: return "availability_changed";
    case EventKind::address_changed: return "address_changed";
    case EventKind::unit_added: return "unit_added";
    case EventKind::unit_removed: return "unit_removed";
    case EventKind::press: return "press";
    case EventKind::count_changed: return "count_changed";
    case EventKind::cover_changed: return "cover_changed";
    }
    return "unknown";
}

// Runs one subscriber's callback; what it throws is logged the first time
// and dropped, so the unit's loop and the other subscribers go on.
void Core::deliver(Subscriber &s, const Event &ev) {
    std::string why;
    try {
        s.on_event(ev);
        return;
    } catch (const std::exception &e) {
        why = e.what();
    } catch (...) {
        why = "an exception that is not a std::exception";
    }
    if (std::find(s.failures.begin(), s.failures.end(), why) != s.failures.end() || s.failures_full) return;
    if (s.failures.size() == FAILURES_KEPT) {
        s.failures_full = true;
        return log("engine: a subscriber keeps failing in other ways; no more of its failures are logged");
    }
    s.failures.push_back(why);
    log(std::string("engine: a subscriber failed on ") + event_name(ev.kind) + " of unit " + ev.unit + ": " + why +
        " (logged once; the unit goes on)");
}

void Core::emit(Unit &u, EventKind kind, std::uint8_t old_bits, std::uint8_t new_bits, int code, int channel,
                Press press, const std::string &cover) {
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
             kind == EventKind::outputs_confirmed ? u.state.source : std::string(),
             channel,
             press,
             cover};
    publish(ev);
}

void Core::publish(const Event &ev) {
    if (subscribers.empty()) return;
    // A callback may subscribe or unsubscribe: walk a copy.
    auto list = subscribers;
    for (const auto &s : list)
        if (s->active && s->on_event) deliver(*s, ev);
    std::erase_if(subscribers, [](const auto &s) { return !s->active; });
}

std::unique_ptr<Subscription> Core::add_subscriber(std::function<void(const Event &)> on_event) {
    auto s = std::make_shared<Subscriber>();
    s->on_event = std::move(on_event);
    subscribers.push_back(s);
    return std::make_unique<SubscriptionImpl>(s);
}

} // namespace karvel::engine
