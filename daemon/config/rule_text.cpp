#include "rule_text.h"

#include <array>
#include <sstream>
#include <utility>
#include <vector>

#include "forms.h"

namespace karveld {

namespace {

using Rule = karvel::engine::Rule;

std::vector<std::string> words_of(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// "U:N" with N a channel 1..7, or "U:C" with C an id (a cover's).
bool split_target(const std::string &word, bool channel, std::string &unit, int &number, std::string &name,
                  std::string &why) {
    const std::size_t colon = word.find(':');
    unit = colon == std::string::npos ? "" : word.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : word.substr(colon + 1);
    if (!valid_id(unit) || !valid_id(rest)) {
        why = channel ? "\"" + word + "\" is not UNIT:CHANNEL" : "\"" + word + "\" is not UNIT:COVER";
        return false;
    }
    if (!channel) {
        name = rest;
        return true;
    }
    if (rest.size() != 1 || rest[0] < '1' || rest[0] > '7') {
        why = "channel " + rest + " of " + unit + " does not exist (channels are 1 to 7)";
        return false;
    }
    number = rest[0] - '0';
    return true;
}

template <class T, std::size_t N>
bool lookup(const std::array<std::pair<const char *, T>, N> &names, const std::string &word, T &out) {
    for (const auto &[name, value] : names)
        if (word == name) {
            out = value;
            return true;
        }
    return false;
}

constexpr std::array<std::pair<const char *, Rule::When>, 6> whens{{{"rising", Rule::When::rising},
                                                                    {"falling", Rule::When::falling},
                                                                    {"change", Rule::When::change},
                                                                    {"single", Rule::When::single},
                                                                    {"double", Rule::When::double_press},
                                                                    {"long", Rule::When::long_press}}};
constexpr std::array<std::pair<const char *, Rule::Do>, 6> actions{{{"on", Rule::Do::on},
                                                                    {"off", Rule::Do::off},
                                                                    {"toggle", Rule::Do::toggle},
                                                                    {"pulse", Rule::Do::pulse},
                                                                    {"follow", Rule::Do::follow},
                                                                    {"follow_inverted", Rule::Do::follow_inverted}}};
constexpr std::array<std::pair<const char *, karvel::engine::CoverAction>, 4> cover_actions{
    {{"open", karvel::engine::CoverAction::open},
     {"close", karvel::engine::CoverAction::close},
     {"stop", karvel::engine::CoverAction::stop},
     {"toggle", karvel::engine::CoverAction::toggle}}};

} // namespace

bool parse_rule_when(const std::string &text, Rule &rule, std::string &why) {
    const std::vector<std::string> words = words_of(text);
    std::string unused;
    if (words.size() != 2) {
        why = "when must be \"UNIT:CHANNEL rising|falling|change|single|double|long\"";
        return false;
    }
    if (!split_target(words[0], true, rule.unit, rule.channel, unused, why)) return false;
    if (!lookup(whens, words[1], rule.when)) {
        why = "when's \"" + words[1] + "\" must be rising, falling, change, single, double or long";
        return false;
    }
    return true;
}

bool parse_rule_do(const std::string &text, Rule &rule, std::string &why) {
    const std::vector<std::string> words = words_of(text);
    const char *form = "do must be \"UNIT:CHANNEL on|off|toggle|pulse [MS]|follow|follow_inverted\" or "
                       "\"cover UNIT:COVER open|close|stop|toggle\"";
    if (words.size() == 3 && words[0] == "cover") {
        rule.action = Rule::Do::cover;
        if (!split_target(words[1], false, rule.target, rule.target_channel, rule.cover, why)) return false;
        if (lookup(cover_actions, words[2], rule.cover_action)) return true;
        why = "a cover's \"" + words[2] + "\" must be open, close, stop or toggle";
        return false;
    }
    if (words.size() < 2 || words.size() > 3) {
        why = form;
        return false;
    }
    std::string unused;
    if (!split_target(words[0], true, rule.target, rule.target_channel, unused, why)) return false;
    if (!lookup(actions, words[1], rule.action)) {
        why = "do's \"" + words[1] + "\" must be on, off, toggle, pulse, follow or follow_inverted";
        return false;
    }
    rule.pulse = std::chrono::milliseconds(0);
    if (words.size() == 3) {
        const long long longest = karvel::engine::Engine::longest_pulse.count();
        long long ms = 0;
        const bool digits = rule.action == Rule::Do::pulse && words[2].size() <= 8 &&
                            words[2].find_first_not_of("0123456789") == std::string::npos;
        if (digits) ms = std::stoll(words[2]);
        if (!digits || ms < 1 || ms > longest) {
            why = rule.action == Rule::Do::pulse ? "a pulse's length must be 1 to " + std::to_string(longest) + " ms"
                                                 : form;
            return false;
        }
        rule.pulse = std::chrono::milliseconds(ms);
    }
    return true;
}

std::string rule_input_name(const Rule &rule) { return rule.unit + ":" + std::to_string(rule.channel); }

std::string rule_target_name(const Rule &rule) {
    if (rule.action == Rule::Do::cover) return "cover " + rule.target + ":" + rule.cover;
    return rule.target + ":" + std::to_string(rule.target_channel);
}

} // namespace karveld
