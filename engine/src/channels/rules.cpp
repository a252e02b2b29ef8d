// Local rules: each event of a rule's input (a level change, a press)
// becomes a command of source::rule, queued like any other; a failed one
// is logged once per rule and never thrown.
#include "rules.hpp"

#include "../core.hpp"
#include "../shards.hpp"

namespace karvel::engine {

namespace {

const char *when_name(Rule::When when) {
    switch (when) {
    case Rule::When::rising: return "rising";
    case Rule::When::falling: return "falling";
    case Rule::When::change: return "change";
    case Rule::When::single: return "single";
    case Rule::When::double_press: return "double";
    case Rule::When::long_press: return "long";
    }
    return "change";
}

const char *do_name(Rule::Do action) {
    switch (action) {
    case Rule::Do::on: return "on";
    case Rule::Do::off: return "off";
    case Rule::Do::toggle: return "toggle";
    case Rule::Do::pulse: return "pulse";
    case Rule::Do::follow: return "follow";
    case Rule::Do::follow_inverted: return "follow_inverted";
    case Rule::Do::cover: return "cover";
    }
    return "toggle";
}

// "gate:1 single -> yard:5 toggle", as the log names a rule.
std::string describe(const Rule &r) {
    std::string text = r.unit + ":" + std::to_string(r.channel) + " " + when_name(r.when) + " -> ";
    if (r.action == Rule::Do::cover) return text + "cover " + r.target + ":" + r.cover;
    return text + r.target + ":" + std::to_string(r.target_channel) + " " + do_name(r.action);
}

// Why a rule cannot run (empty: it can).
std::string refusal(const Rule &r) {
    if (r.channel < 1 || r.channel > 7) return "its input channel is outside 1..7";
    if (r.action == Rule::Do::cover) {
        if (r.cover.empty()) return "it names no cover";
        if (r.cover_action == CoverAction::position) return "a rule moves a cover by open, close, stop or toggle";
        return {};
    }
    if (r.target_channel < 1 || r.target_channel > 7) return "its target channel is outside 1..7";
    const bool follows = r.action == Rule::Do::follow || r.action == Rule::Do::follow_inverted;
    if (follows && r.when != Rule::When::change) return "follow takes the input's level, so only with change";
    if (r.pulse.count() < 0 || r.pulse > Engine::longest_pulse) return "its pulse is outside 0..3600000 ms";
    return {};
}

bool matches(const Rule &r, const Event &ev) {
    if (ev.unit != r.unit) return false;
    const auto bit = static_cast<std::uint8_t>(1u << (r.channel - 1));
    const bool level = ev.new_bits & bit;
    switch (r.when) {
    case Rule::When::rising: return ev.kind == EventKind::inputs_changed && (ev.changed & bit) && level;
    case Rule::When::falling: return ev.kind == EventKind::inputs_changed && (ev.changed & bit) && !level;
    case Rule::When::change: return ev.kind == EventKind::inputs_changed && (ev.changed & bit);
    case Rule::When::single: return ev.kind == EventKind::press && ev.channel == r.channel && ev.press == Press::single;
    case Rule::When::double_press:
        return ev.kind == EventKind::press && ev.channel == r.channel && ev.press == Press::double_press;
    case Rule::When::long_press:
        return ev.kind == EventKind::press && ev.channel == r.channel && ev.press == Press::long_press;
    }
    return false;
}

} // namespace

struct Rules::Active {
    struct Entry {
        Rule rule;
        std::string text;
        bool failure_logged = false;
    };
    std::vector<Entry> entries;
};

void Rules::set(std::vector<Rule> rules) {
    auto active = std::make_shared<Active>();
    for (Rule &r : rules) {
        std::string text = describe(r);
        if (std::string why = refusal(r); !why.empty()) {
            core_->log("engine: rule " + text + " left out: " + why);
            continue;
        }
        active->entries.push_back({std::move(r), std::move(text), false});
    }
    active_ = std::move(active);
    if (active_->entries.empty()) {
        subscription_.reset(); // no subscriber: events cost nothing for rules
        outputs_.clear();
        return;
    }
    if (subscription_) return;
    subscription_ = engine_.subscribe(
        [this](const std::vector<UnitState> &units) {
            for (const UnitState &s : units) outputs_[s.id] = s.outputs;
        },
        [this](const Event &ev) { on_event(ev); });
}

void Rules::on_event(const Event &ev) {
    if (ev.kind == EventKind::unit_removed) outputs_.erase(ev.unit);
    else outputs_[ev.unit] = ev.state.outputs;
    if (ev.kind != EventKind::inputs_changed && ev.kind != EventKind::press) return;
    auto active = active_; // a command's answer may come after the rules were replaced
    for (std::size_t i = 0; i < active->entries.size(); i++)
        if (matches(active->entries[i].rule, ev)) fire(active, i, ev);
}

void Rules::fire(const std::shared_ptr<Active> &active, std::size_t index, const Event &ev) {
    const Rule &r = active->entries[index].rule;
    std::weak_ptr<Core> weak = core_;
    CommandDone done = [active, index, weak](const CommandResult &result) {
        auto core = weak.lock();
        Active::Entry &e = active->entries[index];
        if (result.result == 0 || result.result == ENGINE_STOPPED || !core || e.failure_logged) return;
        e.failure_logged = true;
        core->log("engine: rule " + e.text + " failed: " + code_name(result.result) + " (logged once for this rule)");
    };
    const auto w = Wait::up_to(wait);
    if (r.action == Rule::Do::cover)
        return engine_.cover(r.target, r.cover, r.cover_action, 0, w, std::move(done), source::rule);
    const auto bit = static_cast<std::uint8_t>(1u << (r.target_channel - 1));
    const bool level = ev.new_bits & (1u << (r.channel - 1));
    bool on = true;
    switch (r.action) {
    case Rule::Do::pulse: {
        auto length = r.pulse;
        if (length.count() == 0) {
            const UnitConfig *target = shards_.config(r.target);
            length = target ? target->per_channel[static_cast<std::size_t>(r.target_channel - 1)].pulse
                            : ChannelConfig{}.pulse;
        }
        return engine_.pulse(r.target, r.target_channel, length, w, std::move(done), source::rule);
    }
    case Rule::Do::off: on = false; break;
    case Rule::Do::toggle: {
        auto it = outputs_.find(r.target);
        on = it == outputs_.end() || !(it->second & bit);
        break;
    }
    case Rule::Do::follow: on = level; break;
    case Rule::Do::follow_inverted: on = !level; break;
    default: break;
    }
    engine_.set_channels(r.target, bit, on ? bit : 0, w, std::move(done), source::rule);
}

} // namespace karvel::engine
